# Unit tests of the reservation service and its client library.
set(_rsv_tests "${CMAKE_CURRENT_LIST_DIR}")

tamrel_add_gtest(reservation_tables_test
  SOURCES "${_rsv_tests}/lock_tables_test.cpp" "${_rsv_tests}/lock_manager_test.cpp"
  LIBS tamrel_reservation)

tamrel_add_gtest(reservation_methods_test
  SOURCES "${_rsv_tests}/methods_test.cpp" "${_rsv_tests}/xmlrpc_server_test.cpp"
          "${_rsv_tests}/connection_owner_test.cpp"
  LIBS tamrel_reservation)

tamrel_add_gtest(reservation_client_test
  SOURCES "${_rsv_tests}/client_test.cpp"
  LIBS CV_Client_Module tamrel_reservation)
