# The integer row tiles with their float self-check on (read once).
add_test(NAME RowTiles.SelfCheck COMMAND test_experts --gtest_filter=CpuMoe.IntegerRowTilesAgreeWithTheFloatTiles)
set_tests_properties(RowTiles.SelfCheck PROPERTIES
  ENVIRONMENT "TEMBRISOL_ROWS_I16=2;TEMBRISOL_TEST_FOLDER=experts")
# The single-token and batched CPU MoE at the 256-bit levels (the feature cap
# is read at load): the decode's row dots and the prompt panels in AVX2 and
# with AVX-VNNI.
foreach(cap avx2 avxvnni)
  add_test(NAME CpuMoeLevel.${cap} COMMAND test_experts --gtest_filter=CpuMoe.*)
  set_tests_properties(CpuMoeLevel.${cap} PROPERTIES
    ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap};TEMBRISOL_TEST_FOLDER=experts")
endforeach()
