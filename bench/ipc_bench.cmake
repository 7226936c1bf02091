# Kernel objects and local RPC between two processes.
add_executable(ipc_bench ${CMAKE_CURRENT_LIST_DIR}/ipc/ipc_bench.cpp)
target_link_libraries(ipc_bench PRIVATE tamrel_platform_ipc benchmark::benchmark)
set_target_properties(ipc_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
tamrel_warnings(ipc_bench)
