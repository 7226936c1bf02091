# Tests of power management, sessions and string resources.
tamrel_add_test_program(power_worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power/power_worker.cpp
  LIBS tamrel_platform_power)

tamrel_add_gtest(platform_power_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/power/power_test_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power/power_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power/power_events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power/power_status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power/string_resources_test.cpp
  LIBS tamrel_platform_power
  TIMEOUT 120)
add_dependencies(platform_power_tests power_worker tamrel_resources)
