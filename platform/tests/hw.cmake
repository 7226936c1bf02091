# Tests of the hardware facilities: processors, MSRs, PCI configuration, the
# hardware I/O driver, ACPI tables.
tamrel_add_test_program(hw_worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hw/hw_worker.cpp
  LIBS tamrel_platform_hw)

tamrel_add_gtest(platform_hw_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hw/processors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hw/msr_pci_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hw/io_driver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hw/acpi_test.cpp
  LIBS tamrel_platform_hw
  TIMEOUT 120)
add_dependencies(platform_hw_tests hw_worker)
