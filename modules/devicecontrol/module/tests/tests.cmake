# Tests of the device-control module: discovery and switching on their own,
# and the built library inside a real engine core.
set(_veldra_tests "${CMAKE_CURRENT_LIST_DIR}")

# The device-switch program's stand-in, named as the module expects, beside
# the test programs (the test programs are the module's host there).
tamrel_add_test_program(veldra_switch_standin SOURCES "${_veldra_tests}/switch_standin.cpp" LIBS tamrel_platform_hw)
set_target_properties(veldra_switch_standin PROPERTIES OUTPUT_NAME "Brisell")

tamrel_add_gtest(veldra_discovery_test
  SOURCES "${_veldra_tests}/discovery_test.cpp"
  LIBS veldra_module_core
  TIMEOUT 120)
add_dependencies(veldra_discovery_test veldra_switch_standin)

if(TARGET tamrel_module_testharness AND EXISTS "${_veldra_tests}/module_test.cpp")
  tamrel_add_gtest(veldra_module_test
    SOURCES "${_veldra_tests}/module_test.cpp"
    LIBS tamrel_module_testharness tamrel_reservation veldra_module_core
    TIMEOUT 120)
  add_dependencies(veldra_module_test VeldraModule veldra_switch_standin)
endif()

# The deliverable itself: registration at load, and loaded for good.
tamrel_add_gtest(veldra_deliverable_test
  SOURCES "${_veldra_tests}/deliverable_test.cpp"
  LIBS tamrel_include ${CMAKE_DL_LIBS}
  TIMEOUT 60)
add_dependencies(veldra_deliverable_test VeldraModule)
