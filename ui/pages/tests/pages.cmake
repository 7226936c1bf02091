# Tests of the GUI's pages: the editing rules on their own, and both pages
# against the real engine program with the GUI core's test module.
tamrel_add_gtest(ui_pages_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_rules_test.cpp
  LIBS tamrel_ui_pages
  ENV QT_QPA_PLATFORM=offscreen
  TIMEOUT 120)
add_dependencies(ui_pages_tests tamrel_resources)

if(TARGET TamrelUtility2Service)
  add_library(ui_pages_e2e_module MODULE ${CMAKE_SOURCE_DIR}/ui/core/tests/gui_test_module.cpp)
  target_include_directories(ui_pages_e2e_module PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(ui_pages_e2e_module PRIVATE tamrel_include)
  set_target_properties(ui_pages_e2e_module PROPERTIES
    PREFIX "" OUTPUT_NAME "ui_pages_e2e_module"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/ui_pages_e2e")
  tamrel_deliverable(ui_pages_e2e_module)

  add_library(ui_pages_e2e_module2 MODULE ${CMAKE_CURRENT_LIST_DIR}/pages_test_module.cpp)
  target_include_directories(ui_pages_e2e_module2 PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(ui_pages_e2e_module2 PRIVATE tamrel_include)
  set_target_properties(ui_pages_e2e_module2 PROPERTIES
    PREFIX "" OUTPUT_NAME "ui_pages_e2e_module2"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/ui_pages_e2e")
  tamrel_deliverable(ui_pages_e2e_module2)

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
