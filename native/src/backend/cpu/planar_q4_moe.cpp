// Mixture-of-experts feed-forward over PlanarQ4 experts: one token (tiled or
// per-thread), or many (token, expert) pairs at once, on teams of the worker
// pool (one job per phase). Scratch that the whole team shares belongs to the
// calling thread and is handed to the team by pointer; only the grouped
// call's two row buffers are each worker's own.
#include "backend/cpu/planar_q4_moe.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"

namespace tembrisol::v2 {
namespace {

// This is the number of output rows per work item in the tiled strategy. A tile's first row is a
// multiple of 64, and the column count is a multiple of 32, so the slice's first value always
// lands on a block boundary.
constexpr int64_t kTileRows = 64;

// These buffers are resized on each call but never shrunk, so repeated calls of one shape allocate
// nothing. The team reaches them through pointers captured by the phase lambdas.
struct MoeScratch {
  std::vector<float> gate_up, activated, down;             // one-token tiled strategy
  std::vector<float> pair_results;                         // grouped
  std::vector<int32_t> token_offsets, pair_order, cursor;  // grouped
};

// Thread-local, kept between calls, released at thread exit.
MoeScratch& calling_thread_scratch() {
  static thread_local MoeScratch scratch;
  return scratch;
}

// Each team thread's own rows of the grouped call.
struct WorkerRows {
  std::vector<float> gate_up, activated, down;
};
// These are the per-thread rows for work items that run a whole expert. Each item resizes them;
// after a thread's first item of a given shape, the resize changes nothing.
WorkerRows& worker_rows() {
  static thread_local WorkerRows rows;
  return rows;
}

// Computes g * sigmoid(g) * u as g / (1 + exp(-g)) * u. For g = -100, exp(100) overflows to
// infinity and the quotient is a signed zero, not NaN.
inline float silu_times(float g, float u) { return g / (1.0f + std::exp(-g)) * u; }

// Rows [first, first + count) of a matrix with `columns` columns, a multiple
// of 32, so that the slice starts on a block boundary.
inline void matvec_rows(Q4MatvecFn kernel, PlanarQ4 m, int64_t first, int64_t count, int64_t columns,
                        const float* x, float* out) {
  // This is the block index of the slice's first value. With first = 64, columns = 4096 and 32
  // values per block, block = 8192, and both the packed codes and the scales advance by 8192
  // blocks.
  const int64_t block = first * columns / kPlanarQ4BlockValues;
  kernel(m.packed + kPlanarQ4BlockBytes * block, m.scales + block, x, out, static_cast<int32_t>(count),
         static_cast<int32_t>(columns));
}

// Whole-matrix kernel calls take the 2I gate/up rows as one 32-bit count.
inline bool gate_up_rows_fit(int64_t I) { return 2 * I <= INT32_MAX; }

// One expert's feed-forward of x into out (H values), through gate_up (2I)
// and activated (I).
inline void expert_forward(Q4MatvecFn kernel, PlanarQ4 gate_up_m, PlanarQ4 down_m, const float* x, int64_t H,
                           int64_t I, float* gate_up, float* activated, float* out) {
  kernel(gate_up_m.packed, gate_up_m.scales, x, gate_up, static_cast<int32_t>(2 * I), static_cast<int32_t>(H));
  for (int64_t j = 0; j < I; ++j) activated[j] = silu_times(gate_up[j], gate_up[I + j]);
  kernel(down_m.packed, down_m.scales, activated, out, static_cast<int32_t>(H), static_cast<int32_t>(I));
}

int32_t moe_tiled(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
                  const uint8_t* const* down_packed, const uint16_t* const* down_scales,
                  const float* routing_weights, const float* vector, float* output, int64_t E, int64_t H,
                  int64_t I) {
  const Q4MatvecFn kernel = q4_matvec_kernel();
  const int32_t T = q4_moe_worker_count();
  // G and D count the 64-row tiles per expert, rounding up. For example, I = 1008 gives 2I = 2016
  // and G = 32, with the last tile starting at row 1984 and holding 32 rows.
  const int64_t G = (2 * I + kTileRows - 1) / kTileRows;
  const int64_t D = (H + kTileRows - 1) / kTileRows;
  MoeScratch& s = calling_thread_scratch();
  s.gate_up.resize(static_cast<size_t>(E * 2 * I));
  s.activated.resize(static_cast<size_t>(E * I));
  s.down.resize(static_cast<size_t>(E * H));
  float* gate_up = s.gate_up.data();
  float* activated = s.activated.data();
  float* down = s.down.data();

  // There are four phases, each reading what the one before wrote: the gate/up tiles of every
  // expert, the SiLU products, the down tiles, and the weighted sum over experts.
  parallel_items(E * G, [&](int64_t i) {
    const int64_t e = i / G, t = i % G;
    const int64_t first = kTileRows * t;
    matvec_rows(kernel, {gate_up_packed[e], gate_up_scales[e]}, first, std::min(kTileRows, 2 * I - first), H, vector,
                gate_up + e * 2 * I + first);
  }, 1, T);
  parallel_items(E * I, [&](int64_t i) {
    const int64_t e = i / I, j = i % I;
    activated[i] = silu_times(gate_up[e * 2 * I + j], gate_up[e * 2 * I + I + j]);
  }, 0, T);
  parallel_items(E * D, [&](int64_t i) {
    const int64_t e = i / D, t = i % D;
    const int64_t first = kTileRows * t;
    matvec_rows(kernel, {down_packed[e], down_scales[e]}, first, std::min(kTileRows, H - first), I, activated + e * I,
                down + e * H + first);
  }, 1, T);
  // Each output value adds the experts in index order, so the result does not depend on how the
  // tiles were spread over threads.
  parallel_items(H, [&](int64_t i) {
    float sum = 0.0f;
    for (int64_t e = 0; e < E; ++e) sum += down[e * H + i] * routing_weights[e];
    output[i] = sum;
  }, 0, T);
  return 0;
}

int32_t moe_per_thread(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
                       const uint8_t* const* down_packed, const uint16_t* const* down_scales,
                       const float* routing_weights, const float* vector, float* output, int64_t E, int64_t H,
                       int64_t I) {
  const Q4MatvecFn kernel = q4_matvec_kernel();
  // The team has at most one member per expert and at least one member.
  const int32_t T = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(E, omp_team_limit())));
  // One accumulator row per participant of the pool, added in its order.
  const int64_t rows_of_acc = cpu_pool_size();
  std::vector<float> acc(static_cast<size_t>(rows_of_acc * H), 0.0f);
  float* acc_rows = acc.data();
  parallel_items(E, [&](int64_t e) {
    WorkerRows& rows = worker_rows();
    rows.gate_up.resize(static_cast<size_t>(2 * I));
    rows.activated.resize(static_cast<size_t>(I));
    rows.down.resize(static_cast<size_t>(H));
    expert_forward(kernel, {gate_up_packed[e], gate_up_scales[e]}, {down_packed[e], down_scales[e]}, vector, H, I,
                   rows.gate_up.data(), rows.activated.data(), rows.down.data());
    // Each participant adds into its own accumulator row, indexed by pool_worker_index(). Experts
    // that one thread runs are added into that row in the order the thread ran them.
    float* mine = acc_rows + static_cast<int64_t>(pool_worker_index()) * H;
    const float w = routing_weights[e];
    for (int64_t i = 0; i < H; ++i) mine[i] += w * rows.down[static_cast<size_t>(i)];
  }, 1, T);
  // Rows of participants that ran no expert stay zero. The rows are summed in participant order.
  for (int64_t i = 0; i < H; ++i) {
    float sum = 0.0f;
    for (int64_t t = 0; t < rows_of_acc; ++t) sum += acc_rows[t * H + i];
    output[i] = sum;
  }
  return 0;
}

}  // namespace

int32_t q4_moe_worker_count() { return capped_thread_count(); }

int32_t q4_moe(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
               const uint8_t* const* down_packed, const uint16_t* const* down_scales, const float* routing_weights,
               const float* vector, float* output, int32_t expert_count, int32_t hidden_size,
               int32_t intermediate_size) noexcept {
  // Returns 0 on success and -1 on a null pointer, a count below 1, a gate/up row count over the
  // int32 range, or an exception.
  if (gate_up_packed == nullptr || gate_up_scales == nullptr || down_packed == nullptr || down_scales == nullptr ||
      routing_weights == nullptr || vector == nullptr || output == nullptr)
    return -1;
  if (expert_count < 1 || hidden_size < 1 || intermediate_size < 1) return -1;
  // Any exception, such as a failed vector allocation, becomes -1, because the function is
  // noexcept.
  try {
    // Each kernel call on the tiled path takes at most 64 rows, so the 2I row-count check is
    // needed only on the whole-matrix path.
    if (hidden_size % kPlanarQ4BlockValues == 0 && intermediate_size % kPlanarQ4BlockValues == 0)
      return moe_tiled(gate_up_packed, gate_up_scales, down_packed, down_scales, routing_weights, vector, output,
                       expert_count, hidden_size, intermediate_size);
    if (!gate_up_rows_fit(intermediate_size)) return -1;
    return moe_per_thread(gate_up_packed, gate_up_scales, down_packed, down_scales, routing_weights, vector, output,
                          expert_count, hidden_size, intermediate_size);
  } catch (...) {
    return -1;
  }
}

int32_t q4_moe_grouped(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales,
                       const uint8_t* const* down_packed, const uint16_t* const* down_scales,
                       const int32_t* pair_experts, const int32_t* pair_tokens, const float* pair_weights,
                       const float* vectors, float* output, int32_t pair_count, int32_t token_count,
                       int32_t expert_count, int32_t hidden_size, int32_t intermediate_size) noexcept {
  if (gate_up_packed == nullptr || gate_up_scales == nullptr || down_packed == nullptr || down_scales == nullptr ||
      pair_experts == nullptr || pair_tokens == nullptr || pair_weights == nullptr || vectors == nullptr ||
      output == nullptr)
    return -1;
  if (pair_count < 1 || token_count < 1 || expert_count < 1 || hidden_size < 1 || intermediate_size < 1) return -1;
  if (!gate_up_rows_fit(intermediate_size)) return -1;
  const int64_t P = pair_count, N = token_count, H = hidden_size, I = intermediate_size;
  try {
    MoeScratch& s = calling_thread_scratch();
    s.pair_results.resize(static_cast<size_t>(P * H));
    s.token_offsets.assign(static_cast<size_t>(N + 1), 0);
    int32_t* offsets = s.token_offsets.data();
    // Every pair is checked before any expert runs, so a bad index returns -1 before any output is
    // written. offsets[t + 1] counts the pairs of token t.
    for (int64_t p = 0; p < P; ++p) {
      if (pair_tokens[p] < 0 || pair_tokens[p] >= token_count) return -1;
      if (pair_experts[p] < 0 || pair_experts[p] >= expert_count) return -1;
      ++offsets[pair_tokens[p] + 1];
    }
    // Prefix sums turn the counts into start positions. For pair_tokens {1, 0, 1} with N = 2, the
    // counts are {0, 1, 2} and the offsets become {0, 1, 3}.
    for (int64_t t = 0; t < N; ++t) offsets[t + 1] += offsets[t];
    // Stable counting sort: within a token, pairs keep their index order.
    s.pair_order.resize(static_cast<size_t>(P));
    s.cursor.assign(offsets, offsets + N);
    // Continuing the example, cursor starts at {0, 1}. Pair 0 goes to slot 1, pair 1 to slot 0 and
    // pair 2 to slot 2, giving order {1, 0, 2}.
    for (int64_t p = 0; p < P; ++p) s.pair_order[static_cast<size_t>(s.cursor[pair_tokens[p]]++)] = static_cast<int32_t>(p);

    const Q4MatvecFn kernel = q4_matvec_kernel();
    const int32_t* order = s.pair_order.data();
    float* results = s.pair_results.data();
    const int32_t T = q4_moe_worker_count();
    // Each pair writes its own H-value row of results, so the pairs can run in any order and on
    // any worker.
    parallel_items(P, [&](int64_t p) {
      WorkerRows& rows = worker_rows();
      rows.gate_up.resize(static_cast<size_t>(2 * I));
      rows.activated.resize(static_cast<size_t>(I));
      const int64_t e = pair_experts[p];
      expert_forward(kernel, {gate_up_packed[e], gate_up_scales[e]}, {down_packed[e], down_scales[e]},
                     vectors + pair_tokens[p] * H, H, I, rows.gate_up.data(), rows.activated.data(), results + p * H);
    }, 4, T);
    // Each token's output is zeroed, then receives its pairs' weighted rows in pair index order. A
    // token with no pairs gets zeros.
    parallel_items(N, [&](int64_t t) {
      float* out = output + t * H;
      std::fill(out, out + H, 0.0f);
      for (int64_t j = offsets[t]; j < offsets[t + 1]; ++j) {
        const int64_t p = order[j];
        const float w = pair_weights[p];
        const float* r = results + p * H;
        for (int64_t k = 0; k < H; ++k) out[k] += w * r[k];
      }
    }, 0, T);
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace tembrisol::v2
