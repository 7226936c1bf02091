# Power notifications: time from a scheme switch to its delivery.
add_executable(power_bench ${CMAKE_CURRENT_LIST_DIR}/power/power_bench.cpp)
target_link_libraries(power_bench PRIVATE tamrel_platform_power benchmark::benchmark)
set_target_properties(power_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
tamrel_warnings(power_bench)
