# Third-party libraries, each as an imported target the folders link to.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# lyr_pkg_module(<prefix> <module>): the imported target PkgConfig::<prefix> of a pkg-config
# module, the same on every configure. pkg-config may name an include folder with -isystem (krb5
# does); CMake 3.25 makes such a folder an include folder of the target when it first asks
# pkg-config and a compile option when it reuses the cached answer, so the second configure
# would change the command line of every file that uses the module and rebuild it. Here both
# properties are set from the cached answer, with every -isystem folder an include folder.
function(lyr_pkg_module prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(includes ${${prefix}_INCLUDE_DIRS})
  set(options "")
  set(next_is_folder FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS_OTHER)
    if(next_is_folder)
      list(APPEND includes "${flag}")
      set(next_is_folder FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_folder TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()

lyr_pkg_module(APR apr-1)
lyr_pkg_module(FUSE fuse)
lyr_pkg_module(ICU icu-uc)
lyr_pkg_module(BOTAN botan-2)
lyr_pkg_module(KRB5 krb5-gssapi)
lyr_pkg_module(CURL libcurl)

find_path(ISAL_INCLUDE_DIR isa-l/crc.h REQUIRED)
find_library(ISAL_LIBRARY isal REQUIRED)
add_library(lyr_isal INTERFACE)
target_include_directories(lyr_isal INTERFACE ${ISAL_INCLUDE_DIR})
target_link_libraries(lyr_isal INTERFACE ${ISAL_LIBRARY})

if(NOT LYR_TREE STREQUAL "fuzz")
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(benchmark QUIET)
endif()
