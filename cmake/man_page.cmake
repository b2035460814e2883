# The manual page lyr-client(1), made by help2man from the option table that lyr-client --help
# prints (so the two never differ) and the sections of doc/lyr-client.h2m; part of the release
# tree's default build, at man/lyr-client.1. `man -l build/release/man/lyr-client.1` shows it.
find_program(HELP2MAN help2man REQUIRED)

file(STRINGS ${PROJECT_SOURCE_DIR}/src/core/version.h version_line
     REGEX "kClientProtocolVersion\\{[0-9]+, *[0-9]+, *[0-9]+\\}")
string(REGEX REPLACE ".*\\{([0-9]+), *([0-9]+), *([0-9]+)\\}.*" "\\1.\\2.\\3" lyr_client_version
       "${version_line}")

set(man_page ${CMAKE_BINARY_DIR}/man/lyr-client.1)
set(man_include ${PROJECT_SOURCE_DIR}/doc/lyr-client.h2m)
# help2man runs the program by its bare name, so the usage line reads "lyr-client"; the help
# text goes to standard error.
add_custom_command(
  OUTPUT ${man_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:lyr-client>:$ENV{PATH}"
          ${HELP2MAN} --no-discard-stderr --no-info --section=1
          "--name=mount a volume of the LYR distributed file system"
          --version-string=${lyr_client_version} --include=${man_include}
          --output=${man_page} lyr-client
  DEPENDS lyr-client ${man_include}
  COMMENT "Making the manual page lyr-client(1) from lyr-client --help"
  VERBATIM)
add_custom_target(man ALL DEPENDS ${man_page})
