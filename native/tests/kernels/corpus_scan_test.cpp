/*
 * Checks how the corpus scanner decides which kernels need fibers. The first test scans a
 * hand-written unit and compares each kernel's needs_fibers flag with expectations in which a
 * kernel counts as synchronising when it reaches a sync call through callees, template instances,
 * a cub typedef, member functions or lambdas. The second test reads the generated emulated-kernel
 * table through find_emulated_kernel and checks the flag each corpus kernel carries there. An
 * unbalanced unit must make the scanner throw.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "backend/cpu/cpu_launch.h"
#include "corpus_scan.h"

using tembrisol::codegen::scan_corpus_unit;

namespace {

// Collapses the scan result into a map from kernel name to needs_fibers; the map's ordering makes
// the comparison independent of scan order, and a duplicate name would keep only the last flag.
std::map<std::string, bool> flags(const std::string& text) {
  std::map<std::string, bool> out;
  for (const auto& kernel : scan_corpus_unit(text)) out[kernel.name] = kernel.needs_fibers;
  return out;
}

// Only plain is expected to stay false: it calls leaf and reads a table. calls_through reaches
// __shfl_down_sync through via_callee and warp_sum, templated reaches __syncthreads through
// staged<1>, sorts only names the cub typedef Sorter, member reaches __syncwarp through
// Tile::load, and lambda_sync syncs inside a lambda.
TEST(CorpusScan, NeedsFibersFollowsCallsAliasesAndRecords) {
  const std::string text = R"(
namespace tembrisol { }
static const int table[3] = {1, 2, 3};
__device__ __forceinline__ float leaf(float x) { return x * 2.0f; }
__device__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(0xffffffffu, v, o);
  return v;
}
__device__ float via_callee(float v) { return leaf(warp_sum(v)); }
template <int N> __device__ void staged(float* p) { if (N) __syncthreads(); p[0] = 1; }
typedef cub::BlockRadixSort<unsigned long long, 256, 4, int> Sorter;
struct Tile {
  float values[4];
  __device__ void load(const float* p) { values[0] = p[0]; __syncwarp(); }
};
extern "C" __global__ void plain(float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = leaf(out[i]) + table[0];
}
extern "C" __global__ void __launch_bounds__(256) calls_through(float* out) {
  out[threadIdx.x] = via_callee(out[threadIdx.x]);
}
extern "C" __global__ void templated(float* out) { staged<1>(out); }
extern "C" __global__ void sorts(float* out) { Sorter::TempStorage* s = 0; (void)s; }
extern "C" __global__ void member(const float* p) { Tile t; t.load(p); }
extern "C" __global__ void lambda_sync(float* out) {
  auto f = [&]() { __syncthreads(); };
  f();
}
)";
  const auto result = flags(text);
  const std::map<std::string, bool> expected = {
      {"plain", false},     {"calls_through", true}, {"templated", true},
      {"sorts", true},      {"member", true},        {"lambda_sync", true},
  };
  EXPECT_EQ(result, expected);
  // The unit is missing one closing brace, so the scanner must reject it by throwing
  // std::runtime_error rather than return a kernel list.
  EXPECT_THROW(scan_corpus_unit("__global__ void broken(int x) { if (x) { }"), std::runtime_error);
}

// Reads the table the CPU launcher consults rather than rescanning: each name must be found, with
// a non-null entry, and the flag that launch_emulated turns into its fibers argument.
TEST(CorpusScan, GeneratedTableFlagsTheCorpusKernels) {
  // Kernels that synchronise must run on fibers; elementwise ones must not pay for them.
  const std::map<std::string, std::uint64_t> expected = {
      {"quantize_q8_blocks", 1},         {"quantize_q8_blocks_rows", 1},
      {"rms_norm", 1},                   {"rms_norm_rows", 1},
      {"sampling_block_topk_logits", 1}, {"sampling_block_topk_pairs", 1},
      {"silu_mul", 0},                   {"silu_mul_batched", 0},
      {"scaled_add", 0},
      {"route_topk", 1},                 {"route_topk_rows", 1},
      {"route_topk_sigmoid_bias", 1},    {"route_topk_sigmoid_bias_rows", 1},
      {"qwen_q4k_embedding", 0},         {"qwen_q4k_embedding_rows", 0},
      {"qwen_attention_query", 1},       {"qwen_attention_key_mrope_rows", 1},
      {"qwen_attention_gate", 0},
      {"qwen_f32_matvec", 1},            {"qwen_q8_lm_head_argmax_rows", 1},
      {"qwen_shared_scale_rows", 1},     {"qwen_argmax", 0},
      {"qwen_gather_rows", 0},           {"qwen_slot_accumulate_rows", 0},
  };
  for (const auto& [name, fibers] : expected) {
    tembrisol::v2::KernelEntryFn entry = nullptr;
    // Starts at 9, a value neither expected flag has, so a lookup that leaves the flag unwritten
    // fails the comparison instead of passing by chance.
    std::uint64_t flag = 9;
    ASSERT_TRUE(tembrisol::v2::find_emulated_kernel(name.c_str(), &entry, &flag)) << name;
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(flag, fibers) << name;
  }
}

}  // namespace
