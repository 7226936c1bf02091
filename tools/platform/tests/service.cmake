# The service commands of tamrel-platform, run through the real program
# against the test service.
tamrel_add_gtest(tool_service_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_tool_test.cpp
  LIBS tamrel_platform_service
  TIMEOUT 180)
add_dependencies(tool_service_tests tamrel-platform test_service)
target_compile_definitions(tool_service_tests PRIVATE
  TAMREL_TOOL_PATH="$<TARGET_FILE:tamrel-platform>"
  TAMREL_TEST_SERVICE_PATH="$<TARGET_FILE:test_service>")
