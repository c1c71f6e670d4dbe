# The CPU feature word and the profile switch are read once per process: run
# the row tests again under each feature cap, and the profile test with the
# switch on.
foreach(cap scalar avx2)
  add_test(NAME BailingRowsCap.${cap} COMMAND test_bailing --gtest_filter=BailingWeightRows.*)
  set_tests_properties(BailingRowsCap.${cap} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap}")
endforeach()
add_test(NAME BailingProfile.on COMMAND test_bailing --gtest_filter=BailingProfile.*)
set_tests_properties(BailingProfile.on PROPERTIES ENVIRONMENT "TEMBRISOL_BAILING_PROFILE=1;TEMBRISOL_TEST_FOLDER=bailing")

# Every case of the independent fixtures and the tiled prefill of 300 tokens:
# labelled "long", skipped unless TEMBRISOL_LONG_TESTS=1 (the default suite
# runs a few cases and a short prompt).
add_executable(test_bailing_long ${CMAKE_CURRENT_LIST_DIR}/fixture_long_cases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tiled_prefill_long.cpp)
target_compile_options(test_bailing_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_bailing_long PRIVATE tembrisol_test_support GTest::gtest_main)
gtest_discover_tests(test_bailing_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=bailing")

# The Bailing example host on its own tiny model, and its usage; and on the
# fixture's GGUF (skipped, saying so, when the fixture is absent).
set(bailing_fixture ${PROJECT_SOURCE_DIR}/../shared/fixtures/bailing/bailing-tiny.gguf)
if(DEFINED ENV{TEMBRISOL_SHARED_DIR})
  set(bailing_fixture $ENV{TEMBRISOL_SHARED_DIR}/fixtures/bailing/bailing-tiny.gguf)
endif()
if(TARGET bailing_host)
  add_test(NAME BailingExample.HostGeneratesFromTheFixture
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../support/with_fixture.sh ${bailing_fixture}
            $<TARGET_FILE:bailing_host> --library $<TARGET_FILE:tembrisol> --max-tokens 8 ${bailing_fixture}
            "the history of")
  set_tests_properties(BailingExample.HostGeneratesFromTheFixture PROPERTIES SKIP_RETURN_CODE 77
    PASS_REGULAR_EXPRESSION "generation: 8 tokens" FAIL_REGULAR_EXPRESSION "failed|finished with errors")
  # The fixture has a draft block: --mtp 3 runs MTP rounds and, greedy, prints
  # the same text as the plain run.
  add_test(NAME BailingExample.HostRunsMtpRoundsOnTheFixture
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../support/with_fixture.sh ${bailing_fixture} sh -c
            "plain=$(\"$1\" --library \"$2\" --max-tokens 8 \"$3\" 'the history of' | sed -n '/^---$/,/^---$/p') && mtp=$(\"$1\" --library \"$2\" --max-tokens 8 --mtp 3 \"$3\" 'the history of') && echo \"$mtp\" && test \"$plain\" = \"$(echo \"$mtp\" | sed -n '/^---$/,/^---$/p')\" && echo 'same text as without MTP'"
            sh $<TARGET_FILE:bailing_host> $<TARGET_FILE:tembrisol> ${bailing_fixture})
  set_tests_properties(BailingExample.HostRunsMtpRoundsOnTheFixture PROPERTIES SKIP_RETURN_CODE 77
    PASS_REGULAR_EXPRESSION "generation: 8 tokens.*MTP: [1-9][0-9]* drafts.*same text as without MTP"
    FAIL_REGULAR_EXPRESSION "failed|finished with errors|generating without MTP")
  add_example_host_tests(BailingExample bailing_host "Bailing MoE v3 model")
endif()

# --mtp on a checkpoint without a draft block (the tiny model has none): one
# line says the host generates without MTP, and it does.
set(bailing_mtp_dir ${CMAKE_CURRENT_BINARY_DIR}/bailing_host-no-mtp)
if(TARGET bailing_host)
  add_test(NAME BailingExample.HostSaysItRunsWithoutMtp
    COMMAND sh -c "rm -rf '${bailing_mtp_dir}' && exec \"$1\" --model-dir '${bailing_mtp_dir}' --mtp 3 --max-tokens 4"
            sh $<TARGET_FILE:bailing_host>)
  set_tests_properties(BailingExample.HostSaysItRunsWithoutMtp PROPERTIES
    PASS_REGULAR_EXPRESSION "\n--mtp 3: the checkpoint has no MTP draft block; generating without MTP\n---\n.*generation: 4 tokens.*\ndone\n"
    FAIL_REGULAR_EXPRESSION "failed|finished with errors|MTP: ")
endif()
