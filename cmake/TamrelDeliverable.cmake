# tamrel_deliverable(<target> [DESCRIPTION text])
# Compiles a version record into a program or library; the platform layer
# reads it back from the file by path (see platform/file_version.h).
set(TAMREL_VERSION_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/version_record.cpp.in")

function(tamrel_deliverable target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  set(TAMREL_TARGET_NAME "${target}")
  set(TAMREL_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
  set(TAMREL_VERSION_MINOR ${PROJECT_VERSION_MINOR})
  set(TAMREL_VERSION_BUILD ${PROJECT_VERSION_PATCH})
  set(TAMREL_VERSION_REVISION ${PROJECT_VERSION_TWEAK})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.cpp")
  configure_file("${TAMREL_VERSION_TEMPLATE}" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
  tamrel_warnings(${target})
  # A module exports its KYM functions and nothing else: every other symbol,
  # its copy of the static libraries' included, binds inside the module, so
  # loading it needs no symbol lookups for them.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL")
  endif()
endfunction()
