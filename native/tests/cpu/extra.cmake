# Settings read once per process get their own runs of the test program.
add_test(NAME CpuWorkerPoolSingle.WithOneThread COMMAND test_cpu --gtest_filter=CpuWorkerPoolSingle.*)
set_tests_properties(CpuWorkerPoolSingle.WithOneThread PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_THREADS=1")
add_test(NAME CpuMemoryPoison.WithPoison COMMAND test_cpu --gtest_filter=CpuMemoryPoison.*)
set_tests_properties(CpuMemoryPoison.WithPoison PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_POISON=1")
add_test(NAME CpuProfileOn.WithProfile COMMAND test_cpu --gtest_filter=CpuProfileOn.*)
set_tests_properties(CpuProfileOn.WithProfile PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_PROFILE=1")

# The CPU prelude refuses what it does not define with its GPU meaning.
get_target_property(prelude_includes tembrisol_core INCLUDE_DIRECTORIES)
set(prelude_include_flags "")
foreach(dir IN LISTS prelude_includes)
  list(APPEND prelude_include_flags -I${dir})
endforeach()
foreach(case CONTROL BARE_SHARED UNKNOWN_INTRINSIC SHUFFLE_DOWN_DOUBLE ABS_DOUBLE OTHER_SORT_SHAPE IMPLICIT_HALF)
  add_test(NAME CpuPrelude.Case_${case}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DCASE_${case} ${prelude_include_flags}
            ${CMAKE_CURRENT_LIST_DIR}/prelude_cases/prelude_case.cpp)
  if(NOT case STREQUAL "CONTROL")
    set_tests_properties(CpuPrelude.Case_${case} PROPERTIES WILL_FAIL TRUE)
  endif()
endforeach()
add_test(NAME BlockExecutorSharedZero.Off COMMAND test_cpu --gtest_filter=BlockExecutorSharedZero.*)
set_tests_properties(BlockExecutorSharedZero.Off PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_SHARED_ZERO=0")
