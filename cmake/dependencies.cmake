# Third-party libraries, each as an imported target the folders link to.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(APR REQUIRED IMPORTED_TARGET apr-1)
pkg_check_modules(FUSE REQUIRED IMPORTED_TARGET fuse)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(KRB5 REQUIRED IMPORTED_TARGET krb5-gssapi)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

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
