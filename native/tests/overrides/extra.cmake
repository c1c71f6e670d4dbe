# Tests of weight matrices reuse the kernel tests' block builders.
target_compile_options(test_overrides PRIVATE -fno-strict-aliasing)
# The SIMD level is read once per process: run every override test again
# capped at each level below the machine's own.
foreach(cap scalar avx2 avxvnni)
  add_test(NAME OverrideLevel.${cap} COMMAND test_overrides)
  set_tests_properties(OverrideLevel.${cap} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_BACKEND=${cap}")
endforeach()
# The switches back to the emulated kernels, each read once per process.
function(override_switch_test label)
  add_test(NAME OverrideSwitch.${label} COMMAND test_overrides --gtest_filter=OverrideRegistry.*)
  set_tests_properties(OverrideSwitch.${label} PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_PROFILE=1;${ARGN}")
endfunction()
override_switch_test(native)
override_switch_test(forced TEMBRISOL_CPU_FORCE_EMULATION=1)
override_switch_test(listed TEMBRISOL_CPU_EMULATE=rms_norm,route_topk)
# A blank after the comma belongs to the item: route_topk stays native.
override_switch_test(listed_blank "TEMBRISOL_CPU_EMULATE=rms_norm, route_topk")
