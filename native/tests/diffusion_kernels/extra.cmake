# The tensor-core tests compile corpus headers beside an emulation of the warp
# matrix steps: their unroll pragmas and unused device helpers come along,
# and kernels read bf16 words as wider words.
target_compile_options(test_diffusion_kernels PRIVATE -Wno-unknown-pragmas -Wno-unused-function -fno-strict-aliasing)
