# The power-settings module end to end: the real engine program beside it,
# the client library, the platform tool and the profiles tool.
if(TARGET TamrelUtility2Service AND TARGET PowerSettings AND TARGET TamrelInterface)
  tamrel_add_gtest(power_settings_e2e_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/power_settings/power_settings_e2e_test.cpp"
    LIBS tamrel_testsupport_engine TamrelInterface tamrel_platform tamrel_include
    TIMEOUT 240)
  add_dependencies(power_settings_e2e_test TamrelUtility2Service PowerSettings tamrel-platform Profiles
                   tamrel_resources)
endif()
