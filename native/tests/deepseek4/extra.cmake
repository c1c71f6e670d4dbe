# Switches of the DeepSeek4 host path read once per process: the pinning of
# expert threads ("on" pins; other spellings do not) and the expert-by-expert
# schedule, which must give the same results as the default one.
foreach(value on ON)
  add_test(NAME Deepseek4Affinity.${value}
    COMMAND test_deepseek4 --gtest_filter=Deepseek4Host.ExpertThreadsArePinnedOnlyWhenAsked:Deepseek4Fixture.TokenByTokenMatchesEveryCase)
  set_tests_properties(Deepseek4Affinity.${value} PROPERTIES ENVIRONMENT "TEMBRISOL_DS4_AFFINITY=${value}")
endforeach()
add_test(NAME Deepseek4ExpertBatch.off
  COMMAND test_deepseek4 --gtest_filter=Deepseek4Forward.MatchesTheReferenceForward:Deepseek4Fixture.TokenByTokenMatchesEveryCase)
set_tests_properties(Deepseek4ExpertBatch.off PROPERTIES ENVIRONMENT "TEMBRISOL_DS4_EXPERT_BATCH=off")

# The DeepSeek4 example host generates from the fixture's GGUF; skipped,
# saying so, when the fixture is absent.
set(deepseek4_fixture ${PROJECT_SOURCE_DIR}/../shared/fixtures/deepseek4/deepseek4-tiny.gguf)
if(DEFINED ENV{TEMBRISOL_SHARED_DIR})
  set(deepseek4_fixture $ENV{TEMBRISOL_SHARED_DIR}/fixtures/deepseek4/deepseek4-tiny.gguf)
endif()
if(TARGET deepseek4_host)
  add_test(NAME Deepseek4Example.HostGeneratesFromTheFixture
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../support/with_fixture.sh ${deepseek4_fixture}
            $<TARGET_FILE:deepseek4_host> --library $<TARGET_FILE:tembrisol> --max-tokens 8 ${deepseek4_fixture}
            "the history of")
  set_tests_properties(Deepseek4Example.HostGeneratesFromTheFixture PROPERTIES SKIP_RETURN_CODE 77
    PASS_REGULAR_EXPRESSION "generation: 8 tokens" FAIL_REGULAR_EXPRESSION "failed|finished with errors")
  # The host on its own tiny model, and its usage.
  add_example_host_tests(Deepseek4Example deepseek4_host "DeepSeek4 model")
endif()
