# The engine harness the feature modules' tests share.
if(TARGET tamrel_engine_core)
  add_library(tamrel_module_testharness STATIC "${CMAKE_CURRENT_LIST_DIR}/engine_harness.cpp")
  target_link_libraries(tamrel_module_testharness PUBLIC tamrel_engine_core tamrel_module_template tamrel_testsupport
                      GTest::gtest)
  tamrel_warnings(tamrel_module_testharness)
endif()
