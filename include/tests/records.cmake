tamrel_add_gtest(include_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS tamrel_include tamrel_platform_core)

# A module library made from the contract header alone.
tamrel_add_test_module(include_test_module VARIANT include OUTPUT_DIR "${TAMREL_TEST_BIN_DIR}" NO_VERSION_RECORD)

tamrel_add_gtest(include_module_contract_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_contract_test.cpp
  LIBS tamrel_include ${CMAKE_DL_LIBS})
add_dependencies(include_module_contract_test include_test_module)
target_compile_definitions(include_module_contract_test PRIVATE
  INCLUDE_TEST_MODULE_PATH="$<TARGET_FILE:include_test_module>")
