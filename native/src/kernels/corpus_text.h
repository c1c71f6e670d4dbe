// The kernel corpus as program text for NVRTC, embedded by the build from the
// files under native/src/kernels (two blank lines, then the files in order).
#pragma once

namespace tembrisol::v2 {

extern const char qwen_cuda_source[];
extern const char architecture_cuda_source[];
extern const char diffusion_cuda_source[];
extern const char ds4_cuda_source[];

}  // namespace tembrisol::v2
