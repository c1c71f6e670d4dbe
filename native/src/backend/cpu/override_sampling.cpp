// Native CPU forms of the sampler's block top-k: each block of 1,024
// candidates keeps its top_k in the order the corpus's stable descending
// sort of the keys gives (equal keys, which only the empty entries share,
// keep their position order). The emulated kernels sort every block on one
// fiber after 256 fiber switches; here a block is a partial sort, and the
// blocks share the worker pool.
#include <algorithm>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/logit_order.h"

namespace tembrisol::v2 {
namespace {

constexpr int kBlockItems = 1024;

struct Keyed {
  std::uint64_t key;
  std::int32_t position;  // within the block
  std::int32_t token;
};

// Block b of either kernel: token_of(position) and value_of(position) read
// the candidate at a position below `count`.
template <typename Token, typename Value>
void block_topk(std::int64_t b, int count, int top_k, Token token_of, Value value_of, int* output_indices,
                float* output_values) {
  Keyed items[kBlockItems];
  for (int i = 0; i < kBlockItems; ++i) {
    const std::int64_t position = b * kBlockItems + i;
    const bool real = position < count;
    const std::int32_t token = real ? token_of(position) : -1;
    items[i] = {real ? sampling_sort_key(value_of(position), token) : 0u, i, token};
  }
  const int kept = std::min(top_k, kBlockItems);
  // (key, position) pairs are unique, so any selection gives the one order.
  const auto before = [](const Keyed& a, const Keyed& c) {
    return a.key != c.key ? a.key > c.key : a.position < c.position;
  };
  if (kept < kBlockItems) std::nth_element(items, items + kept, items + kBlockItems, before);
  std::sort(items, items + kept, before);
  for (int rank = 0; rank < kept; ++rank) {
    const std::int64_t at = b * top_k + rank;
    output_indices[at] = items[rank].token;
    output_values[at] = sampling_key_value(items[rank].key);
  }
}

template <typename Token, typename Value>
void run_blocks(const LaunchGeometry* geometry, int count, int top_k, Token token_of, Value value_of,
                int* output_indices, float* output_values) {
  if (top_k < 1) return;
  const std::int64_t blocks = geometry->grid_x;
  for_each_chunk(blocks, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      block_topk(b, count, top_k, token_of, value_of, output_indices, output_values);
    }
  }, worth_the_pool(blocks * kBlockItems));
}

}  // namespace

void native_sampling_block_topk_logits(const LaunchGeometry* geometry, void** args) {
  const auto* logits = launch_arg<const float*>(args, 0);
  auto* output_indices = launch_arg<int*>(args, 1);
  auto* output_values = launch_arg<float*>(args, 2);
  const int count = launch_arg<int>(args, 3);
  const int top_k = launch_arg<int>(args, 4);
  run_blocks(geometry, count, top_k, [](std::int64_t p) { return static_cast<std::int32_t>(p); },
             [&](std::int64_t p) { return logits[p]; }, output_indices, output_values);
}

void native_sampling_block_topk_pairs(const LaunchGeometry* geometry, void** args) {
  const auto* input_indices = launch_arg<const int*>(args, 0);
  const auto* input_values = launch_arg<const float*>(args, 1);
  auto* output_indices = launch_arg<int*>(args, 2);
  auto* output_values = launch_arg<float*>(args, 3);
  const int count = launch_arg<int>(args, 4);
  const int top_k = launch_arg<int>(args, 5);
  run_blocks(geometry, count, top_k, [&](std::int64_t p) { return input_indices[p]; },
             [&](std::int64_t p) { return input_values[p]; }, output_indices, output_values);
}

}  // namespace tembrisol::v2
