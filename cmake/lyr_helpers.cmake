# Small helpers every folder uses, so that adding a source or test file needs no CMake edit.
# Every target they make reuses the tree's precompiled headers (precompiled_headers.cmake).

# lyr_library(<name> DEPS <targets...> [DEFINES <definitions...>] [EXCLUDE <files...>])
# One static library per folder from every .cpp in it (less EXCLUDE); headers are included as
# "<folder>/<file>.h" from src/. A folder with no sources yet is an interface library.
function(lyr_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;DEFINES;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Folders that hold a library and its tests side by side (tests/support, tests/cluster) keep
  # the tests out of the library.
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    set(scope PUBLIC)
    add_library(${name} STATIC ${sources})
    lyr_use_pch(${name})
  else()
    set(scope INTERFACE)
    add_library(${name} INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${LYR_GENERATED_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  if(ARG_DEFINES)
    target_compile_definitions(${name} ${scope} ${ARG_DEFINES})
  endif()
endfunction()

# lyr_tests(DEPS <targets...> [LABELS <labels...>])
# One GoogleTest executable per folder from every *_test.cpp in it, linked with the test kit
# (tests/support); linking is what costs time and disk in the sanitizer tree, so each layer links
# once. Every test case becomes its own CTest entry so that ctest -j runs them in parallel.
function(lyr_tests)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${folder}")
  set(target ${prefix}_tests)
  add_executable(${target} ${tests})
  lyr_use_pch(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} lyr_test_kit GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${prefix}."
    PROPERTIES LABELS "${prefix};${ARG_LABELS}")
endfunction()

# lyr_benchmarks(DEPS <targets...>)
# One executable per .cpp in bench/. Each accepts --brief, which the test script uses to run it
# once quickly in the test tree; figures count only from the release tree (scripts/bench).
function(lyr_benchmarks)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(bench_source ${benches})
    get_filename_component(stem ${bench_source} NAME_WE)
    add_executable(${stem} ${bench_source})
    lyr_use_pch(${stem})
    target_link_libraries(${stem} PRIVATE ${ARG_DEPS})
    target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# lyr_fuzzers(DEPS <targets...>)
# One libFuzzer executable per *_fuzz.cpp in fuzz/; seeds live in fuzz/corpus/<name>/.
function(lyr_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(fuzz_source ${fuzzers})
    get_filename_component(stem ${fuzz_source} NAME_WE)
    add_executable(${stem} ${fuzz_source})
    lyr_use_pch(${stem})
    target_link_libraries(${stem} PRIVATE ${ARG_DEPS})
    target_include_directories(${stem} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
