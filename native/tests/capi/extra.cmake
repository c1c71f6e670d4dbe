# The public header compiled as C99 in a plain C host.
add_executable(header_c_check ${CMAKE_CURRENT_LIST_DIR}/header_c_check.c)
set_target_properties(header_c_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(header_c_check PRIVATE -Wall -Wextra -pedantic -Werror)
target_link_libraries(header_c_check PRIVATE tembrisol)
add_test(NAME CapiHeader.CompilesAsC99 COMMAND header_c_check)

# The dynamic symbol table holds exactly the exports the header declares.
add_test(NAME CapiExports.OnlyHeaderExportsArePublic
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_exports.sh
          $<TARGET_FILE:tembrisol> ${PROJECT_SOURCE_DIR}/native/include/tembrisol.h)

# The example host loads the library with dlopen, as an application would.
add_test(NAME CapiExample.HostLoadsLibrary
  COMMAND tembrisol_host $<TARGET_FILE:tembrisol>)
