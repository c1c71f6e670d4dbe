#include "runtime/experts/cpu_moe_token.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/override_q8_rows.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "quant/iq_q8k_vnni.h"
#include "quant/q8_activations.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/cpu_moe_token_internal.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr int32_t kMaxRoutes = 256;

struct TokenSwitches {
  char q8 = env_first_char("TEMBRISOL_Q8_ACTIVATIONS");
  char q4_tiles = env_first_char("TEMBRISOL_Q4_ROW_TILES");
  char iq1s_q8 = env_first_char("TEMBRISOL_IQ1S_Q8");
  char fused = env_first_char("TEMBRISOL_FUSED_MOE_GATE_UP");
  char iq_avx512 = env_first_char("TEMBRISOL_IQ_AVX512");
};
const TokenSwitches& token_switches() {
  static const TokenSwitches s;
  return s;
}

bool q8_path_type(GgmlType t) {
  return t == GgmlType::Q8_0 || t == GgmlType::Q5_K || t == GgmlType::Q6_K || t == GgmlType::IQ2_XS ||
         t == GgmlType::IQ3_XXS;
}

void require_supported(GgmlType t) {
  const WeightTypeKernels* row = weight_type_kernels(t);
  if (row == nullptr || row->supported == 0) {
    throw std::runtime_error("unsupported native CPU expert quantization: " + std::to_string(static_cast<int32_t>(t)));
  }
}

int debug_calls = 0;  // one decoding thread at a time

// Whether the decode's own Q8-activation row dots serve the type at a SIMD
// level (never their scalar level).
bool q8_rows_type(GgmlType t, uint32_t features) {
  return (features & kCpuAvx2) != 0 && q8_type_rows(static_cast<int>(t)) != nullptr;
}

// Rows of one item of the gate/up stage: a whole number of the activation's
// 32-value groups, so that an item quantizes its own part of the hidden row.
constexpr int32_t kGateUpRows = 32;
// Output rows of one down item (one expert's rows, a contiguous run).
constexpr int32_t kDownRows = 64;

// Asks for `bytes` from p into L2, a cache line at a time. An item's first
// rows and the next expert's rows would otherwise start as demand misses:
// the row dots prefetch only rows of their own run ahead of themselves.
inline void prefetch_l2(const uint8_t* p, int64_t bytes) {
  for (int64_t b = 0; b < bytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(p + b), _MM_HINT_T1);
}

// Bytes from `from` to `to` (rows of two experts lie in one mapping or
// arena, but not in one array).
inline int64_t distance(const uint8_t* from, const uint8_t* to) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from));
}

// One token's routes: each routed expert's slices and scale factors, its
// routing weights, input, hidden scratch (count x F) and output (H).
struct TokenRoutes {
  std::array<const uint8_t*, kMaxRoutes> gate{}, up{}, down{};
  std::array<float, kMaxRoutes> gate_scale{}, up_scale{};
  const float* weights = nullptr;
  int32_t count = 0;
  const float* input = nullptr;
  float* hidden = nullptr;
  float* out = nullptr;
};

// Checks a token's routed ids and looks up its experts' slices and scales.
void resolve_routes(NativeRuntime& rt, const RoutedExpertTensors& tensors, const int32_t* ids, int32_t count,
                    TokenRoutes& t) {
  if (count < 0 || count > kMaxRoutes) throw std::runtime_error("native CPU MoE routed count is unsupported");
  const uint32_t E = tensors.experts;
  t.count = count;
  for (int32_t j = 0; j < count; ++j) {
    const int32_t id = ids[j];
    if (id < 0 || static_cast<uint32_t>(id) >= E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<uint32_t>(id));
      throw std::runtime_error("native CPU MoE selected an invalid expert: rank " + std::to_string(j) + " of " +
                               std::to_string(count) + " is " + std::to_string(id) + " (0x" + hex + ")");
    }
    const uint32_t e = static_cast<uint32_t>(id);
    const size_t k = static_cast<size_t>(j);
    t.gate[k] = tensors.slice(kExpertGate, e);
    t.up[k] = tensors.slice(kExpertUp, e);
    t.down[k] = tensors.slice(kExpertDown, e);
    t.gate_scale[k] = expert_scale(rt, tensors.scale[kExpertGate], e);
    t.up_scale[k] = expert_scale(rt, tensors.scale[kExpertUp], e);
  }
}

// A distinct expert of a Q8Rows job and the routes (indices into the job's
// route list) that picked it.
struct JobExpert {
  const uint8_t* gate = nullptr;
  const uint8_t* up = nullptr;
  const uint8_t* down = nullptr;
  float gate_scale = 1.0f, up_scale = 1.0f;
  std::vector<int32_t> routes;
};

// One route of the job: its token and its rank there.
struct JobRoute {
  int32_t token = 0;
  int32_t rank = 0;
};

// Scratch of the Q8Rows path on the calling thread (the workers read it
// through the pointers a call takes).
struct Q8RowsScratch {
  std::vector<int8_t> input_codes, hidden_codes;       // per token x H; per route x F
  std::vector<uint16_t> input_scales, hidden_scales;
  std::vector<Q8Activation> gate_input, up_input;      // per token
  std::vector<Q8Activation> hidden;                    // per route
  std::vector<float> dots;                             // each route's down dots, route-major
  std::vector<JobRoute> routes;
  std::vector<int32_t> first_route;                    // per token
  std::vector<JobExpert> experts;
  // Gate/up items finished per expert; experts finished per block of
  // output rows.
  std::unique_ptr<std::atomic<int32_t>[]> pieces_done, experts_done;
  int32_t piece_counters = 0, block_counters = 0;
};

// The routed experts of one or more tokens on the decode's row dots over Q8
// activations: each input quantized once, then one pool job over the
// distinct experts the tokens picked, so an expert several tokens share is
// read once for all of them. Its first items are (expert, 32 gate/up rows),
// each writing the hidden values of every route of that expert and their
// 8-bit codes; then come (expert, 64 down rows) items, each waiting only for
// its own expert's gate/up items. The pool hands items out in index order,
// so every item waited for has been taken by a running thread; in practice
// the gate/up items of an expert finished long before its down items are
// reached, and no thread stops at a barrier between the stages. The item
// finishing the last expert of a block of output rows sums that block, for
// every token, over its experts in routed order. Each route's dots are the
// row dots of that token alone, so each token's output is the one it gets
// by itself. Weight rows are read once, front to back within an item.
void run_q8_rows(NativeRuntime& rt, const RoutedExpertTensors& x, const TokenRoutes* tokens, int32_t token_count) {
  const int32_t H = x.hidden, F = x.width;
  const TypeRows& tg = *q8_type_rows(static_cast<int>(x.type[kExpertGate]));
  const TypeRows& tu = *q8_type_rows(static_cast<int>(x.type[kExpertUp]));
  const TypeRows& td = *q8_type_rows(static_cast<int>(x.type[kExpertDown]));
  thread_local Q8RowsScratch scratch;
  // Workers reach the caller's scratch through this reference (a thread_local
  // named inside the loops would be each worker's own).
  Q8RowsScratch& s = scratch;
  const size_t n = static_cast<size_t>(token_count);
  s.routes.clear();
  s.first_route.assign(n, 0);
  s.experts.clear();
  for (size_t t = 0; t < n; ++t) {
    const TokenRoutes& token = tokens[t];
    s.first_route[t] = static_cast<int32_t>(s.routes.size());
    if (token.count == 0) std::fill(token.out, token.out + H, 0.0f);
    for (int32_t j = 0; j < token.count; ++j) {
      const size_t k = static_cast<size_t>(j);
      const auto same = [&](const JobExpert& e) { return e.gate == token.gate[k]; };
      auto it = std::find_if(s.experts.begin(), s.experts.end(), same);
      if (it == s.experts.end()) {
        s.experts.push_back(JobExpert{token.gate[k], token.up[k], token.down[k], token.gate_scale[k],
                                      token.up_scale[k], {}});
        it = s.experts.end() - 1;
      }
      it->routes.push_back(static_cast<int32_t>(s.routes.size()));
      s.routes.push_back(JobRoute{static_cast<int32_t>(t), j});
    }
  }
  const int32_t experts = static_cast<int32_t>(s.experts.size());
  rt.counters.decode.routed_expert_reads += static_cast<uint64_t>(experts);
  if (experts == 0) return;
  const size_t routes = s.routes.size();

  s.input_codes.resize(n * static_cast<size_t>(H));
  s.input_scales.resize(n * static_cast<size_t>(H / 32));
  s.gate_input.resize(n);
  s.up_input.resize(n);
  const bool same_input = tg.sums == tu.sums && tg.halves == tu.halves && tg.code_offset == tu.code_offset;
  for (size_t t = 0; t < n; ++t) {
    int8_t* codes = s.input_codes.data() + t * static_cast<size_t>(H);
    uint16_t* scales = s.input_scales.data() + t * static_cast<size_t>(H / 32);
    quantize_q8_groups(tokens[t].input, H, codes, scales, 0, H / 32);
    s.gate_input[t] = read_activation_for(tg, codes, scales, H);
    if (!same_input) s.up_input[t] = read_activation_for(tu, codes, scales, H);
  }
  const std::vector<Q8Activation>& up_inputs = same_input ? s.gate_input : s.up_input;
  s.hidden_codes.resize(routes * static_cast<size_t>(F));
  s.hidden_scales.resize(routes * static_cast<size_t>(F / 32));
  if (s.hidden.size() < routes) s.hidden.resize(routes);
  for (size_t r = 0; r < routes; ++r) {
    size_activation_for(td, s.hidden[r], s.hidden_codes.data() + r * static_cast<size_t>(F), F);
  }
  s.dots.resize(routes * static_cast<size_t>(H));
  const int32_t blocks = (H + kDownRows - 1) / kDownRows;
  if (s.piece_counters < experts) {
    s.pieces_done.reset(new std::atomic<int32_t>[static_cast<size_t>(experts)]);
    s.piece_counters = experts;
  }
  if (s.block_counters < blocks) {
    s.experts_done.reset(new std::atomic<int32_t>[static_cast<size_t>(blocks)]);
    s.block_counters = blocks;
  }
  for (int32_t e = 0; e < experts; ++e) s.pieces_done[static_cast<size_t>(e)].store(0, std::memory_order_relaxed);
  for (int32_t b = 0; b < blocks; ++b) s.experts_done[static_cast<size_t>(b)].store(0, std::memory_order_relaxed);
  const int64_t gate_row_bytes = tg.bytes_per_256 * (H / 256), up_row_bytes = tu.bytes_per_256 * (H / 256);
  const int64_t down_row_bytes = td.bytes_per_256 * (F / 256);
  const int threads = expert_job_threads(rt);

  const int32_t pieces = F / kGateUpRows;
  const int64_t gate_up_items = static_cast<int64_t>(experts) * pieces;
  const auto gate_up_item = [&](int64_t item) {
    const JobExpert& e = s.experts[static_cast<size_t>(item / pieces)];
    const int32_t r0 = static_cast<int32_t>(item % pieces) * kGateUpRows;
    const int uses = static_cast<int>(e.routes.size());
    // The gate and up values of every route of this expert, 32 rows each.
    float g[kMaxBatchVectors][kGateUpRows], u[kMaxBatchVectors][kGateUpRows];
    const Q8Activation* gate_a[kMaxBatchVectors];
    const Q8Activation* up_a[kMaxBatchVectors];
    float* at[kMaxBatchVectors];
    const uint8_t* rows[kDotRows];
    // Rows a quarter of the piece apart (four regions streamed at once),
    // each asking for the row after its own.
    constexpr int32_t kQuarter = kGateUpRows / kDotRows;
    float dots[kMaxBatchVectors][kDotRows];
    for (int k = 0; k < kDotRows; ++k) {
      prefetch_l2(e.gate + (r0 + k * kQuarter) * gate_row_bytes, gate_row_bytes);
      prefetch_l2(e.up + (r0 + k * kQuarter) * up_row_bytes, up_row_bytes);
    }
    for (int first = 0; first < uses; first += kMaxBatchVectors) {
      const int count = std::min(kMaxBatchVectors, uses - first);
      for (int k = 0; k < count; ++k) {
        const size_t token = static_cast<size_t>(s.routes[static_cast<size_t>(e.routes[first + k])].token);
        gate_a[k] = &s.gate_input[token];
        up_a[k] = &up_inputs[token];
      }
      for (int k = 0; k < count; ++k) at[k] = dots[k];
      for (int32_t r = 0; r < kQuarter; ++r) {
        for (int k = 0; k < kDotRows; ++k) rows[k] = e.gate + (r0 + r + k * kQuarter) * gate_row_bytes;
        // The last gate rows ask for the up rows after the first ones (those
        // were asked for above), not for rows of another item.
        int64_t ahead = gate_row_bytes;
        if (r + 1 == kQuarter) {
          ahead = gate_row_bytes == up_row_bytes ? distance(rows[0], e.up + (r0 + 1) * up_row_bytes) : 0;
        }
        batch_rows_dot(tg, rows, kDotRows, ahead, gate_a, count, H, at);
        for (int v = 0; v < count; ++v) {
          for (int k = 0; k < kDotRows; ++k) g[v][r + k * kQuarter] = dots[v][k];
        }
      }
      for (int32_t r = 0; r < kQuarter; ++r) {
        for (int k = 0; k < kDotRows; ++k) rows[k] = e.up + (r0 + r + k * kQuarter) * up_row_bytes;
        batch_rows_dot(tu, rows, kDotRows, r + 1 == kQuarter ? 0 : up_row_bytes, up_a, count, H, at);
        for (int v = 0; v < count; ++v) {
          for (int k = 0; k < kDotRows; ++k) u[v][r + k * kQuarter] = dots[v][k];
        }
      }
      for (int k = 0; k < count; ++k) {
        const size_t route = static_cast<size_t>(e.routes[first + k]);
        const JobRoute& jr = s.routes[route];
        float* hidden = tokens[jr.token].hidden + static_cast<int64_t>(jr.rank) * F;
        for (int32_t r = 0; r < kGateUpRows; ++r) {
          hidden[r0 + r] = host_silu(e.gate_scale * g[k][r]) * (e.up_scale * u[k][r]);
        }
        int8_t* codes = s.hidden_codes.data() + route * static_cast<size_t>(F);
        uint16_t* scales = s.hidden_scales.data() + route * static_cast<size_t>(F / 32);
        const int64_t group = r0 / 32;
        quantize_q8_groups(hidden, F, codes, scales, group, group + kGateUpRows / 32);
        fill_activation_groups(td, s.hidden[route], scales, static_cast<int>(group),
                               static_cast<int>(group) + kGateUpRows / 32);
      }
    }
    s.pieces_done[static_cast<size_t>(item / pieces)].fetch_add(1, std::memory_order_release);
  };
  const auto down_item = [&](int64_t item) {
    const int32_t index = static_cast<int32_t>(item / blocks), block = static_cast<int32_t>(item % blocks);
    const JobExpert& e = s.experts[static_cast<size_t>(index)];
    const int32_t i0 = block * kDownRows, rows_here = std::min(kDownRows, H - i0);
    // Ask for the first rows while waiting (nearly never) for the expert's
    // hidden values.
    const int32_t quarter = (rows_here + kDotRows - 1) / kDotRows;
    for (int32_t i = 0; i < rows_here; i += quarter) prefetch_l2(e.down + (i0 + i) * down_row_bytes, down_row_bytes);
    std::atomic<int32_t>& ready = s.pieces_done[static_cast<size_t>(index)];
    // Polls with a pause, then yields: on a busy machine the item waited
    // for may be on a thread that lost its core.
    for (int polls = 0; ready.load(std::memory_order_acquire) < pieces; ++polls) {
      if (polls < 64) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
    const int uses = static_cast<int>(e.routes.size());
    const Q8Activation* a[kMaxBatchVectors];
    float* at[kMaxBatchVectors];
    const uint8_t* rows[kDotRows];
    // Rows a quarter of the block apart, as in the gate/up items.
    float dots[kMaxBatchVectors][kDotRows];
    for (int k = 0; k < kMaxBatchVectors; ++k) at[k] = dots[k];
    for (int first = 0; first < uses; first += kMaxBatchVectors) {
      const int count = std::min(kMaxBatchVectors, uses - first);
      for (int k = 0; k < count; ++k) a[k] = &s.hidden[static_cast<size_t>(e.routes[first + k])];
      for (int32_t r = 0; r < quarter; ++r) {
        int c = 0;
        for (int32_t i = r; i < rows_here && c < kDotRows; i += quarter) rows[c++] = e.down + (i0 + i) * down_row_bytes;
        batch_rows_dot(td, rows, c, r + 1 == quarter ? 0 : down_row_bytes, a, count, F, at);
        for (int v = 0; v < count; ++v) {
          float* d = s.dots.data() + static_cast<size_t>(e.routes[first + v]) * static_cast<size_t>(H) + i0 + r;
          for (int k = 0; k < c; ++k) d[k * quarter] = dots[v][k];
        }
      }
    }
    // The last expert to finish this block sums it, for every token, in
    // routed order.
    if (s.experts_done[static_cast<size_t>(block)].fetch_add(1, std::memory_order_acq_rel) + 1 < experts) return;
    for (size_t t = 0; t < n; ++t) {
      const TokenRoutes& token = tokens[t];
      const float* dots = s.dots.data() + static_cast<size_t>(s.first_route[t]) * static_cast<size_t>(H);
      for (int32_t r = 0; r < rows_here; ++r) {
        float sum = 0.0f;
        for (int32_t j = 0; j < token.count; ++j) sum += dots[static_cast<size_t>(j) * H + i0 + r] * token.weights[j];
        if (token.count > 0) token.out[i0 + r] = sum;
      }
    }
  };
  host_for(
      threads, gate_up_items + static_cast<int64_t>(experts) * blocks,
      [&](int64_t item) {
        if (item < gate_up_items) {
          gate_up_item(item);
        } else {
          down_item(item - gate_up_items);
        }
      },
      1);
}

}  // namespace

CpuMoeTokenPath choose_cpu_moe_token_path(const RoutedExpertTensors& x, uint32_t features, bool cpu_backend) {
  const TokenSwitches& s = token_switches();
  const GgmlType tg = x.type[kExpertGate], tu = x.type[kExpertUp], td = x.type[kExpertDown];
  const bool whole = x.hidden % 256 == 0 && x.width % 256 == 0;
  if (whole && q8_rows_type(tg, features) && q8_rows_type(tu, features) && q8_rows_type(td, features) &&
      (s.q8 == '1' || (cpu_backend && s.q8 != '0'))) {
    return CpuMoeTokenPath::Q8Rows;
  }
  const bool q8_types = q8_path_type(tg) && q8_path_type(tu) && q8_path_type(td);
  if ((features & kCpuAvx2) && whole && q8_types) {
    const bool iq_pair = (features & kCpuAvxVnni) && tg == GgmlType::IQ2_XS && tu == GgmlType::IQ2_XS &&
                         td == GgmlType::IQ3_XXS && s.q8 != '0';
    if (s.q8 == '1' || iq_pair || (cpu_backend && s.q8 != '0')) return CpuMoeTokenPath::Q8;
  }
  if ((features & (kCpuAvx2 | kCpuAvx512)) && whole && tg == GgmlType::Q4_K && tu == GgmlType::Q4_K &&
      td == GgmlType::Q4_K && s.q4_tiles != '0') {
    return CpuMoeTokenPath::Q4kTiles;
  }
  if ((features & kCpuAvx512Vnni) && (tg == GgmlType::IQ1_S || tg == GgmlType::IQ3_S) && tu == tg &&
      x.hidden % 256 == 0 && s.iq1s_q8 != '0' && s.q8 != '0') {
    return CpuMoeTokenPath::Iq1sQ8;
  }
  return CpuMoeTokenPath::Plain;
}

CpuMoeTokenPath cpu_moe_token_path(const NativeRuntime& rt, const LayerPlan& plan) {
  return choose_cpu_moe_token_path(routed_expert_tensors(rt, plan), tembrisol_cpu_features(), backend_is_cpu());
}

void fold_down_scales(const NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, float* weights,
                      int32_t count) {
  const int64_t scale = plan.role(LayerRole::ExpertDownScale);
  if (scale < 0) return;
  const int64_t experts = rt.model->config.expert_count;
  for (int32_t j = 0; j < count; ++j) {
    if (ids[j] >= 0 && ids[j] < experts) weights[j] *= expert_scale(rt, scale, static_cast<uint32_t>(ids[j]));
  }
}

void cpu_moe_token(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights, int32_t count,
                   const float* x, float* hidden, float* out) {
  if (count < 0 || count > kMaxRoutes) throw std::runtime_error("native CPU MoE routed count is unsupported");
  const RoutedExpertTensors tensors = routed_expert_tensors(rt, plan);
  run_cpu_moe_token(rt, tensors, ids, weights, count, x, hidden, out,
                    choose_cpu_moe_token_path(tensors, tembrisol_cpu_features(), backend_is_cpu()));
}

void cpu_moe_tokens(NativeRuntime& rt, const LayerPlan& plan, const CpuMoeToken* tokens, int32_t n) {
  const RoutedExpertTensors tensors = routed_expert_tensors(rt, plan);
  const CpuMoeTokenPath path = choose_cpu_moe_token_path(tensors, tembrisol_cpu_features(), backend_is_cpu());
  if (path != CpuMoeTokenPath::Q8Rows || n < 2) {
    for (int32_t i = 0; i < n; ++i) {
      const CpuMoeToken& t = tokens[i];
      run_cpu_moe_token(rt, tensors, t.ids, t.weights, t.count, t.x, t.hidden, t.out, path);
    }
    return;
  }
  for (GgmlType t : tensors.type) require_supported(t);
  std::vector<TokenRoutes> routes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const CpuMoeToken& t = tokens[i];
    TokenRoutes& r = routes[static_cast<size_t>(i)];
    resolve_routes(rt, tensors, t.ids, t.count, r);
    r.weights = t.weights;
    r.input = t.x;
    r.hidden = t.hidden;
    r.out = t.out;
  }
  run_q8_rows(rt, tensors, routes.data(), n);
}

void run_cpu_moe_token(NativeRuntime& rt, const RoutedExpertTensors& tensors, const int32_t* ids, const float* weights,
                       int32_t count, const float* x, float* hidden, float* out, CpuMoeTokenPath path) {
  if (count < 0 || count > kMaxRoutes) throw std::runtime_error("native CPU MoE routed count is unsupported");
  for (GgmlType t : tensors.type) require_supported(t);
  const int32_t H = tensors.hidden, F = tensors.width;
  TokenRoutes token;
  resolve_routes(rt, tensors, ids, count, token);
  const auto& gate = token.gate;
  const auto& up = token.up;
  const auto& down = token.down;
  const auto& gate_scale = token.gate_scale;
  const auto& up_scale = token.up_scale;
  const GgmlType tg = tensors.type[kExpertGate], tu = tensors.type[kExpertUp], td = tensors.type[kExpertDown];
  const uint32_t features = tembrisol_cpu_features();
  const TokenSwitches& s = token_switches();
  const bool vnni = (features & kCpuAvxVnni) != 0;

  // Activation blocks live on this thread; the region reads them through
  // pointers taken here.
  thread_local std::vector<BlockQ8K> input_blocks;
  thread_local std::vector<BlockQ8K> hidden_blocks;
  const bool quantized_input = path == CpuMoeTokenPath::Q8 || path == CpuMoeTokenPath::Iq1sQ8;
  if (quantized_input) {
    input_blocks.resize(static_cast<size_t>(H / 256));
    quantize_q8k_avx2(x, H, input_blocks.data());
  }
  if (path == CpuMoeTokenPath::Q8) hidden_blocks.resize(static_cast<size_t>(count) * (F / 256));
  const BlockQ8K* xq = input_blocks.data();
  BlockQ8K* hq = hidden_blocks.data();
  const int32_t blocks_per_hidden = F / 256;

  const bool paired = path == CpuMoeTokenPath::Plain && tg == tu &&
                      (rt.switches.fused_gate_up != 0 ||
                       (tg == GgmlType::IQ2_XS && (features & kCpuAvx512) && s.iq_avx512 != '0' && s.fused != '0'));
  const auto iq_dot = tg == GgmlType::IQ3_S ? iq3s_row_dot_q8k_vnni : iq1s_row_dot_q8k_vnni;
  const auto q8_dot = [&](const uint8_t* data, GgmlType t, const BlockQ8K* a, int32_t n, uint64_t row) {
    return vnni ? row_dot_q8k_vnni(data, static_cast<int32_t>(t), a, n, row)
                : row_dot_q8k_avx2(data, static_cast<int32_t>(t), a, n, row);
  };
  const bool profile = moe_profile_enabled() && path == CpuMoeTokenPath::Q8;
  TokenMoeProfile& totals = token_moe_profile();

  if (path == CpuMoeTokenPath::Q8Rows) {
    token.weights = weights;
    token.input = x;
    token.hidden = hidden;
    token.out = out;
    run_q8_rows(rt, tensors, &token, 1);
    return;
  }
  rt.counters.decode.routed_expert_reads += static_cast<uint64_t>(count);
  const int threads = expert_job_threads(rt);
  uint64_t mark = profile ? moe_profile_now_ns() : 0;
  const auto phase_done = [&](std::atomic<uint64_t>& total) {
    if (!profile) return;
    const uint64_t now = moe_profile_now_ns();
    total.fetch_add(now - mark);
    mark = now;
  };
  if (path == CpuMoeTokenPath::Q4kTiles) {
    // Four weight rows per pass over x; the down stage keeps four output
    // rows' sums over every expert.
    const int32_t tiles = (F + 3) / 4;
    host_for(threads, static_cast<int64_t>(count) * tiles, [&](int64_t k) {
      const int32_t j = static_cast<int32_t>(k / tiles), r0 = static_cast<int32_t>(k % tiles) * 4;
      const int32_t n = std::min(4, F - r0);
      float g[4], u[4];
      weight_rows_dot(gate[static_cast<size_t>(j)], tg, x, H, static_cast<uint64_t>(r0), n, g);
      weight_rows_dot(up[static_cast<size_t>(j)], tu, x, H, static_cast<uint64_t>(r0), n, u);
      for (int32_t t = 0; t < n; ++t) {
        hidden[static_cast<int64_t>(j) * F + r0 + t] =
            host_silu(gate_scale[static_cast<size_t>(j)] * g[t]) * (up_scale[static_cast<size_t>(j)] * u[t]);
      }
    });
    host_for(threads, (H + 3) / 4, [&](int64_t group) {
      const int32_t i0 = static_cast<int32_t>(group) * 4, n = std::min(4, H - i0);
      float acc[4] = {0, 0, 0, 0};
      for (int32_t j = 0; j < count; ++j) {
        float d[4];
        weight_rows_dot(down[static_cast<size_t>(j)], td, hidden + static_cast<int64_t>(j) * F, F,
                        static_cast<uint64_t>(i0), n, d);
        for (int32_t t = 0; t < n; ++t) acc[t] += d[t] * weights[j];
      }
      for (int32_t t = 0; t < n; ++t) out[i0 + t] = acc[t];
    });
  } else {
    host_for(threads, static_cast<int64_t>(count) * F, [&](int64_t k) {
      const size_t js = static_cast<size_t>(k / F);
      const uint64_t row = static_cast<uint64_t>(k % F);
      float g, u;
      if (path == CpuMoeTokenPath::Q8) {
        g = q8_dot(gate[js], tg, xq, H, row);
        u = q8_dot(up[js], tu, xq, H, row);
      } else if (path == CpuMoeTokenPath::Iq1sQ8) {
        g = iq_dot(gate[js], xq, H, row);
        u = iq_dot(up[js], xq, H, row);
      } else if (paired) {
        weight_row_pair_dot(gate[js], up[js], tg, x, H, row, &g, &u);
      } else {
        g = weight_row_dot(gate[js], tg, x, H, row);
        u = weight_row_dot(up[js], tu, x, H, row);
      }
      hidden[k] = host_silu(gate_scale[js] * g) * (up_scale[js] * u);
    });
    phase_done(totals.gate_up_ns);
    if (path == CpuMoeTokenPath::Q8) {
      host_for(threads, count, [&](int64_t j) { quantize_q8k_avx2(hidden + j * F, F, hq + j * blocks_per_hidden); });
      phase_done(totals.activation_ns);
      host_for(threads, H, [&](int64_t i) {
        float sum = 0.0f;
        for (int32_t j = 0; j < count; ++j) {
          sum += q8_dot(down[static_cast<size_t>(j)], td, hq + static_cast<int64_t>(j) * blocks_per_hidden, F,
                        static_cast<uint64_t>(i)) *
                 weights[j];
        }
        out[i] = sum;
      });
      phase_done(totals.down_ns);
      if (profile) totals.calls.fetch_add(1);
    } else {
      host_for(threads, H, [&](int64_t i) {
        float sum = 0.0f;
        for (int32_t j = 0; j < count; ++j) {
          sum += weight_row_dot(down[static_cast<size_t>(j)], td, hidden + static_cast<int64_t>(j) * F, F,
                                static_cast<uint64_t>(i)) *
                 weights[j];
        }
        out[i] = sum;
      });
    }
  }

  if (env_switch_set("TEMBRISOL_MOE_DEBUG")) {
    const int call = debug_calls++;
    if (call < 45) {
      double sum = 0;
      for (int32_t i = 0; i < H; ++i) sum += std::fabs(static_cast<double>(out[i]));
      std::fprintf(stderr, "[moe-dbg] call=%02d sel0=%d w0=%.4f sum|out|=%.4f\n", call, count > 0 ? ids[0] : -1,
                   count > 0 ? static_cast<double>(weights[0]) : 0.0, sum);
    }
  }
}

}  // namespace tembrisol::v2
