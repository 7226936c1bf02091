# Tests of the platform core: system root, registry, known folders, file versions, text.
tamrel_add_test_program(registry_worker
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/registry_worker.cpp
  LIBS tamrel_platform_core)

# A test program with a version record of its own, to read back by path.
tamrel_add_test_program(versioned_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/versioned_program.cpp
  LIBS tamrel_platform_core)
tamrel_deliverable(versioned_program)

tamrel_add_gtest(platform_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core/registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/registry_processes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/root_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/file_version_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/text_test.cpp
  LIBS tamrel_platform_core SQLite::SQLite3
  TIMEOUT 180)
set(_core_expected_revision "${PROJECT_VERSION_TWEAK}")
if(_core_expected_revision STREQUAL "")
  set(_core_expected_revision 0)
endif()
target_compile_definitions(platform_core_tests PRIVATE
  TAMREL_EXPECTED_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  TAMREL_EXPECTED_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TAMREL_EXPECTED_VERSION_BUILD=${PROJECT_VERSION_PATCH}
  TAMREL_EXPECTED_VERSION_REVISION=${_core_expected_revision})
add_dependencies(platform_core_tests registry_worker versioned_program tamrel-platform)
