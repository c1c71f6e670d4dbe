# The CPU feature word and the profile switch are read once per process: run
# the row tests again under each feature cap, and the profile test with the
# switch on.
foreach(cap scalar avx2)
  add_test(NAME BailingRowsCap.${cap} COMMAND test_bailing --gtest_filter=BailingWeightRows.*)
  set_tests_properties(BailingRowsCap.${cap} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap}")
endforeach()
add_test(NAME BailingProfile.on COMMAND test_bailing --gtest_filter=BailingProfile.*)
set_tests_properties(BailingProfile.on PROPERTIES ENVIRONMENT "TEMBRISOL_BAILING_PROFILE=1;TEMBRISOL_TEST_FOLDER=bailing")
