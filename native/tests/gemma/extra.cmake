# The Gemma 4 runtime tests again with f32 activations in the CPU experts
# (logits within 2e-3 of the reference, the fixture within 1e-3), and with
# prefill chunks that run the per-token arithmetic: the rows kernels without
# the 8-bit tile product and chunk attention, and every kernel once per row.
# Each switch is read once per process.
set(gemma_runtime_filter "--gtest_filter=Gemma4Runtime.*:Gemma4Fixture.*")
add_test(NAME Gemma4Runtime.F32Activations COMMAND test_gemma ${gemma_runtime_filter})
set_tests_properties(Gemma4Runtime.F32Activations PROPERTIES
  ENVIRONMENT "TEMBRISOL_GEMMA_Q8_ACTIVATIONS=0;TEMBRISOL_TEST_FOLDER=gemma")
add_test(NAME Gemma4Runtime.RowsKernelsExact COMMAND test_gemma
  --gtest_filter=Gemma4Runtime.PrefillThenDecodeEqualsDecodeOnly:Gemma4Runtime.WideHeadsTakeTheWidePrefillKernel)
# The CPU backend's native forms of the one-token norm, router and add
# kernels sum in their own order; their corpus forms are what the rows twins
# repeat bit for bit.
set_tests_properties(Gemma4Runtime.RowsKernelsExact PROPERTIES
  ENVIRONMENT "TEMBRISOL_GEMMA_MMQ=0;TEMBRISOL_GEMMA_PREFILL_ATTENTION=0;TEMBRISOL_CPU_EMULATE=qwen_f32_matvec_warp,rms_norm,route_topk,route_topk_rows,scaled_add;TEMBRISOL_TEST_FOLDER=gemma")
add_test(NAME Gemma4Runtime.PerRowKernels COMMAND test_gemma
  --gtest_filter=Gemma4Runtime.PrefillThenDecodeEqualsDecodeOnly:Gemma4Runtime.WideHeadsTakeTheWidePrefillKernel)
set_tests_properties(Gemma4Runtime.PerRowKernels PROPERTIES
  ENVIRONMENT "TEMBRISOL_GEMMA_ROWS_KERNELS=0;TEMBRISOL_TEST_FOLDER=gemma")
# The rows form of the CPU experts as the VNNI GEMM over repacked weights,
# and the per-chunk kernel profile.
add_test(NAME Gemma4Runtime.ExpertGemm COMMAND test_gemma
  --gtest_filter=Gemma4Runtime.CpuExpertsTokenAndRowsAgree:Gemma4Runtime.PrefillThenDecodeEqualsDecodeOnly)
set_tests_properties(Gemma4Runtime.ExpertGemm PROPERTIES
  ENVIRONMENT "TEMBRISOL_GEMMA_EXPERT_GEMM=1;TEMBRISOL_TEST_FOLDER=gemma")
add_test(NAME Gemma4Runtime.RowsProfile COMMAND test_gemma --gtest_filter=Gemma4Runtime.RowsProfileReportsEachChunk)
set_tests_properties(Gemma4Runtime.RowsProfile PROPERTIES
  ENVIRONMENT "TEMBRISOL_KERNEL_PROFILE=1;TEMBRISOL_TEST_FOLDER=gemma")

add_executable(test_gemma_long ${CMAKE_CURRENT_LIST_DIR}/gemma4_long_cases.cpp)
target_compile_options(test_gemma_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_gemma_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_gemma_long tembrisol)
gtest_discover_tests(test_gemma_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 1800 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=gemma")
