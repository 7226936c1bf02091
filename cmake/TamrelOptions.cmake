# Warnings and sanitizers for the project's own targets.
option(TAMREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

option(TAMREL_FUZZ "Build the libFuzzer targets (clang); everything is instrumented for them" OFF)

if(TAMREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMREL_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  # Coverage for the fuzzer everywhere; only the targets link its main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TAMREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Our code only; third-party headers come in as SYSTEM.
function(tamrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # clang warns about other things than g++; the fuzz build only reports
  # them (the g++ builds keep every warning an error).
  if(TAMREL_FUZZ)
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
  # g++ 12 at -O3 reports std::string assignments as overlapping copies
  # (a known false -Wrestrict); keep it a warning so Release builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()
