# Tests of the GUI's drawn controls and small dialogs, on the offscreen
# platform (no display needed).
tamrel_add_gtest(tamrel_ui_widgets_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/qt_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gauges_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tab_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/button_dialogs_test.cpp
  LIBS tamrel_ui_widgets Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen)
