# Tests of the simulated desktop windows.
tamrel_add_test_program(test_window_owner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows/window_owner.cpp
  LIBS tamrel_platform_service)

tamrel_add_gtest(platform_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows/windows_test.cpp
  LIBS tamrel_platform_service
  TIMEOUT 60)
add_dependencies(platform_windows_tests test_window_owner)

# The same calls against a private X server.
tamrel_add_gtest(platform_x_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows/x_windows_test.cpp
  LIBS tamrel_platform_service tamrel_testsupport_x
  TIMEOUT 120)
