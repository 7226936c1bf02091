tamrel_add_gtest(profiles_tool_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/profiles_tool_test.cpp"
  LIBS tamrel_profiles_tool)
