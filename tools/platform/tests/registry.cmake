# The registry commands of tamrel-platform, run through the real program.
tamrel_add_gtest(tool_registry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_tool_test.cpp
  LIBS tamrel_platform_core)
add_dependencies(tool_registry_tests tamrel-platform)
