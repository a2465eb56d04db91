# Build conventions shared by every folder: one static library per folder, unit tests beside it.

add_library(kelvard_common INTERFACE)
target_include_directories(kelvard_common INTERFACE ${PROJECT_SOURCE_DIR})
# Warnings are errors in our own code (KELVARD_WERROR): on by default with GCC, the compiler of
# `make test`, `make tsan` and CI. With clang (the fuzz build) it is off unless asked for, since
# clang warns about things GCC does not and a fuzzing run should not stop at one. Outside
# headers come in as system includes through their imported targets, so they never count.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_kv_werror_default ON)
else()
  set(_kv_werror_default OFF)
endif()
option(KELVARD_WERROR "Treat compiler warnings in the tree's own code as errors" ${_kv_werror_default})
target_compile_options(kelvard_common INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wcast-qual -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-class-memaccess>
  $<$<BOOL:${KELVARD_WERROR}>:-Werror>)
target_compile_definitions(kelvard_common INTERFACE _FILE_OFFSET_BITS=64)
target_link_libraries(kelvard_common INTERFACE Threads::Threads)
if(KELVARD_SANITIZE AND KELVARD_TSAN)
  message(FATAL_ERROR "KELVARD_SANITIZE and KELVARD_TSAN exclude each other: use two build trees")
endif()
if(KELVARD_SANITIZE OR KELVARD_TSAN)
  # The sanitizer defaults (options, suppressions) go into every executable, so that a test run
  # straight from ctest or by hand behaves as under `make test` / `make tsan`.
  target_sources(kelvard_common INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cc>)
endif()
if(KELVARD_SANITIZE)
  set(_kv_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(kelvard_common INTERFACE ${_kv_san})
  target_link_options(kelvard_common INTERFACE ${_kv_san})
endif()
if(KELVARD_TSAN)
  set(_kv_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(kelvard_common INTERFACE ${_kv_tsan})
  target_link_options(kelvard_common INTERFACE ${_kv_tsan})
  target_compile_definitions(kelvard_common INTERFACE KELVARD_TSAN=1)
endif()
if(KELVARD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVARD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Every library carries the coverage instrumentation the fuzzer steers by; only the harness
  # links the fuzzer's own main (kelvard_fuzz_target). Any report ends the run.
  target_compile_options(kelvard_common INTERFACE -fsanitize=fuzzer-no-link -fno-sanitize-recover=all)
  target_link_options(kelvard_common INTERFACE -fno-sanitize-recover=all)
  add_custom_target(fuzzers)
endif()
# The fuzz targets of this tree: name, fuzzer program, corpus folder (read by scripts/fuzz.sh).
set(KELVARD_FUZZ_MANIFEST ${PROJECT_BINARY_DIR}/fuzz_targets.tsv)
file(WRITE ${KELVARD_FUZZ_MANIFEST} "")

set(KELVARD_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "KELVARD_BEACON_ADDR=127.0.0.1:9"
  "KELVARD_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/test-artifacts"
  "KELVARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "KELVARD_BINARY_DIR=${PROJECT_BINARY_DIR}")

# kelvard_library(<name> [SOURCES ...] [LIBS ...])
# Without SOURCES, every *.cc of the current folder (not recursive) is compiled.
function(kelvard_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(NOT A_SOURCES)
    # A folder whose sources have not landed yet still gives a (empty) library.
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${_empty} "// no sources yet\n")
    set(A_SOURCES ${_empty})
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC kelvard_common ${A_LIBS})
endfunction()

# kelvard_tests(<name> [DIR dir] [SOURCES ...] [LIBS ...])
# One GoogleTest program per test folder; every case becomes its own ctest test.
function(kelvard_tests name)
  cmake_parse_arguments(A "" "DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${A_DIR}/*.cc)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvard_common pal_testing ${A_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Discovered tests take one property value per key (a list does not survive the generated
  # script), so the environment comes from the runner (Makefile) and the sanitizer defaults
  # are compiled into every executable.
  # The label names the program, so that a build can run chosen suites (`make tsan`).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# kelvard_fuzz_target(<name> SOURCES ... LIBS ... CORPUS dir)
# The target defines LLVMFuzzerTestOneInput. In every build its corpus replays as a ctest case;
# with KELVARD_FUZZ and clang a libFuzzer binary is built as well.
# Fuzz targets live under fuzz/, one folder per target with its corpus beside it.
function(kelvard_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  set(_fuzz_root ${PROJECT_SOURCE_DIR}/fuzz)
  cmake_path(IS_PREFIX _fuzz_root "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE _in_fuzz)
  if(NOT _in_fuzz)
    message(FATAL_ERROR "fuzz target ${name} belongs in fuzz/${name}/, not ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE kelvard_common ${A_LIBS})
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${A_CORPUS})
  set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "${KELVARD_TEST_ENV}" TIMEOUT 600)
  if(KELVARD_FUZZ)
    add_executable(${name}_fuzzer ${A_SOURCES})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE kelvard_common ${A_LIBS})
    set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${name}_fuzzer)
    file(APPEND ${KELVARD_FUZZ_MANIFEST} "${name}\t${PROJECT_BINARY_DIR}/fuzzers/${name}_fuzzer\t${A_CORPUS}\n")
  endif()
endfunction()

# kelvard_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark program under build/bench/.
function(kelvard_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KELVARD_BENCH)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kelvard_common ${A_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
