# Tests of service control and processes.
tamrel_add_test_program(test_service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service/test_service.cpp
  LIBS tamrel_platform_service)

tamrel_add_gtest(platform_service_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/service/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service/service_control_test.cpp
  LIBS tamrel_platform_service
  TIMEOUT 180)
add_dependencies(platform_service_tests test_service)
target_compile_definitions(platform_service_tests PRIVATE
  TAMREL_TEST_SERVICE_PATH="$<TARGET_FILE:test_service>")
