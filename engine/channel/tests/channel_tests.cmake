# Tests of the notification channel and the client table, with a receiver
# program that stands for a client process.
tamrel_add_test_program(channel_test_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test_client.cpp
  LIBS tamrel_include tamrel_platform_ipc Threads::Threads)

tamrel_add_gtest(engine_channel_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/channel_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notification_channel_test.cpp
  LIBS tamrel_engine_channel
  TIMEOUT 120)
add_dependencies(engine_channel_tests channel_test_client)
