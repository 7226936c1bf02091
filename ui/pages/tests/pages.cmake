# Tests of the GUI's pages: the editing rules on their own, and both pages
# against the real engine program with the GUI core's test module.
tamrel_add_gtest(ui_pages_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_rules_test.cpp
  LIBS tamrel_ui_pages
  ENV QT_QPA_PLATFORM=offscreen
  TIMEOUT 120)
add_dependencies(ui_pages_tests tamrel_resources)

if(TARGET TamrelUtility2Service)
  tamrel_add_test_module(ui_pages_e2e_module VARIANT gui OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/ui_pages_e2e")
  tamrel_add_test_module(ui_pages_e2e_module2 VARIANT pages OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/ui_pages_e2e")

  tamrel_add_gtest(ui_pages_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_e2e_test.cpp
    LIBS tamrel_ui_pages tamrel_testsupport_engine
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 240)
  target_compile_definitions(ui_pages_e2e_tests PRIVATE
    TAMREL_UI_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_UI_E2E_MODULE="$<TARGET_FILE:ui_pages_e2e_module>"
    TAMREL_UI_E2E_MODULE2="$<TARGET_FILE:ui_pages_e2e_module2>")
  add_dependencies(ui_pages_e2e_tests TamrelUtility2Service ui_pages_e2e_module ui_pages_e2e_module2 tamrel_resources)
endif()
