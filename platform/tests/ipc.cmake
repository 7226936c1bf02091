# Tests of named kernel objects, shared memory and local RPC.
add_library(ipc_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc/test_interface.cpp)
target_link_libraries(ipc_test_support PUBLIC tamrel_platform_ipc)
tamrel_warnings(ipc_test_support)

tamrel_add_test_program(ipc_test_helper
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc/ipc_test_helper.cpp
  LIBS ipc_test_support)

tamrel_add_gtest(platform_ipc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ipc/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/kernel_objects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/kernel_objects_processes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/raw_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/rpc_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/rpc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/rpc_processes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipc/cross_user_test.cpp
  LIBS ipc_test_support
  TIMEOUT 120)
add_dependencies(platform_ipc_tests ipc_test_helper)
