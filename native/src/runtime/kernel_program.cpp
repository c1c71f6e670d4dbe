/*
 * Fixes the MMQ tile shape once per process from the environment, renders it as #define lines
 * ahead of the kernel corpus texts, and compiles the assembled program. wide_shape and
 * qwen_mmq_wide cache their environment reads in function statics, so later changes to the
 * variables have no effect. mmq_shape_defines and qwen_mmq_shape both go through qwen_mmq_wide, so
 * the compiled defines and the shape the launches read always agree.
 */
#include "runtime/kernel_program.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "kernels/corpus_text.h"
#include "platform/environment.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

MmqShape wide_shape() {
  // Initialised once under the language's static-local rules. A text that does not parse falls
  // back to the default wide shape after a single notice.
  static const MmqShape shape = [] {
    const MmqShape wide{4, 2, 4, 4, 1};
    const char* text = env_value("TEMBRISOL_MMQ_SHAPE");
    if (text == nullptr) return wide;
    if (const std::optional<MmqShape> s = parse_mmq_shape(text)) return *s;
    std::fprintf(stderr, "[tembrisol] TEMBRISOL_MMQ_SHAPE=%s ignored (want rw,rf,tw,tf)\n", text);
    return wide;
  }();
  return shape;
}

}  // namespace

std::optional<MmqShape> parse_mmq_shape(const char* text) {
  // min_blocks keeps its default of 1 when the text gives only four values; sscanf must fill at
  // least four.
  int v[5] = {0, 0, 0, 0, 1};
  if (text == nullptr || std::sscanf(text, "%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4]) < 4) {
    return std::nullopt;
  }
  for (int value : v) {
    if (value <= 0) return std::nullopt;
  }
  // In 64 bits: a large value must not wrap into an accepted product.
  const int64_t rows = int64_t{v[0]} * v[1] * 16;
  const int64_t tokens = int64_t{v[2]} * v[3] * 8;
  // Example: 4,2,4,4 gives rows 4*2*16 = 128 and tokens 4*4*8 = 128, so 176*128 + 160*128 = 43008,
  // which is under 49152; the warps are 4*4 = 16.
  if (int64_t{v[0]} * v[2] > 32 || 176 * rows + 160 * tokens > kMmqStaticSharedBytes) return std::nullopt;
  return MmqShape{v[0], v[1], v[2], v[3], v[4]};
}

bool qwen_mmq_wide() {
  // Only the first character is tested, so any value that does not start with '0' keeps the wide
  // shape on.
  static const bool wide = !env_starts_with("TEMBRISOL_MMQ_WIDE", '0');
  return wide && !backend_is_cpu();
}

MmqShape qwen_mmq_shape() { return qwen_mmq_wide() ? wide_shape() : MmqShape{}; }

std::string mmq_shape_defines() {
  if (!qwen_mmq_wide()) return "";
  const MmqShape s = qwen_mmq_shape();
  char prefix[256];
  std::snprintf(prefix, sizeof prefix,
                "#define TEMBRISOL_MMQ_ROW_WARPS %d\n#define TEMBRISOL_MMQ_ROW_FRAGS %d\n"
                "#define TEMBRISOL_MMQ_TOKEN_WARPS %d\n#define TEMBRISOL_MMQ_TOKEN_FRAGS %d\n"
                "#define TEMBRISOL_MMQ_MIN_BLOCKS %d\n",
                s.row_warps, s.row_fragments, s.token_warps, s.token_fragments, s.min_blocks);
  return prefix;
}

std::string kernel_program_source() {
  std::string text = mmq_shape_defines();
  text += qwen_cuda_source;
  text += architecture_cuda_source;
  text += diffusion_cuda_source;
  return text;
}

void compile_program_text(const std::string& program, int device, const std::string& failure) {
  constexpr int kCompileLogBytes = 16384;
  std::vector<std::string> options;
  if (const char* home = env_value("CUDA_HOME")) {
    options.push_back(std::string("-I") + home + "/include");
    options.push_back(std::string("-I") + home + "/include/cccl");
  }
  std::vector<const char*> pointers;
  for (const std::string& o : options) pointers.push_back(o.c_str());
  std::vector<char> log(kCompileLogBytes, '\0');
  // pointers borrows the strings held in options, so options must outlive the call.
  if (tembrisol_gpu_compile(program.c_str(), pointers.empty() ? nullptr : pointers.data(),
                            static_cast<int>(pointers.size()), device, log.data(), kCompileLogBytes) != 0) {
    // Terminates the last byte in case the compiler filled the whole log buffer, so the log reads
    // as a C string.
    log.back() = '\0';
    throw std::runtime_error(failure + ": " + log.data());
  }
}

}  // namespace tembrisol::v2
