# FindXmlRpcC: the C++ API of xmlrpc-c, which ships no CMake or pkg-config
# files, only the xmlrpc-c-config script.
#
# Imported targets:
#   XmlRpcC::server_abyss  C++ server with the Abyss HTTP server
#   XmlRpcC::client        C++ client
# Variables: XmlRpcC_FOUND, XmlRpcC_VERSION, XmlRpcC_CONFIG.
find_program(XmlRpcC_CONFIG xmlrpc-c-config)

function(_xmlrpcc_query out)
  execute_process(COMMAND "${XmlRpcC_CONFIG}" ${ARGN}
                  OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  separate_arguments(text UNIX_COMMAND "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# "-L/dir -lname ..." to an interface link list and a list of include folders.
function(_xmlrpcc_target target)
  _xmlrpcc_query(cflags ${ARGN} --cflags)
  _xmlrpcc_query(libs ${ARGN} --libs)
  set(includes "")
  foreach(flag ${cflags})
    if(flag MATCHES "^-I(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(dirs "")
  set(links "")
  foreach(flag ${libs})
    if(flag MATCHES "^-L(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l(.+)$")
      # The script lists what a static link needs. A library without a
      # development file here (libcurl) is already a dependency of the
      # shared xmlrpc-c library that uses it, so it is left to that.
      set(name "${CMAKE_MATCH_1}")
      find_library(_xmlrpcc_lib_${name} NAMES ${name} HINTS ${dirs})
      if(_xmlrpcc_lib_${name} OR name STREQUAL "pthread")
        list(APPEND links "${name}")
      endif()
      mark_as_advanced(_xmlrpcc_lib_${name})
    elseif(NOT flag STREQUAL "")
      list(APPEND links "${flag}")
    endif()
  endforeach()
  add_library(XmlRpcC::${target} INTERFACE IMPORTED)
  # /usr/include would only shadow the compiler's own order; leave it out.
  list(REMOVE_ITEM includes "/usr/include")
  if(includes)
    set_target_properties(XmlRpcC::${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}")
  endif()
  if(dirs)
    set_target_properties(XmlRpcC::${target} PROPERTIES INTERFACE_LINK_DIRECTORIES "${dirs}")
  endif()
  set_target_properties(XmlRpcC::${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${links}")
endfunction()

if(XmlRpcC_CONFIG)
  execute_process(COMMAND "${XmlRpcC_CONFIG}" --version
                  OUTPUT_VARIABLE XmlRpcC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  find_path(XmlRpcC_INCLUDE_DIR xmlrpc-c/server_abyss.hpp)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(XmlRpcC
  REQUIRED_VARS XmlRpcC_CONFIG XmlRpcC_INCLUDE_DIR
  VERSION_VAR XmlRpcC_VERSION)

if(XmlRpcC_FOUND AND NOT TARGET XmlRpcC::server_abyss)
  _xmlrpcc_target(server_abyss c++2 abyss-server)
  _xmlrpcc_target(client c++2 client)
endif()
mark_as_advanced(XmlRpcC_CONFIG XmlRpcC_INCLUDE_DIR)
