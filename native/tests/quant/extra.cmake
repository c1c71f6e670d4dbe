# The feature word and TEMBRISOL_IQ_AVX512 are read once per process: run the
# feature and row-kernel tests again in processes with each cap, so that every
# kernel family this CPU has is compared with the scalar references.
foreach(cap scalar avx2 avx512 AVX2)
  add_test(NAME QuantCap.${cap}
    COMMAND test_quant --gtest_filter=CpuFeatures.*:RowDispatch*:RowKernels.*)
  set_tests_properties(QuantCap.${cap} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap}")
endforeach()
add_test(NAME QuantCap.iq_avx512_off
  COMMAND test_quant --gtest_filter=RowDispatch*:RowKernels.*)
set_tests_properties(QuantCap.iq_avx512_off PROPERTIES ENVIRONMENT "TEMBRISOL_IQ_AVX512=0")
foreach(block 64 100)
  add_test(NAME QuantQ8MatvecBlock.${block}
    COMMAND test_quant --gtest_filter=WeightTypeKernels.Q8MatvecBlockSize)
  set_tests_properties(QuantQ8MatvecBlock.${block} PROPERTIES ENVIRONMENT "TEMBRISOL_Q8_MATVEC_BLOCK=${block}")
endforeach()

# The K-quant scale search is chosen once at load: check the scalar switch in
# a process of its own.
add_test(NAME QuantKquantSearch.scalar
  COMMAND test_quant --gtest_filter=KquantScaleSearch.FollowsTheBackendSwitch)
set_tests_properties(QuantKquantSearch.scalar PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=scalar")

# OMP_NUM_THREADS lifts the physical-core cap of the planar Q4 MoE team.
add_test(NAME QuantQ4.omp_num_threads COMMAND test_quant --gtest_filter=PlanarQ4.*)
set_tests_properties(QuantQ4.omp_num_threads PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=3")

# The planar Q4 exports run the kernel fixed at load: check them on each one.
foreach(cap scalar avx2)
  add_test(NAME QuantQ4Cap.${cap} COMMAND test_quant --gtest_filter=PlanarQ4.*)
  set_tests_properties(QuantQ4Cap.${cap} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap}")
endforeach()
