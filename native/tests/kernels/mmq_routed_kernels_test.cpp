// Routed MMQ kernels as emulated corpus entries: each route's output row
// equals the unrouted MMQ kernel of its expert on its token bit for bit,
// padding rows are 0.0, slot-major activations (top_k 0) give the same rows,
// windows of the table and grids larger than the table, and the blocking
// parameters through a test instance on 32-value blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "mmq_test_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/qwen/q8_tiled_skeletons.cuh"
#include "kernels/mmq/mmq_core.cuh"
#include "kernels/mmq/mmq_skeletons.cuh"

// Q8_0 blocked per 34-byte block of one group (shifts 5, 0): rows need only
// be whole 32-value blocks.
TEMBRISOL_Q8_MMQ_ROUTED(test_q80_q8_mmq_routed, q80_q8_decode, 34, 5, 0)

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

struct RoutedFormat {
  GgmlType type;
  const char* routed;
  const char* plain;
  unsigned threads;
  int tile_rows;
};
const RoutedFormat kFormats[] = {
    {GgmlType::Q3_K, "q3k_q8_mmq_routed", "q3k_q8_mmq", 256, 128},
    {GgmlType::Q6_K, "q6k_q8_mmq_routed", "q6k_q8_mmq", 256, 128},
    {GgmlType::Q2_K, "q2k_q8_mmq_routed", "q2k_q8_mmq", 512, 64},
    {GgmlType::Q4_K, "q4k_q8_mmq_routed", "q4k_q8_mmq", 512, 64},
    {GgmlType::Q5_K, "q5k_q8_mmq_routed", "q5k_q8_mmq", 512, 64},
};

// Expert assignments (route = token x top_k + rank): a skewed table where
// expert 1 takes 40 routes (two blocks, the second with 24 padding slots)
// and experts 0 and 2 take 20 each; top_k 8 with every rank its own expert
// (route 19 reads token 2); one expert with one rank (20 routes, 12 padding).
struct Routing {
  const char* what;
  int tokens, top_k, experts;
  std::vector<int> expert_of_route;
};
std::vector<Routing> routings() {
  std::vector<Routing> out;
  Routing skewed{"skewed top_k 2", 40, 2, 3, {}};
  for (int t = 0; t < 40; ++t) {
    skewed.expert_of_route.push_back(1);
    skewed.expert_of_route.push_back(t < 20 ? 0 : 2);
  }
  out.push_back(skewed);
  Routing wide{"top_k 8", 3, 8, 8, {}};
  for (int t = 0; t < 3; ++t) {
    for (int k = 0; k < 8; ++k) wide.expert_of_route.push_back(k);
  }
  out.push_back(wide);
  Routing single{"one expert", 20, 1, 1, std::vector<int>(20, 0)};
  out.push_back(single);
  return out;
}

TEST(MmqRoutedKernels, RoutesEqualTheUnroutedKernelAndPaddingIsZero) {
  // 72 rows: one partial row tile, or a full and a partial one.
  const int n = 256, outputs = 72;
  for (const Routing& routing : routings()) {
    const RouteTable table = align_routes(routing.expert_of_route, routing.experts);
    const Q8Rows q(random_vector(static_cast<std::size_t>(routing.tokens) * n, 61, 1.5f), n, routing.tokens);
    for (const RoutedFormat& f : kFormats) {
      // Every format decodes through the skewed table; the route handling of
      // the other tables is shared by the formats of each skeleton.
      if (routing.experts != 3 && f.type != GgmlType::Q6_K && f.type != GgmlType::Q4_K) continue;
      const std::string what = std::string(f.routed) + " " + routing.what;
      std::vector<Bytes> matrices;
      std::vector<std::uint64_t> pointers;
      std::vector<std::vector<float>> unrouted;
      for (int e = 0; e < routing.experts; ++e) {
        matrices.push_back(random_matrix(f.type, static_cast<std::int64_t>(outputs) * n, 62 + e));
        pointers.push_back(reinterpret_cast<std::uint64_t>(matrices.back().get()));
        unrouted.push_back(run_mmq(corpus_mmq(f.plain), matrices.back().get(), q, 0, routing.tokens, outputs));
      }
      RoutedLaunch k{nullptr, f.threads, f.tile_rows, n, outputs, routing.top_k};
      std::uint64_t fibers = 0;
      ASSERT_TRUE(tv::find_emulated_kernel(f.routed, &k.entry, &fibers)) << f.routed;
      EXPECT_EQ(fibers, 1u);
      // One grid row more than the table: it writes nothing.
      const std::vector<float> got = run_routed(k, pointers, table, q, 0, table.blocks, 1);
      for (int slot = 0; slot < 32 * table.blocks; ++slot) {
        const int route = table.sorted_routes[slot];
        const float* row = got.data() + static_cast<std::size_t>(slot) * outputs;
        for (int r = 0; r < outputs; ++r) {
          if (route < 0) {
            ASSERT_EQ(row[r], 0.0f) << what << " padding slot " << slot;
          } else {
            const int token = route / routing.top_k;
            const int expert = table.block_experts[slot / 32];
            ASSERT_EQ(row[r], unrouted[expert][static_cast<std::size_t>(token) * outputs + r])
                << what << " slot " << slot << " route " << route << " row " << r;
          }
        }
      }
      for (std::size_t i = static_cast<std::size_t>(32) * table.blocks * outputs; i < got.size(); ++i) {
        ASSERT_EQ(got[i], 123.0f) << what << " past the table";
      }
    }
  }
}

// top_k 0: slot s reads activation row s (the down projection's form). Slot
// rows copied from the token rows give the token-major results; padding
// slots' rows hold other values and are never read.
TEST(MmqRoutedKernels, SlotMajorActivationsAndWindows) {
  const int n = 256, outputs = 72;
  const Routing routing = routings()[0];
  const RouteTable table = align_routes(routing.expert_of_route, routing.experts);
  const std::vector<float> x = random_vector(static_cast<std::size_t>(routing.tokens) * n, 71);
  const Q8Rows tokens(x, n, routing.tokens);
  std::vector<float> slot_x = random_vector(static_cast<std::size_t>(32) * table.blocks * n, 72, 3.0f);
  for (int slot = 0; slot < 32 * table.blocks; ++slot) {
    const int route = table.sorted_routes[slot];
    if (route < 0) continue;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(route / routing.top_k) * n, n,
                slot_x.begin() + static_cast<std::ptrdiff_t>(slot) * n);
  }
  const Q8Rows slots(slot_x, n, 32 * table.blocks);
  for (const RoutedFormat& f : {kFormats[1], kFormats[3]}) {
    std::vector<Bytes> matrices;
    std::vector<std::uint64_t> pointers;
    for (int e = 0; e < routing.experts; ++e) {
      matrices.push_back(random_matrix(f.type, static_cast<std::int64_t>(outputs) * n, 73 + e));
      pointers.push_back(reinterpret_cast<std::uint64_t>(matrices.back().get()));
    }
    RoutedLaunch k{tv::find_emulated_kernel(f.routed), f.threads, f.tile_rows, n, outputs, routing.top_k};
    const std::vector<float> token_major = run_routed(k, pointers, table, tokens, 0, table.blocks);
    k.top_k = 0;
    const std::vector<float> slot_major = run_routed(k, pointers, table, slots, 0, table.blocks);
    const std::size_t table_values = static_cast<std::size_t>(32) * table.blocks * outputs;
    EXPECT_TRUE(std::equal(token_major.begin(), token_major.begin() + table_values, slot_major.begin())) << f.routed;
    // A window of route blocks 1 and 2: its rows count from the window's
    // first slot (slot-major activations advanced with it).
    const Q8Rows window_slots(std::vector<float>(slot_x.begin() + 32 * n, slot_x.begin() + 96 * n), n, 64);
    const std::vector<float> window = run_routed(k, pointers, table, window_slots, 1, 2);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + 64 * outputs, slot_major.begin() + 32 * outputs))
        << f.routed;
    EXPECT_EQ(window[64 * outputs], 123.0f) << f.routed;
  }
}

// Blocking (5, 0): 640-value rows of twenty 32-value Q8_0 blocks, five K
// steps, against the double reference; 64 values: two groups in one step
// whose other two groups stage zeros. (Q8_0 rows of an even block count keep
// the 4-byte alignment its decoder reads with.)
TEST(MmqRoutedKernels, BlockShiftsServeRowsOfSmallBlocks) {
  const int outputs = 20, tokens = 6;
  for (int n : {640, 64}) {
    Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 81), n, tokens);
    poison_scale_padding(q);
    const Bytes m = random_matrix(GgmlType::Q8_0, static_cast<std::int64_t>(outputs) * n, 82);
    const std::vector<float> w = host_decode(GgmlType::Q8_0, m, static_cast<std::int64_t>(outputs) * n);
    const std::vector<std::uint64_t> pointers = {reinterpret_cast<std::uint64_t>(m.get())};
    const RouteTable table = align_routes(std::vector<int>(tokens, 0), 1);
    const RoutedLaunch k{&tv::kernel_entry<&corpus::test_q80_q8_mmq_routed>, 256, 128, n, outputs, 1};
    const std::vector<float> got = run_routed(k, pointers, table, q, 0, table.blocks);
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_row(w, r, n, q, t, n);
        ASSERT_NEAR(got[t * outputs + r], ref.value, 1e-5 * ref.magnitude + 1e-7) << "n " << n << " token " << t;
      }
    }
    for (int slot = tokens; slot < 32; ++slot) ASSERT_EQ(got[slot * outputs], 0.0f);
  }
}

}  // namespace
