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
# opens it (import and pack cache), and generates text through the engine;
# the second run maps the cached pack.
set(example_model_dir ${CMAKE_CURRENT_BINARY_DIR}/example-model)
add_test(NAME CapiExample.CleanModelFolder
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${example_model_dir})
add_test(NAME CapiExample.HostRunsMainJobFirst
  COMMAND tembrisol_host --library $<TARGET_FILE:tembrisol> --model-dir ${example_model_dir})
add_test(NAME CapiExample.HostRunsMainJobFromPack
  COMMAND tembrisol_host --library $<TARGET_FILE:tembrisol> --model-dir ${example_model_dir})
set_tests_properties(CapiExample.CleanModelFolder PROPERTIES FIXTURES_SETUP example_model_clean)
set_tests_properties(CapiExample.HostRunsMainJobFirst PROPERTIES
  FIXTURES_REQUIRED example_model_clean FIXTURES_SETUP example_model_written
  PASS_REGULAR_EXPRESSION "generation: [0-9]+ tokens" FAIL_REGULAR_EXPRESSION "failed|finished with errors")
set_tests_properties(CapiExample.HostRunsMainJobFromPack PROPERTIES
  FIXTURES_REQUIRED example_model_written PASS_REGULAR_EXPRESSION "mapped from"
  FAIL_REGULAR_EXPRESSION "failed|finished with errors")

# The same host on the shared dense Qwen3.5 fixture, as its checkpoint folder
# (imported into a pack cache of the build's own) and as its GGUF file.
set(example_fixture_dir ${PROJECT_SOURCE_DIR}/../shared/fixtures/forward)
if(DEFINED ENV{TEMBRISOL_SHARED_DIR})
  set(example_fixture_dir $ENV{TEMBRISOL_SHARED_DIR}/fixtures/forward)
endif()
if(EXISTS ${example_fixture_dir}/qwen35-dense/config.json)
  foreach(form IN ITEMS qwen35-dense qwen35-dense.gguf)
    add_test(NAME CapiExample.HostGeneratesFrom_${form}
      COMMAND tembrisol_host --library $<TARGET_FILE:tembrisol> --max-tokens 8
              ${example_fixture_dir}/${form} "the history of the")
    set_tests_properties(CapiExample.HostGeneratesFrom_${form} PROPERTIES
      ENVIRONMENT "TEMBRISOL_HF_CACHE=${CMAKE_CURRENT_BINARY_DIR}/example-fixture-cache"
      PASS_REGULAR_EXPRESSION "generation: 8 tokens" FAIL_REGULAR_EXPRESSION "failed|finished with errors")
  endforeach()
endif()
