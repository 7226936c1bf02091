# The reservation service end to end: started through the platform's
# service control, driven by Python's standard XML-RPC client.
find_program(TAMREL_PYTHON3 python3)
if(TARGET ORVCalvane AND TAMREL_PYTHON3)
  tamrel_add_gtest(reservation_e2e_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/reservation/service_e2e_test.cpp"
    LIBS tamrel_platform_core tamrel_platform_service
    TIMEOUT 240
    ENV "TAMREL_PYTHON3=${TAMREL_PYTHON3}")
  add_dependencies(reservation_e2e_test ORVCalvane)
endif()
