# Precompiled headers: the standard headers nearly every source includes (and GoogleTest for the
# tests) are compiled once per tree and reused by every target, which spares every file the
# parsing of those headers (about a sixth of the sanitizer trees' compile time; most of the rest
# is code generation under the sanitizers). Only system headers go in, so editing a
# header of ours never rebuilds a precompiled header, and every source still includes what it
# uses (a tree configured with -DLYR_PCH=OFF checks that).
#
# The compiler takes a precompiled header only when the flags that shape code match those it was
# made with: optimisation, debug level, sanitizers, and position-independent code (-fPIC for
# libraries, -fPIE for executables). So each kind of header set is made twice at most, once for
# libraries and once for executables, by small owner targets that every other target reuses;
# all of them share the tree's global flags and the few macros every target carries (those of
# APR, linked by the core library, and the large-file offset of FUSE, set for every target in
# the root CMakeLists.txt). g++ passes over a precompiled header it cannot use with a warning
# (-Winvalid-pch) and parses the headers instead, so a mismatch costs time, never correctness.
#
# ccache caches compilations that use a precompiled header only with the sloppiness pch_defines
# and time_macros, which the root CMakeLists.txt gives its launcher (and g++ -fpch-preprocess).
option(LYR_PCH "Precompile the standard and GoogleTest headers once per tree" ON)

# Standard headers included by many sources of src/ (and of everything else).
set(LYR_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring>
  <deque> <exception> <functional> <limits> <list> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>)
# The tests add GoogleTest and the standard headers that tests use most.
set(LYR_PCH_TEST_HEADERS ${LYR_PCH_STD_HEADERS}
  <filesystem> <fstream> <future> <random> <gtest/gtest.h>)

set(LYR_PCH_DIR ${CMAKE_BINARY_DIR}/pch)
set(LYR_PCH_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)
file(CONFIGURE OUTPUT ${LYR_PCH_DIR}/pch_owner.cpp CONTENT "// Owner of a precompiled header.\n")

# lyr_pch_owner(<set> <kind>): the target that makes header set <set> (std or test) for targets
# of <kind> (library or executable), made on first use.
function(lyr_pch_owner out set kind)
  set(owner lyr_pch_${set}_${kind})
  if(NOT TARGET ${owner})
    add_library(${owner} OBJECT ${LYR_PCH_DIR}/pch_owner.cpp)
    string(TOUPPER ${set} upper)
    target_precompile_headers(${owner} PRIVATE ${LYR_PCH_${upper}_HEADERS})
    # The macros every target carries (APR's, through the core library).
    target_link_libraries(${owner} PRIVATE PkgConfig::APR)
    if(set STREQUAL "test")
      target_link_libraries(${owner} PRIVATE GTest::gtest)
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # clang records the times of the headers in the precompiled header and refuses one whose
      # headers look newer, as a header remade by a fresh configure would beside one from ccache.
      target_compile_options(${owner} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    if(kind STREQUAL "executable")
      # Executables are compiled as position-independent executables, not as library code.
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    endif()
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# lyr_use_pch(<target>): <target> reuses the precompiled headers: the standard ones, or for a
# target of tests/ those of the tests (standard headers and GoogleTest).
function(lyr_use_pch target)
  if(NOT LYR_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind executable)
  elseif(type MATCHES "^(STATIC|OBJECT|SHARED|MODULE)_LIBRARY$")
    set(kind library)
  else()
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  cmake_path(IS_PREFIX LYR_PCH_TESTS_DIR "${source_dir}" in_tests)
  if(in_tests)
    set(set test)
  else()
    set(set std)
  endif()
  lyr_pch_owner(owner ${set} ${kind})
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
