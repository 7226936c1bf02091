# The engine program with its modules over N profile files: start-up,
# memory and listing, each beside the floor it is compared with (see
# engine/engine_bench.cpp).
if(TARGET TamrelUtility2Service AND TARGET TamrelInterface)
  find_package(pugixml REQUIRED)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine/engine_bench.cpp
                              ${CMAKE_SOURCE_DIR}/tests/support/engine_process.cpp)
  target_include_directories(engine_bench PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(engine_bench PRIVATE TamrelInterface tamrel_platform tamrel_include $<IF:$<TARGET_EXISTS:pugixml::pugixml>,pugixml::pugixml,pugixml>
                        benchmark::benchmark)
  set(engine_bench_modules "")
  # The shipped modules, and the client tests' module for a profile of some
  # weight (50 more properties).
  foreach(m VeldraModule Tralvo Saffel PowerSettings client_e2e_module client_bench_module)
    if(TARGET ${m})
      list(APPEND engine_bench_modules "$<TARGET_FILE:${m}>")
      add_dependencies(engine_bench ${m})
    endif()
  endforeach()
  target_compile_definitions(engine_bench PRIVATE
    TAMREL_BENCH_ENGINE="$<TARGET_FILE:TamrelUtility2Service>"
    TAMREL_BENCH_MODULES="$<JOIN:${engine_bench_modules},:>")
  add_dependencies(engine_bench TamrelUtility2Service tamrel_resources)
  set_target_properties(engine_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  tamrel_warnings(engine_bench)
endif()
