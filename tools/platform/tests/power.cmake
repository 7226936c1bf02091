# The power and session commands of tamrel-platform, run through the real program.
tamrel_add_gtest(tool_power_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_tool_test.cpp
  LIBS tamrel_platform_power)
add_dependencies(tool_power_tests tamrel-platform tamrel_resources)
target_compile_definitions(tool_power_tests PRIVATE TAMREL_TOOL_PATH="$<TARGET_FILE:tamrel-platform>")
