# Reservation round trips over loopback (not run by ctest).
if(TARGET CV_Client_Module AND TARGET tamrel_reservation)
  add_executable(reservation_bench "${CMAKE_CURRENT_LIST_DIR}/reservation/reservation_bench.cpp")
  target_link_libraries(reservation_bench PRIVATE CV_Client_Module tamrel_reservation benchmark::benchmark)
  set_target_properties(reservation_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  tamrel_warnings(reservation_bench)
endif()
