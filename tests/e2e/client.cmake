# The client library against the real engine program: a module library of
# its own, a second client process, and the tests.
if(TARGET TamrelUtility2Service AND TARGET TamrelInterface)
  tamrel_add_test_module(client_e2e_module VARIANT client_e2e OUTPUT_DIR "${CMAKE_BINARY_DIR}/tests/client_e2e")

  add_library(client_e2e_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/client/engine_run.cpp)
  target_include_directories(client_e2e_engine PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(client_e2e_engine PUBLIC tamrel_platform tamrel_include)
  target_compile_definitions(client_e2e_engine PRIVATE
    TAMREL_CLIENT_E2E_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_CLIENT_E2E_MODULE="$<TARGET_FILE:client_e2e_module>")
  add_dependencies(client_e2e_engine TamrelUtility2Service client_e2e_module tamrel_resources)
  tamrel_warnings(client_e2e_engine)

  tamrel_add_test_program(client_e2e_listener
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/listener_client.cpp
    LIBS TamrelInterface)

  tamrel_add_gtest(client_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/client_e2e_test.cpp
    LIBS client_e2e_engine TamrelInterface tamrel_platform
    TIMEOUT 240)
  add_dependencies(client_e2e_test client_e2e_listener)
endif()
