# The corpus scanner is a build tool; its analysis is tested here directly.
target_sources(test_kernels PRIVATE ${PROJECT_SOURCE_DIR}/native/codegen/corpus_scan.cpp)
target_include_directories(test_kernels PRIVATE ${PROJECT_SOURCE_DIR}/native/codegen)
# Test kernels beside the corpus read weight bytes as words, as corpus units do.
target_compile_options(test_kernels PRIVATE -fno-strict-aliasing)
# Tests that include corpus headers see their #pragma unroll, which only the
# GPU compiler reads.
target_compile_options(test_kernels PRIVATE -Wno-unknown-pragmas)
