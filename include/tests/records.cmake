tamrel_add_gtest(include_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS tamrel_include tamrel_platform_core)
