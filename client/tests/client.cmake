# Unit tests of the client library against a fake transport.
tamrel_add_gtest(client_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fake_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receiver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/texts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_log_test.cpp
  LIBS tamrel_client_objects)

# The built library itself, loaded as an outside program would.
tamrel_add_gtest(client_library_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_exports_test.cpp
  LIBS ${CMAKE_DL_LIBS})
add_dependencies(client_library_test TamrelInterface)
