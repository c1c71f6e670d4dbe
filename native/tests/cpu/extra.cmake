# Settings read once per process get their own runs of the test program.
add_test(NAME CpuWorkerPoolSingle.WithOneThread COMMAND test_cpu --gtest_filter=CpuWorkerPoolSingle.*)
set_tests_properties(CpuWorkerPoolSingle.WithOneThread PROPERTIES ENVIRONMENT "TEMBRISOL_CPU_THREADS=1")
