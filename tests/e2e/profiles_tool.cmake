# The profiles tool end to end: the real program on a fresh root, with a
# real engine service around it.
if(TARGET Profiles)
  tamrel_add_gtest(profiles_tool_e2e_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/profiles_tool/profiles_tool_e2e_test.cpp"
    LIBS tamrel_platform tamrel_include tamrel_testsupport_engine
    TIMEOUT 240)
  add_dependencies(profiles_tool_e2e_test Profiles tamrel_resources)
  if(TARGET TamrelUtility2Service)
    add_dependencies(profiles_tool_e2e_test TamrelUtility2Service)
  endif()
endif()
