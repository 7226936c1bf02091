# The engine program end to end: foreground and service runs, crash
# recovery, the single instance and bad requests on its RPC endpoint.
if(TARGET TamrelUtility2Service)
  tamrel_add_gtest(engine_e2e_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine/engine_e2e_test.cpp"
    LIBS tamrel_platform tamrel_include
    TIMEOUT 240)
  add_dependencies(engine_e2e_test TamrelUtility2Service)
  if(TARGET ORVCalvane)
    add_dependencies(engine_e2e_test ORVCalvane)
  endif()
  # A module that can hold the start-up (the service-mode session case).
  if(TARGET engine_testmod_good)
    add_dependencies(engine_e2e_test engine_testmod_good)
  endif()
endif()
