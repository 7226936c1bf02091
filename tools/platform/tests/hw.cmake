# The hw commands of tamrel-platform, run through the real program.
tamrel_add_gtest(tool_hw_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hw_tool_test.cpp
  LIBS tamrel_platform_hw tamrel_platform_service)
add_dependencies(tool_hw_tests tamrel-platform)
