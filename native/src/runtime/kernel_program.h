// The kernel program text a runtime compiles, the MMQ tile shape it fixes
// for the process, and the one compile call every runtime makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tembrisol::v2 {

struct MmqShape {
  int row_warps = 2;
  int row_fragments = 4;
  int token_warps = 4;
  int token_fragments = 4;
  int min_blocks = 1;
};

// Static shared memory a block gets without opting in; the two-scale MMQ
// kernels stage 176 bytes per tile row and 160 per tile token in it.
inline constexpr int64_t kMmqStaticSharedBytes = 49152;

// A TEMBRISOL_MMQ_SHAPE text ("rw,rf,tw,tf" and optionally the minimum
// resident blocks, default 1) as a shape the program text compiles: four
// positive values, at most 32 warps, a positive minimum, and the two-scale
// kernels' tiles within kMmqStaticSharedBytes; none otherwise.
std::optional<MmqShape> parse_mmq_shape(const char* text);

// The wide shape on a GPU unless TEMBRISOL_MMQ_WIDE starts with "0" (read
// once); never on the CPU backend.
bool qwen_mmq_wide();

// The wide shape (4, 2, 4, 4, 1, or TEMBRISOL_MMQ_SHAPE read once; a text
// parse_mmq_shape refuses is ignored with a notice) when wide, else the
// corpus defaults (2, 4, 4, 4, 1).
MmqShape qwen_mmq_shape();

// The MMQ shape #define lines when wide, else "". Every program a runtime
// compiles starts with them: on a GPU each compile re-binds the kernels of
// its module by name for the whole process, so a program compiled without
// them would hand a Qwen runtime MMQ kernels of another tile shape than its
// launches assume.
std::string mmq_shape_defines();

// mmq_shape_defines(), then the qwen, architecture and diffusion corpus
// texts.
std::string kernel_program_source();

// Compiles a kernel program text through tembrisol_gpu_compile, with the
// include folders under $CUDA_HOME when set; a failure throws
// std::runtime_error("<failure>: <compile log>").
void compile_program_text(const std::string& program, int device, const std::string& failure);

}  // namespace tembrisol::v2
