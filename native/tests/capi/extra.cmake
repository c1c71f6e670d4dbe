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

# The host explains itself, finds the library built beside it when run
# without --library, and says where it looked when it cannot find it (a copy
# of the host in a folder of its own, with nothing beside it).
add_test(NAME CapiExample.HostAnswersHelp COMMAND tembrisol_host --help)
set_tests_properties(CapiExample.HostAnswersHelp PROPERTIES
  PASS_REGULAR_EXPRESSION "usage: tembrisol_host.*--max-tokens N")
add_test(NAME CapiExample.HostFindsTheLibraryBesideIt
  COMMAND tembrisol_host --model-dir ${example_model_dir} --max-tokens 2)
set_tests_properties(CapiExample.HostFindsTheLibraryBesideIt PROPERTIES
  FIXTURES_REQUIRED example_model_written PASS_REGULAR_EXPRESSION "generation: [0-9]+ tokens"
  FAIL_REGULAR_EXPRESSION "failed|finished with errors|cannot find")
set(lonely_host_dir ${CMAKE_CURRENT_BINARY_DIR}/lonely-host)
add_test(NAME CapiExample.HostSaysWhereItLookedForTheLibrary
  COMMAND sh -c "rm -rf '${lonely_host_dir}' && mkdir -p '${lonely_host_dir}/bin' && cp \"$1\" '${lonely_host_dir}/bin/' && exec '${lonely_host_dir}/bin/tembrisol_host'"
          sh $<TARGET_FILE:tembrisol_host>)
set_tests_properties(CapiExample.HostSaysWhereItLookedForTheLibrary PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH="
  PASS_REGULAR_EXPRESSION "cannot find libtembrisol.so; tried:.*lonely-host/bin/libtembrisol.so.*--library PATH")

# README's own C host, compiled from README.md (with the build's sanitizer
# flags) and run on the same checkpoint.
add_test(NAME CapiExample.ReadmeHostCompilesAndGenerates
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DCOMPILER=${CMAKE_C_COMPILER}
          "-DHOST_FLAGS=${TEMBRISOL_HOST_SANITIZER_FLAGS}"
          -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/native/include -DLIBRARY_DIR=$<TARGET_FILE_DIR:tembrisol>
          -DMODEL=${example_model_dir} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/readme-host
          -P ${CMAKE_CURRENT_LIST_DIR}/readme_host.cmake)
set_tests_properties(CapiExample.ReadmeHostCompilesAndGenerates PROPERTIES
  FIXTURES_REQUIRED example_model_written)

# The same host on the shared forward fixtures: the dense Qwen3.5 one as its
# checkpoint folder (imported into a pack cache of the build's own) and as its
# GGUF file, and the GGUF files of the other architectures README lists;
# skipped, saying so, when the fixtures are absent.
set(example_fixture_dir ${PROJECT_SOURCE_DIR}/../shared/fixtures/forward)
if(DEFINED ENV{TEMBRISOL_SHARED_DIR})
  set(example_fixture_dir $ENV{TEMBRISOL_SHARED_DIR}/fixtures/forward)
endif()
foreach(form IN ITEMS qwen35-dense qwen35-dense.gguf qwen35-moe.gguf qwen4exp-tiny.gguf gemma4-tiny-q4_0.gguf)
  add_test(NAME CapiExample.HostGeneratesFrom_${form}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../support/with_fixture.sh ${example_fixture_dir}/${form}
            $<TARGET_FILE:tembrisol_host> --library $<TARGET_FILE:tembrisol> --max-tokens 8
            ${example_fixture_dir}/${form} "the history of the")
  set_tests_properties(CapiExample.HostGeneratesFrom_${form} PROPERTIES
    ENVIRONMENT "TEMBRISOL_HF_CACHE=${CMAKE_CURRENT_BINARY_DIR}/example-fixture-cache" SKIP_RETURN_CODE 77
    PASS_REGULAR_EXPRESSION "generation: 8 tokens" FAIL_REGULAR_EXPRESSION "failed|finished with errors")
endforeach()

# The example hosts' command lines, run from the test program, and the token
# printer they share, linked into it; README's host, compiled by the test
# program with the script above.
target_link_libraries(test_capi PRIVATE tembrisol_example_common)
target_include_directories(test_capi PRIVATE ${PROJECT_SOURCE_DIR}/examples)
target_compile_definitions(test_capi PRIVATE
  TEMBRISOL_CMAKE_COMMAND="${CMAKE_COMMAND}" TEMBRISOL_C_COMPILER="${CMAKE_C_COMPILER}"
  TEMBRISOL_HOST_SANITIZER_FLAGS="${TEMBRISOL_HOST_SANITIZER_FLAGS}"
  TEMBRISOL_HOST_PATH="$<TARGET_FILE:tembrisol_host>"
  TEMBRISOL_DEEPSEEK4_HOST_PATH="$<TARGET_FILE:deepseek4_host>"
  TEMBRISOL_BAILING_HOST_PATH="$<TARGET_FILE:bailing_host>"
  TEMBRISOL_IMAGE_HOST_PATH="$<TARGET_FILE:tembrisol_image>")
add_dependencies(test_capi tembrisol_host deepseek4_host bailing_host tembrisol_image)

# The example host's tiny vision model from a plain clone: a copy of the host
# in an empty folder (nothing beside it, no ../shared) writes the checkpoint
# and its projector, draws a picture and runs a prompt with it through the
# engine, then runs again on what it wrote; both runs exit 0.
set(vision_host_dir ${CMAKE_CURRENT_BINARY_DIR}/vision-host)
add_test(NAME CapiExample.HostRunsItsTinyVisionModel
  COMMAND sh -c "rm -rf '${vision_host_dir}' && mkdir -p '${vision_host_dir}/run' && cp \"$1\" '${vision_host_dir}/run/' && cd '${vision_host_dir}/run' && ./tembrisol_host --library \"$2\" --tiny-vision --max-tokens 4 && ./tembrisol_host --library \"$2\" --tiny-vision --max-tokens 2; echo \"exit status $?\""
          sh $<TARGET_FILE:tembrisol_host> $<TARGET_FILE:tembrisol>)
set_tests_properties(CapiExample.HostRunsItsTinyVisionModel PROPERTIES
  PASS_REGULAR_EXPRESSION "wrote a tiny Qwen3.5 checkpoint and vision projector into tiny-vision .*image \\(drawn by the host\\): 128x96, taken at 128x96 as 12 image tokens.*generation: 4 tokens.*using the tiny Qwen3.5 checkpoint and vision projector in tiny-vision.*as 12 image tokens.*generation: 2 tokens.*exit status 0"
  FAIL_REGULAR_EXPRESSION "failed|finished with errors|cannot find")
