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

# Against the real engine program, with a module library of these tests.
if(TARGET TamrelUtility2Service)
  tamrel_add_test_module(ui_core_e2e_module VARIANT gui OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/ui_core_e2e")

  tamrel_add_gtest(ui_core_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_e2e_test.cpp
    LIBS tamrel_ui_core tamrel_testsupport_engine
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 240)
  target_compile_definitions(ui_core_e2e_tests PRIVATE
    TAMREL_UI_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_UI_E2E_MODULE="$<TARGET_FILE:ui_core_e2e_module>")
  add_dependencies(ui_core_e2e_tests TamrelUtility2Service ui_core_e2e_module tamrel_resources)
endif()

# The shipped tab definitions and minutes list against the shipped modules.
# (the modules are configured after the GUI; their folders tell whether they are built)
if(EXISTS "${CMAKE_SOURCE_DIR}/modules/powersettings/CMakeLists.txt")
  tamrel_add_gtest(ui_shipped_pages_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shipped_pages_test.cpp
    LIBS tamrel_ui_core ${CMAKE_DL_LIBS}
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 120)
  add_dependencies(ui_shipped_pages_tests PowerSettings Tralvo Saffel tamrel_resources)
endif()
