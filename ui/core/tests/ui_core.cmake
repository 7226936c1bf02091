# Tests of the GUI's core: XML wrappers, tab rules and the minutes list,
# shell helpers, the setting model's value rules, and the engine wrapper
# against the real engine program.
tamrel_add_gtest(ui_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xml_wrappers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tab_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_helpers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setting_test.cpp
  LIBS tamrel_ui_core
  ENV QT_QPA_PLATFORM=offscreen
  TIMEOUT 120)
add_dependencies(ui_core_tests tamrel_resources)
