# Tests of the engine's RPC routines and server, over the engine tests'
# module libraries.
tamrel_add_gtest(engine_rpc_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_rpc_test.cpp"
  LIBS tamrel_engine_rpc
  TIMEOUT 120)
foreach(kind good hidden)
  if(TARGET engine_testmod_${kind})
    add_dependencies(engine_rpc_tests engine_testmod_${kind})
  endif()
endforeach()
