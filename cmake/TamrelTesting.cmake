# tamrel_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [ENV VAR=VALUE])
# A GoogleTest executable; each test case runs as its own ctest entry, so
# cases run in parallel, each in its own process.
set(TAMREL_TEST_BIN_DIR "${CMAKE_BINARY_DIR}/tests")

function(tamrel_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tamrel_testsupport GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TAMREL_TEST_BIN_DIR}")
  tamrel_warnings(${name})
  # The folders a test needs are compiled into tamrel_testsupport; only one
  # extra variable can travel here (the discovery script of this CMake
  # version splits ENVIRONMENT lists into separate arguments).
  list(LENGTH ARG_ENV env_count)
  if(env_count GREATER 1)
    message(FATAL_ERROR "tamrel_add_gtest(${name}): ENV takes one VAR=VALUE")
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tamrel_add_test_program(<name> SOURCES ... [LIBS ...])
# A helper program that tests start as a second process.
function(tamrel_add_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TAMREL_TEST_BIN_DIR}")
  tamrel_warnings(${name})
endfunction()

# tamrel_add_test_module(<target> VARIANT <name> OUTPUT_DIR <dir> [OUTPUT_NAME <name>]
#                        [DEFINES ...] [NO_VERSION_RECORD])
# A module library for tests: tests/support/test_module.cpp over the table
# of tests/support/test_modules/<name>.cpp, built as <dir>/<name>.so (never
# into bin/, so no engine loads it as a real module).
function(tamrel_add_test_module target)
  cmake_parse_arguments(ARG "NO_VERSION_RECORD" "VARIANT;OUTPUT_DIR;OUTPUT_NAME" "DEFINES" ${ARGN})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  add_library(${target} MODULE "${CMAKE_SOURCE_DIR}/tests/support/test_module.cpp"
                               "${CMAKE_SOURCE_DIR}/tests/support/test_modules/${ARG_VARIANT}.cpp")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE tamrel_include ${CMAKE_DL_LIBS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${ARG_OUTPUT_NAME}" LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  if(ARG_NO_VERSION_RECORD)
    tamrel_warnings(${target})
  else()
    tamrel_deliverable(${target})
  endif()
endfunction()
