# Tests of the GUI program: the gauge readings, and the main dialog and tray
# menu against the real engine program on a fresh root.
tamrel_add_gtest(ui_app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_load_test.cpp
  LIBS tamrel_ui_app
  ENV QT_QPA_PLATFORM=offscreen)

# Against the real engine program, with the GUI core tests' module library.
if(TARGET TamrelUtility2Service)
  tamrel_add_test_module(ui_app_e2e_module VARIANT gui OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/ui_app_e2e")

  tamrel_add_gtest(ui_app_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_dlg_e2e_test.cpp
    LIBS tamrel_ui_app tamrel_testsupport_engine
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 240)
  target_compile_definitions(ui_app_e2e_tests PRIVATE
    TAMREL_APP_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_APP_E2E_MODULE="$<TARGET_FILE:ui_app_e2e_module>"
    TAMREL_APP_E2E_PROGRAM="$<TARGET_FILE:TamrelUI>")
  add_dependencies(ui_app_e2e_tests TamrelUtility2Service ui_app_e2e_module TamrelUI tamrel_resources)
endif()
