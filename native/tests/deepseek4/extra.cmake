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
