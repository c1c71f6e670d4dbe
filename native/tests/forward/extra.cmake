# Every dense forward-fixture case through the decode export and through
# prefill + decode: labelled "long"
# and skipped unless TEMBRISOL_LONG_TESTS=1 (the default suite runs a few
# short cases).
add_executable(test_forward_long ${CMAKE_CURRENT_LIST_DIR}/decode_long_cases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rows_long_cases.cpp)
target_compile_options(test_forward_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_forward_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_forward_long tembrisol)
gtest_discover_tests(test_forward_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 1800 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=forward")
# The chunked prefill against the decode with the Q8_0 prompt products and
# the decode's own product emulated: their sums then add in one order, so the
# same activation codes come out. (With its native form listed, the
# whole-prompt kernel gives way to the tiled one.)
add_test(NAME RowsForward.EmulatedQ8Products COMMAND test_forward --gtest_filter=RowsTiny.ChunkedPrefill*)
set_tests_properties(RowsForward.EmulatedQ8Products PROPERTIES
  ENVIRONMENT "TEMBRISOL_CPU_EMULATE=q80_q8_mmq,q80_q8_matmul_tiled,q80_q8_matvec_transposed_rows,q80_q8_matvec_transposed_warp;TEMBRISOL_TEST_FOLDER=forward")
# The delta rule's form by block size at a lowered threshold (read once).
add_test(NAME RowsDelta.LoweredThreshold COMMAND test_forward --gtest_filter=RowsDelta.ThresholdPicksTheForm)
set_tests_properties(RowsDelta.LoweredThreshold PROPERTIES
  ENVIRONMENT "TEMBRISOL_DELTA_CHUNKED_MIN_ROWS=128;TEMBRISOL_TEST_FOLDER=forward")
# An MMQ tile shape whose static tiles do not fit 48 KiB (read once).
add_test(NAME KernelProgram.OversizedShapeFallsBack
  COMMAND test_forward --gtest_filter=KernelProgram.OversizedShapeGivesTheNoticeAndTheWideShape)
set_tests_properties(KernelProgram.OversizedShapeFallsBack PROPERTIES
  ENVIRONMENT "TEMBRISOL_MMQ_SHAPE=4,4,4,4;TEMBRISOL_TEST_FOLDER=forward")
# The "[mmq]" trace lines of the MMQ launches (the switch is read once).
add_test(NAME RowsMoe.MmqTrace COMMAND test_forward --gtest_filter=RowsMoe.ExpertMmqLaunchIsTracedOnRequest)
set_tests_properties(RowsMoe.MmqTrace PROPERTIES
  ENVIRONMENT "TEMBRISOL_MMQ_TRACE=1;TEMBRISOL_TEST_FOLDER=forward")
