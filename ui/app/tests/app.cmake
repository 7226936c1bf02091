# Tests of the GUI program: the gauge readings, and the main dialog and tray
# menu against the real engine program on a fresh root.
tamrel_add_gtest(ui_app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_load_test.cpp
  LIBS tamrel_ui_app
  ENV QT_QPA_PLATFORM=offscreen)

# Against the real engine program, with the GUI core tests' module library.
if(TARGET TamrelUtility2Service)
  # What a test of the dialog starts: the engine, its module, the GUI program.
  function(tamrel_app_e2e_programs target)
    target_compile_definitions(${target} PRIVATE
      TAMREL_APP_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
      TAMREL_APP_E2E_MODULE="$<TARGET_FILE:ui_app_e2e_module>"
      TAMREL_APP_E2E_PROGRAM="$<TARGET_FILE:TamrelUI>")
    add_dependencies(${target} TamrelUtility2Service ui_app_e2e_module TamrelUI tamrel_resources)
  endfunction()

  tamrel_add_test_module(ui_app_e2e_module VARIANT gui OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/ui_app_e2e")

  tamrel_add_gtest(ui_app_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_dlg_e2e_test.cpp
    LIBS tamrel_ui_app tamrel_testsupport_engine Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 240)
  tamrel_app_e2e_programs(ui_app_e2e_tests)
endif()

# The "Power" page with the shipped data files and the power-settings module
# (configured after the GUI; its folder tells whether it is built).
if(TARGET TamrelUtility2Service AND EXISTS "${CMAKE_SOURCE_DIR}/modules/powersettings/CMakeLists.txt")
  tamrel_add_gtest(ui_power_page_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_page_e2e_test.cpp
    LIBS tamrel_ui_app tamrel_testsupport_engine
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 240)
  add_dependencies(ui_power_page_e2e_tests TamrelUtility2Service PowerSettings tamrel_resources)
endif()

# The tray on a real X server: the test starts its own Xvfb display and an
# XEmbed tray host (wmdocker) and drives the mouse with xdotool (scripts/setup
# installs all three).
if(TARGET TamrelUtility2Service)
  tamrel_add_gtest(ui_app_tray_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_xvfb_e2e_test.cpp
    LIBS tamrel_ui_app tamrel_testsupport_engine tamrel_testsupport_x
    ENV QT_QPA_PLATFORM=xcb
    TIMEOUT 240)
  tamrel_app_e2e_programs(ui_app_tray_e2e_tests)
endif()
