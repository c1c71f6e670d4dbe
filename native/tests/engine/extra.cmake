# The sampler with its device top-k switched off (read once per process):
# the same cases read the whole logits row back.
add_test(NAME SamplingRow.WholeRowPath COMMAND test_engine --gtest_filter=SamplingRow.*:EngineSampling.*)
set_tests_properties(SamplingRow.WholeRowPath PROPERTIES
  ENVIRONMENT "TEMBRISOL_SAMPLING_GPU_TOPK=0;TEMBRISOL_TEST_FOLDER=engine")

# The seeded-sampling twin of the in-flight fixture test: every case of each
# forward fixture alone, then all of them in flight; labelled "long".
add_test(NAME EngineFixtureInFlightLong.SeededSamplingOfEveryCase
  COMMAND test_engine --gtest_filter=*EngineFixtureInFlight.EveryCaseSamplesTogetherAsAloneLong*)
set_tests_properties(EngineFixtureInFlightLong.SeededSamplingOfEveryCase PROPERTIES
  LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_LONG_TESTS=1;TEMBRISOL_TEST_FOLDER=engine")
# The batch reads TEMBRISOL_DELTA_SERIAL by its presence, the single-token
# decode by a leading "1" (each read once per process).
add_test(NAME MultiDecodeSwitch.DeltaSerialZero
  COMMAND test_engine --gtest_filter=MultiDecode.BatchLaunchesAreUnprofiled*)
set_tests_properties(MultiDecodeSwitch.DeltaSerialZero PROPERTIES
  ENVIRONMENT "TEMBRISOL_DELTA_SERIAL=0;TEMBRISOL_TEST_FOLDER=engine")
# On a pool of four the three sequences of the family tests run side by side
# (each one's launches on one thread).
add_test(NAME MultiDecodeFamilies.SequencesSideBySide COMMAND test_engine --gtest_filter=MultiDecodeFamilies.*)
set_tests_properties(MultiDecodeFamilies.SequencesSideBySide PROPERTIES
  ENVIRONMENT "TEMBRISOL_CPU_THREADS=4;TEMBRISOL_TEST_FOLDER=engine")
# The sampler's LM head with launches refused by the fake CUDA driver that
# the gpu folder builds.
add_dependencies(test_engine fake_cuda_full fake_nvrtc)
target_compile_definitions(test_engine PRIVATE
  FAKE_CUDA_FULL="$<TARGET_FILE:fake_cuda_full>"
  FAKE_NVRTC="$<TARGET_FILE:fake_nvrtc>")
