# The sampler with its device top-k switched off (read once per process):
# the same cases read the whole logits row back.
add_test(NAME SamplingRow.WholeRowPath COMMAND test_engine --gtest_filter=SamplingRow.*:EngineSampling.*)
set_tests_properties(SamplingRow.WholeRowPath PROPERTIES
  ENVIRONMENT "TEMBRISOL_SAMPLING_GPU_TOPK=0;TEMBRISOL_TEST_FOLDER=engine")
