# Test kernels beside the corpus: the corpus's unroll pragmas and unused
# device helpers come with its headers; kernels read cache bytes as words.
target_compile_options(test_attention PRIVATE -Wno-unknown-pragmas -Wno-unused-function -fno-strict-aliasing)
