# Device switching end to end: the engine with the device-control module, the
# device-switch program and the reservation service, driven through the client.
if(TARGET TamrelUtility2Service AND TARGET TamrelInterface AND TARGET VeldraModule AND TARGET ORVCalvane)
  tamrel_add_gtest(device_switch_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/device_switch_e2e_test.cpp
    LIBS TamrelInterface tamrel_platform tamrel_include tamrel_testsupport_engine
    TIMEOUT 240)
  add_dependencies(device_switch_e2e_test TamrelUtility2Service VeldraModule Brisell ORVCalvane tamrel-platform
                   tamrel_resources)
endif()
