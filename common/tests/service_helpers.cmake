# StartEngineService / StopEngineService against the test service installed
# under the engine's name.
tamrel_add_gtest(common_service_helpers_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_helpers_test.cpp
  LIBS tamrel_common
  TIMEOUT 180)
add_dependencies(common_service_helpers_tests test_service)
target_compile_definitions(common_service_helpers_tests PRIVATE
  TAMREL_TEST_SERVICE_PATH="$<TARGET_FILE:test_service>")
