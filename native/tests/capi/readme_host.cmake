# Compiles the C host that README.md shows (its first ```c block) into
# WORK_DIR/host and runs it on the example's tiny checkpoint: the text a
# reader copies is the text the suite builds. Arguments (-D): README,
# COMPILER, INCLUDE_DIR, LIBRARY_DIR, MODEL (without it, the host is only
# compiled), WORK_DIR, and HOST_FLAGS (the library's sanitizer flags, space-
# separated; empty without them).
file(READ "${README}" readme)
string(FIND "${readme}" "```c\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "README.md has no ```c block")
endif()
math(EXPR begin "${begin} + 5")
string(SUBSTRING "${readme}" ${begin} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} host)

file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/host.c" "${host}")
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
execute_process(
  COMMAND "${COMPILER}" ${host_flags} -std=c99 -Wall -Wextra -pedantic -Werror -I${INCLUDE_DIR} host.c -o host
          -L${LIBRARY_DIR} -ltembrisol -Wl,-rpath,${LIBRARY_DIR}
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE built ERROR_VARIABLE build_errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "README's host does not compile:\n${build_errors}")
endif()
if(NOT DEFINED MODEL)
  return()
endif()
execute_process(
  COMMAND "${WORK_DIR}/host" "${MODEL}" "the quick brown fox"
  RESULT_VARIABLE ran OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${out}" text)
if(NOT ran EQUAL 0 OR text STREQUAL "" OR err MATCHES "failed")
  message(FATAL_ERROR "README's host did not generate text (status ${ran}):\n${out}\n${err}")
endif()
message(STATUS "README's host generated: ${text}")
