# Tests of the common library: logger classes, logging set-up, timers,
# processor identification, the named lock and the engine status reader.
tamrel_add_gtest(common_logging_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/logging_setup_test.cpp
  LIBS tamrel_common
  TIMEOUT 180)

tamrel_add_gtest(common_support_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/timers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpuid_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/named_lock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_status_test.cpp
  LIBS tamrel_common
  TIMEOUT 120)
