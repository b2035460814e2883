# Build constants: the source revision (first 10 hex digits, or ten zeros outside a git checkout)
# and the local build date "YYYY-MM-DD HH:MM:SS +hhmm", which --version reports.
#
# They live in one generated source, build_info.cpp, compiled into lyr_core; build_info.h only
# declares them and never changes, so nothing else is rebuilt when they do. The source is
# written again only when the revision differs from the one it holds: configuring the same
# revision again (as scripts/run does on every start) changes no file and the next build has
# nothing to do. The date is therefore that of the first configure at this revision.
set(LYR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(LYR_BUILD_INFO_SOURCE ${LYR_GENERATED_DIR}/build_info.cpp)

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

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${LYR_GENERATED_DIR}/build_info.h
               COPYONLY)

set(written_revision "")
if(EXISTS ${LYR_BUILD_INFO_SOURCE})
  file(STRINGS ${LYR_BUILD_INFO_SOURCE} written_revision REGEX "kSourceRevision\\[\\] = ")
endif()
if(NOT written_revision MATCHES "\"${LYR_SOURCE_REVISION}\"")
  execute_process(COMMAND date "+%Y-%m-%d %H:%M:%S %z"
                  OUTPUT_VARIABLE LYR_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE date_result)
  if(NOT date_result EQUAL 0 OR NOT LYR_BUILD_DATE MATCHES "^[0-9-]+ [0-9:]+ [+-][0-9][0-9][0-9][0-9]$")
    string(TIMESTAMP LYR_BUILD_DATE "%Y-%m-%d %H:%M:%S +0000" UTC)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.cpp.in ${LYR_BUILD_INFO_SOURCE} @ONLY)
endif()
