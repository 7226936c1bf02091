# The client library against the real engine program (see client/client_bench.cpp).
if(TARGET TamrelUtility2Service AND TARGET TamrelInterface)
  set(client_bench_module client_e2e_module)
  if(NOT TARGET client_e2e_module)
    tamrel_add_test_module(client_bench_module VARIANT client_e2e OUTPUT_DIR "${CMAKE_BINARY_DIR}/bench/client_module")
    set(client_bench_module client_bench_module)
  endif()
  add_executable(client_bench ${CMAKE_CURRENT_LIST_DIR}/client/client_bench.cpp
                              ${CMAKE_SOURCE_DIR}/tests/e2e/client/engine_run.cpp)
  target_include_directories(client_bench PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(client_bench PRIVATE TamrelInterface tamrel_platform tamrel_include benchmark::benchmark)
  target_compile_definitions(client_bench PRIVATE
    TAMREL_CLIENT_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_CLIENT_E2E_MODULE="$<TARGET_FILE:${client_bench_module}>")
  add_dependencies(client_bench TamrelUtility2Service ${client_bench_module} tamrel_resources)
  set_target_properties(client_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  tamrel_warnings(client_bench)
endif()
