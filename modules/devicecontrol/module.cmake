# VeldraModule: the device-control module library.
set(_veldra_dir "${CMAKE_CURRENT_LIST_DIR}/module")

# Discovery and switching, shared by the library and its tests.
add_library(veldra_module_core STATIC "${_veldra_dir}/discovery.cpp" "${_veldra_dir}/switching.cpp")
target_include_directories(veldra_module_core PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
target_link_libraries(veldra_module_core PUBLIC tamrel_platform_hw tamrel_platform_service tamrel_include)
tamrel_warnings(veldra_module_core)

add_library(VeldraModule MODULE "${_veldra_dir}/veldra_module.cpp")
set_target_properties(VeldraModule PROPERTIES PREFIX "" OUTPUT_NAME "VeldraModule")
target_link_libraries(VeldraModule PRIVATE veldra_module_core tamrel_devicecontrol_hal CV_Client_Module)
# The processor power-state library registers its family factories at load
# time; nothing refers to them, so the archive is linked whole.
if(TARGET tamrel_processorpower_whole)
  target_link_libraries(VeldraModule PRIVATE tamrel_processorpower_whole)
endif()
# Exactly the module contract and ChangeDriverState leave the library.
# The reservation client keeps a service link that is never destroyed (lists
# destroyed at unload still unlock through it), so the library stays mapped
# once loaded (nodelete) instead of leaving that link unreachable. With it,
# the power-state library's factory registries live until the process ends:
# tests/deliverable_test.cpp loads this very library and checks both, the
# registration at load and that it stays loaded after dlclose.
target_link_options(VeldraModule PRIVATE "-Wl,--version-script=${_veldra_dir}/exports.map" "-Wl,--no-undefined"
                    "-Wl,-z,nodelete")
set_target_properties(VeldraModule PROPERTIES LINK_DEPENDS "${_veldra_dir}/exports.map")
tamrel_deliverable(VeldraModule)
# The device class list is read from the engine's init-data folder, which is the engine's own.
add_custom_command(TARGET VeldraModule POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/resources/GuidToClassCodes.txt"
          "$<TARGET_FILE_DIR:VeldraModule>/GuidToClassCodes.txt")

if(TAMREL_BUILD_TESTS AND EXISTS "${_veldra_dir}/tests/tests.cmake")
  include("${_veldra_dir}/tests/tests.cmake")
endif()
