# The integer row tiles with their float self-check on (read once).
add_test(NAME RowTiles.SelfCheck COMMAND test_experts --gtest_filter=CpuMoe.IntegerRowTilesAgreeWithTheFloatTiles)
set_tests_properties(RowTiles.SelfCheck PROPERTIES
  ENVIRONMENT "TEMBRISOL_ROWS_I16=2;TEMBRISOL_TEST_FOLDER=experts")
