tamrel_add_gtest(include_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS tamrel_include tamrel_platform_core)

# A module library made from the contract header alone. It goes beside the
# tests, never into bin/, so no engine ever loads it as a real module.
add_library(include_test_module MODULE ${CMAKE_CURRENT_LIST_DIR}/test_module.cpp)
target_link_libraries(include_test_module PRIVATE tamrel_include)
set_target_properties(include_test_module PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${TAMREL_TEST_BIN_DIR}")
tamrel_warnings(include_test_module)

tamrel_add_gtest(include_module_contract_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_contract_test.cpp
  LIBS tamrel_include ${CMAKE_DL_LIBS})
add_dependencies(include_module_contract_test include_test_module)
target_compile_definitions(include_module_contract_test PRIVATE
  INCLUDE_TEST_MODULE_PATH="$<TARGET_FILE:include_test_module>")
