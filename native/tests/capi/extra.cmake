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

# The example host loads the library with dlopen, writes its tiny checkpoint,
# opens it (import and pack cache), tokenizes and projects; the second run
# maps the cached pack.
set(example_model_dir ${CMAKE_CURRENT_BINARY_DIR}/example-model)
add_test(NAME CapiExample.CleanModelFolder
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${example_model_dir})
add_test(NAME CapiExample.HostRunsMainJobFirst
  COMMAND tembrisol_host --library $<TARGET_FILE:tembrisol> --model-dir ${example_model_dir})
add_test(NAME CapiExample.HostRunsMainJobFromPack
  COMMAND tembrisol_host --library $<TARGET_FILE:tembrisol> --model-dir ${example_model_dir})
set_tests_properties(CapiExample.CleanModelFolder PROPERTIES FIXTURES_SETUP example_model_clean)
set_tests_properties(CapiExample.HostRunsMainJobFirst PROPERTIES
  FIXTURES_REQUIRED example_model_clean FIXTURES_SETUP example_model_written)
set_tests_properties(CapiExample.HostRunsMainJobFromPack PROPERTIES
  FIXTURES_REQUIRED example_model_written PASS_REGULAR_EXPRESSION "mapped from"
  FAIL_REGULAR_EXPRESSION "failed|finished with errors")
