# Fuzz targets: each fuzz/<name>.fuzz.cpp defines LLVMFuzzerTestOneInput.
# With KORVEX_BUILD_FUZZERS (clang) it becomes a libFuzzer binary; with the
# tests it is linked to a replay driver that runs its committed corpus, so
# every build replays the inputs that once found bugs.
set(KORVEX_FUZZ_TARGETS safetensors models json models pauli_label pauli)

# The libraries under test need the coverage instrumentation too, or the
# fuzzer sees only the few edges of the entry functions.
if(KORVEX_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVEX_BUILD_FUZZERS needs clang (libFuzzer); tools/fuzz.sh installs and uses it")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(korvex_fuzz_targets)
  set(entries ${KORVEX_FUZZ_TARGETS})
  while(entries)
    list(POP_FRONT entries name library)
    set(source ${PROJECT_SOURCE_DIR}/fuzz/${name}.fuzz.cpp)
    if(KORVEX_BUILD_TESTS)
      add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_link_libraries(${name}_replay PRIVATE korvex_${library})
      add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
    if(KORVEX_BUILD_FUZZERS)
      add_executable(${name}_fuzzer ${source})
      target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
      target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name}_fuzzer PRIVATE korvex_${library})
    endif()
  endwhile()
endfunction()
