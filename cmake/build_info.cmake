# Build constants fixed at configure time: the source revision (first 10 hex digits, or ten
# zeros outside a git checkout) and the local build date "YYYY-MM-DD HH:MM:SS +hhmm".
set(LYR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

find_package(Git QUIET)
set(LYR_SOURCE_REVISION "0000000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0 AND git_head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${git_head}" 0 10 LYR_SOURCE_REVISION)
  endif()
endif()

execute_process(COMMAND date "+%Y-%m-%d %H:%M:%S %z"
                OUTPUT_VARIABLE LYR_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0 OR NOT LYR_BUILD_DATE MATCHES "^[0-9-]+ [0-9:]+ [+-][0-9][0-9][0-9][0-9]$")
  string(TIMESTAMP LYR_BUILD_DATE "%Y-%m-%d %H:%M:%S +0000" UTC)
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${LYR_GENERATED_DIR}/build_info.h @ONLY)
