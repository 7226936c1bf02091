# Tests of the GUI program: the gauge readings, and the main dialog and tray
# menu against the real engine program on a fresh root.
tamrel_add_gtest(ui_app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_load_test.cpp
  LIBS tamrel_ui_app
  ENV QT_QPA_PLATFORM=offscreen)
