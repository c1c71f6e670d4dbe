/*
 * Computes the routed-expert feed-forward on the CPU for a block of rows, each carrying top_k
 * weighted expert assignments. run_cpu_moe_rows groups the nonzero-weight assignments by expert
 * with a counting sort kept in thread-local tables. It then runs either the VNNI panel path or the
 * tile path. A gate/up stage writes each assignment's hidden vector silu(sg·gate)·up·su, and a
 * down stage writes each assignment's output, scaled by sd and its routing weight, into partial. A
 * last pass sums those partials per row into out. choose_cpu_moe_rows fixes the kernels from CPU
 * features, tensor types, widths and environment switches.
 */
#include "runtime/experts/cpu_moe_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/override_q8_rows.h"
#include "backend/cpu/override_rows_matmul.h"
#include "backend/cpu/topology.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "quant/iq_q8k_vnni.h"
#include "quant/q8_activations.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"
#include "quant/weight_type_kernels.h"
#include "runtime/execution_mode.h"
#include "runtime/experts/cpu_moe_rows_internal.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/experts/row_tiles.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Both calls reject row counts above kMaxRows and top_k above kMaxTopK, as well as anything below
// 1, before touching any table.
constexpr int32_t kMaxRows = 4096;
constexpr int32_t kMaxTopK = 256;
// Weight rows per work item in the tile path; the last tile of a width that is not a multiple of
// 16 is shorter.
constexpr int32_t kTile = 16;

// Read from the environment once, on first use, through the function-local static below, so later
// changes to these variables have no effect. A first character of '0' turns the matching feature
// off.
struct RowsSwitches {
  char q8 = env_first_char("TEMBRISOL_Q8_ACTIVATIONS");
  char iq1s_q8 = env_first_char("TEMBRISOL_IQ1S_Q8");
  char fused = env_first_char("TEMBRISOL_FUSED_MOE_GATE_UP");
  char iq_avx512 = env_first_char("TEMBRISOL_IQ_AVX512");
  bool profile = moe_profile_enabled();
};
const RowsSwitches& rows_switches() {
  static const RowsSwitches s;
  return s;
}

// Throws for any expert type without supported row kernels; the message carries the numeric type
// id.
void require_supported(GgmlType t) {
  const WeightTypeKernels* row = weight_type_kernels(t);
  if (row == nullptr || row->supported == 0) {
    throw std::runtime_error("unsupported native CPU expert quantization: " + std::to_string(static_cast<int32_t>(t)));
  }
}

// The types that group_dots sends to the 8-vector row dot when AVX-512 is present.
bool x8_type(GgmlType t) {
  return t == GgmlType::Q8_0 || t == GgmlType::Q4_K || t == GgmlType::Q5_K || t == GgmlType::Q6_K;
}

// Grouping tables of the calling thread.
struct Grouping {
  std::vector<int32_t> counts, offsets, order, cursor, active;
  std::vector<const float*> inputs, hiddens;
  std::vector<BlockQ8K> input_blocks;
};
Grouping& grouping() {
  thread_local Grouping g;
  return g;
}

// Tile scratch of a worker thread.
struct TileScratch {
  std::vector<float> gate, up, down, results_gate, results_up;
  std::vector<const float*> vectors;
};
TileScratch& tile_scratch() {
  thread_local TileScratch s;
  return s;
}

int debug_calls = 0;

uint64_t now_ns() { return moe_profile_now_ns(); }

// Dots of one weight row with a group of vectors (direct-quant groups).
void group_dots(const uint8_t* matrix, GgmlType t, const float* const* v, int32_t count, int32_t n, uint64_t row,
                float* out) {
  // A group of 8 uses the AVX-512 x8 dot for x8 types. Otherwise it tries the AVX2 multi-vector IQ
  // dot, which reports whether it handled the type, and falls back to two x4 dots. A group of 4
  // uses one x4 dot, and 1 to 3 use single dots.
  if (count == 8) {
    if (x8_type(t) && (tembrisol_cpu_features() & kCpuAvx512)) return weight_row_dot_x8(matrix, t, v, n, row, out);
    if ((tembrisol_cpu_features() & kCpuAvx2) && iq_row_dot_multi_avx2(matrix, t, v, 8, n, row, out)) return;
    weight_row_dot_x4(matrix, t, v, n, row, out);
    weight_row_dot_x4(matrix, t, v + 4, n, row, out + 4);
    return;
  }
  if (count == 4) return weight_row_dot_x4(matrix, t, v, n, row, out);
  for (int32_t i = 0; i < count; ++i) out[i] = weight_row_dot(matrix, t, v[i], n, row);
}

// Walks one row's assignments in groups of 8 (wide), 4, then 1 to 3.
template <typename Fn>
void for_groups(int32_t m, bool wide, Fn&& fn) {
  int32_t j = 0;
  while (j < m) {
    const int32_t left = m - j;
    // Groups of 8 appear only when wide is set and more than 7 vectors remain. For example, m=13
    // wide gives 8, 4, 1; m=13 narrow gives 4, 4, 4, 1; m=7 wide gives 4, 3.
    const int32_t size = wide && left > 7 ? 8 : std::min(4, left);
    fn(j, size);
    j += size;
  }
}

// Scratch of the panel path on the calling thread; workers reach it through
// the references the call takes.
struct PanelScratch {
  std::vector<int8_t> input_codes, expert_codes, hidden_codes;
  std::vector<uint16_t> input_scales, expert_scales, hidden_scales;
  std::vector<PanelActivation> gate, up, down;
};
PanelScratch& panel_scratch() {
  thread_local PanelScratch s;
  return s;
}

// Per-worker results of one panel pair.
struct PanelOutputs {
  std::vector<float> gate, up, down;
};
PanelOutputs& panel_outputs() {
  thread_local PanelOutputs o;
  return o;
}

// Two 16-row panels per item, so each item's hidden values cover exactly one 32-value quantization
// group.
constexpr int32_t kPanelPairRows = 32;  // gate/up rows per item: one activation group of the hidden row
constexpr int32_t kPanelRowsOut = 16;   // down rows per item

// The routed experts of the block on the VNNI panels. Every input row is
// quantized once; each expert's rows are gathered (in grouped order) into
// one activation; items of (expert, 32 gate/up rows) write their hidden
// values, each hidden row's 8-bit codes of those 32 values included, so the
// down items of (expert, 16 output rows) find whole activations. Each
// expert's weights are read and repacked once per item for all its rows.
void run_panels_path(NativeRuntime& rt, const RoutedExpertTensors& tensors, const float* weights, int32_t rows,
                     int32_t top_k, const float* x, float* hidden, float* partial, int threads, const Grouping& g) {
  // The code expects H and F to be multiples of 32, and F a multiple of 32 rows for the pair
  // items. choose_cpu_moe_rows only admits panels when both are multiples of 256.
  const int32_t H = tensors.hidden, F = tensors.width;
  PanelWeights wg, wu, wd;
  panel_weights_of(static_cast<int>(tensors.type[kExpertGate]), &wg);
  panel_weights_of(static_cast<int>(tensors.type[kExpertUp]), &wu);
  panel_weights_of(static_cast<int>(tensors.type[kExpertDown]), &wd);
  // When gate and up take alike activations, up reuses gate's prepared activation: s.up stays
  // empty and up_a aliases s.gate.
  const bool same_input = panel_activations_alike(wg, wu);
  PanelScratch& s = panel_scratch();
  const int32_t counted = static_cast<int32_t>(g.order.size());
  const int32_t active = static_cast<int32_t>(g.active.size());
  // The input codes are indexed by row, while the expert and hidden codes are indexed by grouped
  // slot (offsets[e] + j). This lets each expert's rows sit contiguously.
  s.input_codes.resize(static_cast<size_t>(rows) * H);
  s.input_scales.resize(static_cast<size_t>(rows) * (H / 32));
  s.expert_codes.resize(static_cast<size_t>(counted) * H);
  s.expert_scales.resize(static_cast<size_t>(counted) * (H / 32));
  s.hidden_codes.resize(static_cast<size_t>(counted) * F);
  s.hidden_scales.resize(static_cast<size_t>(counted) * (F / 32));
  s.gate.resize(static_cast<size_t>(active));
  s.up.resize(same_input ? 0 : static_cast<size_t>(active));
  s.down.resize(static_cast<size_t>(active));
  int8_t* input_codes = s.input_codes.data();
  uint16_t* input_scales = s.input_scales.data();
  int8_t* expert_codes = s.expert_codes.data();
  uint16_t* expert_scales = s.expert_scales.data();
  int8_t* hidden_codes = s.hidden_codes.data();
  uint16_t* hidden_scales = s.hidden_scales.data();
  PanelActivation* gate_a = s.gate.data();
  PanelActivation* up_a = same_input ? s.gate.data() : s.up.data();
  PanelActivation* down_a = s.down.data();
  const int32_t* order = g.order.data();
  const int32_t* offsets = g.offsets.data();
  const int32_t* counts = g.counts.data();
  const int32_t* active_ids = g.active.data();

  // Each input row is quantized exactly once, however many experts picked it.
  host_for(threads, rows, [&](int64_t r) {
    quantize_q8_groups(x + r * H, H, input_codes + r * H, input_scales + r * (H / 32), 0, H / 32);
  });
  // An expert's product over its gathered rows (outputs are given per call).
  const auto product = [&](int32_t e, int role, const int8_t* codes, const uint16_t* scales, int32_t n,
                           int32_t m) {
    PanelProduct p;
    p.packed = tensors.slice(role, static_cast<uint32_t>(e));
    p.values = codes;
    p.scales = scales;
    p.n = n;
    p.m = m;
    p.rows = counts[e];
    p.scale_stride = n / 32;
    return p;
  };
  host_for(
      threads, active,
      [&](int64_t i) {
        // Assignment index a equals row·top_k + k, so a/top_k recovers the input row. Copying that
        // row's codes into the expert's contiguous block gives one activation per expert.
        const int32_t e = active_ids[i], first = offsets[e], m = counts[e];
        for (int32_t j = 0; j < m; ++j) {
          const int64_t row = order[first + j] / top_k;
          std::memcpy(expert_codes + static_cast<int64_t>(first + j) * H, input_codes + row * H, static_cast<size_t>(H));
          std::memcpy(expert_scales + static_cast<int64_t>(first + j) * (H / 32), input_scales + row * (H / 32),
                      static_cast<size_t>(H / 32) * sizeof(uint16_t));
        }
        const int8_t* codes = expert_codes + static_cast<int64_t>(first) * H;
        const uint16_t* scales = expert_scales + static_cast<int64_t>(first) * (H / 32);
        prepare_panel_activation(wg, product(e, kExpertGate, codes, scales, H, F), gate_a[i]);
        if (!same_input) prepare_panel_activation(wu, product(e, kExpertUp, codes, scales, H, F), up_a[i]);
      },
      1);

  // Work item order is expert-major: with F=512 there are 16 pairs, so item 37 maps to active
  // expert 2, rows 160..191, panels 10..12 and quantization group 5.
  const int32_t pairs = F / kPanelPairRows;
  host_for(
      threads, static_cast<int64_t>(active) * pairs,
      [&](int64_t item) {
        const int32_t i = static_cast<int32_t>(item / pairs), e = active_ids[i];
        const int32_t r0 = static_cast<int32_t>(item % pairs) * kPanelPairRows;
        const int32_t first = offsets[e], m = counts[e];
        const int8_t* codes = expert_codes + static_cast<int64_t>(first) * H;
        const uint16_t* scales = expert_scales + static_cast<int64_t>(first) * (H / 32);
        PanelOutputs& o = panel_outputs();
        o.gate.resize(static_cast<size_t>(m) * kPanelPairRows);
        o.up.resize(static_cast<size_t>(m) * kPanelPairRows);
        const int64_t panel = r0 / 16;
        run_panel_range(wg, product(e, kExpertGate, codes, scales, H, F), gate_a[i], panel, panel + 2, o.gate.data(),
                        kPanelPairRows);
        run_panel_range(wu, product(e, kExpertUp, codes, scales, H, F), up_a[i], panel, panel + 2, o.up.data(),
                        kPanelPairRows);
        const float sg = expert_scale(rt, tensors.scale[kExpertGate], static_cast<uint32_t>(e));
        const float su = expert_scale(rt, tensors.scale[kExpertUp], static_cast<uint32_t>(e));
        for (int32_t j = 0; j < m; ++j) {
          // hidden is indexed by assignment, not by row, because one row feeds several experts
          // with different hidden vectors.
          float* h = hidden + static_cast<int64_t>(order[first + j]) * F + r0;
          const float* gv = o.gate.data() + static_cast<int64_t>(j) * kPanelPairRows;
          const float* uv = o.up.data() + static_cast<int64_t>(j) * kPanelPairRows;
          for (int32_t r = 0; r < kPanelPairRows; ++r) h[r] = host_silu(sg * gv[r]) * uv[r] * su;
          const int64_t at = static_cast<int64_t>(first + j);
          // Only the 32-value group this item produced is quantized. The down activations are
          // prepared only after every pair item has written its group, which is why the down
          // preparation runs as a separate loop.
          quantize_q8_groups(h - r0, F, hidden_codes + at * F, hidden_scales + at * (F / 32), r0 / 32, r0 / 32 + 1);
        }
      },
      1);

  host_for(
      threads, active,
      [&](int64_t i) {
        const int32_t e = active_ids[i], first = offsets[e];
        prepare_panel_activation(wd,
                                 product(e, kExpertDown, hidden_codes + static_cast<int64_t>(first) * F,
                                         hidden_scales + static_cast<int64_t>(first) * (F / 32), F, H),
                                 down_a[i]);
      },
      1);

  const int32_t outs = (H + kPanelRowsOut - 1) / kPanelRowsOut;
  host_for(
      threads, static_cast<int64_t>(active) * outs,
      [&](int64_t item) {
        const int32_t i = static_cast<int32_t>(item / outs), e = active_ids[i];
        // One 16-row panel per item. When H is a multiple of 16, n is always 16.
        const int32_t i0 = static_cast<int32_t>(item % outs) * kPanelRowsOut, n = std::min(kPanelRowsOut, H - i0);
        const int32_t first = offsets[e], m = counts[e];
        PanelOutputs& o = panel_outputs();
        o.down.resize(static_cast<size_t>(m) * kPanelRowsOut);
        run_panel_range(wd,
                        product(e, kExpertDown, hidden_codes + static_cast<int64_t>(first) * F,
                                hidden_scales + static_cast<int64_t>(first) * (F / 32), F, H),
                        down_a[i], i0 / 16, i0 / 16 + 1, o.down.data(), kPanelRowsOut);
        const float sd = expert_scale(rt, tensors.scale[kExpertDown], static_cast<uint32_t>(e));
        for (int32_t j = 0; j < m; ++j) {
          const int32_t a = order[first + j];
          for (int32_t r = 0; r < n; ++r) {
            // Each assignment's output is written to its own partial row, already scaled by the
            // down scale and the routing weight, so the combine pass only has to add.
            partial[static_cast<int64_t>(a) * H + i0 + r] = sd * weights[a] * o.down[static_cast<size_t>(j) * kPanelRowsOut + r];
          }
        }
      },
      1);
}

}  // namespace

// The flags are independent, and run_cpu_moe_rows checks them in its own order: panels first, then
// iq1s_q8, paired and tiles inside the tile path.
CpuMoeRowsChoice choose_cpu_moe_rows(const NativeRuntime& rt, const RoutedExpertTensors& x, uint32_t features) {
  const RowsSwitches& s = rows_switches();
  CpuMoeRowsChoice c;
  c.direct_quant = direct_quant_prefill_enabled(rt);
  c.wide_groups = c.direct_quant && (features & kCpuAvx512) != 0;
  const GgmlType tg = x.type[kExpertGate], tu = x.type[kExpertUp];
  // The IQ2_XS gate gets the paired gate/up dot without the runtime fused switch, but only with
  // AVX-512 and neither the IQ AVX-512 nor the fused switch set to '0'.
  const bool iq2xs_pair = tg == GgmlType::IQ2_XS && (features & kCpuAvx512) && s.iq_avx512 != '0' && s.fused != '0';
  c.paired = tg == tu && (rt.switches.fused_gate_up != 0 || iq2xs_pair);
  // Q8K activation blocks span 256 values, hence the hidden-width check; the switch is off when
  // either it or the general Q8 switch starts with '0'.
  c.iq1s_q8 = (features & kCpuAvx512Vnni) && (tg == GgmlType::IQ1_S || tg == GgmlType::IQ3_S) && tu == tg &&
              x.hidden % 256 == 0 && s.iq1s_q8 != '0' && s.q8 != '0';
  const RowTileEligibility tiles = row_tile_eligibility(x, features, c.direct_quant);
  c.tiles = tiles.mode;
  c.rows_q8_down = tiles.rows_q8_down;
  const auto panel_type = [](GgmlType t) {
    PanelWeights w;
    return panel_weights_of(static_cast<int>(t), &w) && panel_weights_available(w);
  };
  // Panels need AVX2, widths that are multiples of 256, Q8 activations left on, and panel weights
  // available for all three roles.
  c.panels = (features & kCpuAvx2) != 0 && x.hidden % 256 == 0 && x.width % 256 == 0 && s.q8 != '0' &&
             panel_type(tg) && panel_type(tu) && panel_type(x.type[kExpertDown]);
  return c;
}

void cpu_moe_rows(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights, int32_t rows,
                  int32_t top_k, const float* x, float* hidden, float* partial, float* out) {
  if (rows < 1 || rows > kMaxRows || top_k < 1 || top_k > kMaxTopK) {
    throw std::runtime_error("native CPU batched MoE shape is unsupported");
  }
  const RoutedExpertTensors tensors = routed_expert_tensors(rt, plan);
  run_cpu_moe_rows(rt, &plan, tensors, ids, weights, rows, top_k, x, hidden, partial, out,
                   choose_cpu_moe_rows(rt, tensors, tembrisol_cpu_features()));
}

void run_cpu_moe_rows(NativeRuntime& rt, const LayerPlan* plan, const RoutedExpertTensors& tensors, const int32_t* ids,
                      const float* weights, int32_t rows, int32_t top_k, const float* x, float* hidden, float* partial,
                      float* out, const CpuMoeRowsChoice& choice) {
  if (rows < 1 || rows > kMaxRows || top_k < 1 || top_k > kMaxTopK) {
    throw std::runtime_error("native CPU batched MoE shape is unsupported");
  }
  const GgmlType tg = tensors.type[kExpertGate], tu = tensors.type[kExpertUp], td = tensors.type[kExpertDown];
  // Every role's type is checked before any grouping, so an unsupported quantization throws
  // without writing hidden, partial or out.
  for (GgmlType t : tensors.type) require_supported(t);
  const RowsSwitches& sw = rows_switches();
  const bool profile = sw.profile;
  CpuMoeProfile& totals = cpu_moe_profile();
  const uint64_t setup_start = profile ? now_ns() : 0;

  const int32_t H = tensors.hidden, F = tensors.width;
  const int32_t E = static_cast<int32_t>(tensors.experts);
  const int32_t total = rows * top_k;
  Grouping& g = grouping();
  g.counts.assign(static_cast<size_t>(E), 0);
  // Zero-weight assignments are skipped throughout: they get no slot, no compute and no combine
  // term. Their expert id is never validated, and their hidden and partial rows are left
  // untouched.
  for (int32_t a = 0; a < total; ++a) {
    if (weights[a] == 0.0f) continue;
    if (ids[a] < 0 || ids[a] >= E) throw std::runtime_error("native CPU batched MoE selected an invalid expert");
    g.counts[static_cast<size_t>(ids[a])] += 1;
  }
  g.offsets.assign(static_cast<size_t>(E) + 1, 0);
  for (int32_t e = 0; e < E; ++e)
    g.offsets[static_cast<size_t>(e) + 1] = g.offsets[static_cast<size_t>(e)] + g.counts[static_cast<size_t>(e)];
  const int32_t counted = g.offsets[static_cast<size_t>(E)];
  // Counting sort: cursor starts at each expert's offset and advances per assignment, so
  // assignments stay in ascending order within an expert. For example, E=4 with nonzero ids
  // [2,0,2,3] gives counts [1,0,2,1], offsets [0,1,1,3,4] and order [1,0,2,3].
  g.cursor.assign(g.offsets.begin(), g.offsets.end() - 1);
  g.order.resize(static_cast<size_t>(counted));
  g.inputs.resize(static_cast<size_t>(counted));
  g.hiddens.resize(static_cast<size_t>(counted));
  for (int32_t a = 0; a < total; ++a) {
    if (weights[a] == 0.0f) continue;
    const int32_t j = g.cursor[static_cast<size_t>(ids[a])]++;
    g.order[static_cast<size_t>(j)] = a;
    g.inputs[static_cast<size_t>(j)] = x + static_cast<int64_t>(a / top_k) * H;
  }
  g.active.clear();
  for (int32_t e = 0; e < E; ++e) {
    if (g.counts[static_cast<size_t>(e)] > 0) g.active.push_back(e);
  }
  // Importance statistics are gathered only when a layer plan is given and imatrix offsets exist.
  // The gate and up inputs are recorded here, before any compute, and the down inputs only after
  // the hidden vectors exist.
  const bool track = plan != nullptr && !rt.imatrix.offsets.empty();
  if (track) {
    for (int32_t e : g.active) {
      const int32_t first = g.offsets[static_cast<size_t>(e)], m = g.counts[static_cast<size_t>(e)];
      accumulate_expert_imatrix(rt, plan->expert_tensors[kExpertGate], static_cast<uint32_t>(e),
                                g.inputs.data() + first, m, H);
      accumulate_expert_imatrix(rt, plan->expert_tensors[kExpertUp], static_cast<uint32_t>(e), g.inputs.data() + first,
                                m, H);
    }
  }
  if (profile) {
    totals.setup_ns.fetch_add(now_ns() - setup_start);
    totals.calls.fetch_add(1);
  }
  // This snapshot is compared after the call to detect that a scalar row decoder was used during
  // it.
  const uint64_t mask_before = scalar_decode_type_mask.load();
  const int threads = job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores);
  if (choice.panels) {
    run_panels_path(rt, tensors, weights, rows, top_k, x, hidden, partial, threads, g);
    if (track) {
      for (int32_t j = 0; j < counted; ++j) {
        // In the panel path the hidden pointers are only needed for the down-projection
        // statistics, so they are filled only when tracking.
        g.hiddens[static_cast<size_t>(j)] = hidden + static_cast<int64_t>(g.order[static_cast<size_t>(j)]) * F;
      }
      for (int32_t e : g.active) {
        accumulate_expert_imatrix(rt, plan->expert_tensors[kExpertDown], static_cast<uint32_t>(e),
                                  g.hiddens.data() + g.offsets[static_cast<size_t>(e)],
                                  g.counts[static_cast<size_t>(e)], F);
      }
    }
  } else {

  // Input activation blocks of the IQ1_S / IQ3_S variant, row after row.
  if (choice.iq1s_q8) {
    // H/256 Q8K blocks per input row. Blocks are indexed by row, so every assignment of a row
    // shares them.
    g.input_blocks.resize(static_cast<size_t>(rows) * (H / 256));
    for (int32_t r = 0; r < rows; ++r) {
      quantize_q8k_avx2(x + static_cast<int64_t>(r) * H, H,
                        g.input_blocks.data() + static_cast<int64_t>(r) * (H / 256));
    }
  }
  const BlockQ8K* input_blocks = g.input_blocks.data();
  const auto iq_dot = tg == GgmlType::IQ3_S ? iq3s_row_dot_q8k_vnni : iq1s_row_dot_q8k_vnni;
  RowTileState tiles = prepare_row_tiles(choice.tiles, x, rows, H, threads);

  const int32_t active = static_cast<int32_t>(g.active.size());
  const int32_t gate_tiles = (F + kTile - 1) / kTile;
  const int32_t down_tiles = (H + kTile - 1) / kTile;
  // direct_quant passes a larger item count to host_for than the decode-and-multiply route does.
  const int chunk = choice.direct_quant ? 32 : 4;
  const int32_t* order = g.order.data();
  const int32_t* offsets = g.offsets.data();
  const int32_t* counts = g.counts.data();
  const int32_t* active_ids = g.active.data();
  const float* const* inputs = g.inputs.data();
  const float* const* hiddens = g.hiddens.data();
  // Gate/up stage.
  host_for(
      threads, static_cast<int64_t>(active) * gate_tiles,
      [&](int64_t item64) {
        const int32_t item = static_cast<int32_t>(item64);
        TileScratch& s = tile_scratch();
        const int32_t e = active_ids[item / gate_tiles];
        // Example: F=1000 gives 63 tiles, and the last one starts at r0=992 with n=8.
        const int32_t r0 = (item % gate_tiles) * kTile, n = std::min(kTile, F - r0);
        const int32_t first = offsets[e], m = counts[e];
        const uint8_t* gate = tensors.slice(kExpertGate, static_cast<uint32_t>(e));
        const uint8_t* up = tensors.slice(kExpertUp, static_cast<uint32_t>(e));
        const float sg = expert_scale(rt, tensors.scale[kExpertGate], static_cast<uint32_t>(e));
        const float su = expert_scale(rt, tensors.scale[kExpertUp], static_cast<uint32_t>(e));
        const auto store = [&](int32_t j, int32_t r, float gv, float uv) {
          hidden[static_cast<int64_t>(order[first + j]) * F + r] = host_silu(sg * gv) * uv * su;
        };
        // Experts with one or two assignments take per-row dots into fixed two-slot arrays,
        // skipping decode and tiling. Among these, the IQ Q8K dots take precedence over the paired
        // dot, which takes precedence over the plain one- or two-vector dots.
        if (m <= 2) {
          for (int32_t r = r0; r < r0 + n; ++r) {
            const uint64_t row = static_cast<uint64_t>(r);
            float gv[2], uv[2];
            if (choice.iq1s_q8) {
              for (int32_t j = 0; j < m; ++j) {
                const BlockQ8K* a = input_blocks + static_cast<int64_t>(order[first + j] / top_k) * (H / 256);
                gv[j] = iq_dot(gate, a, H, row);
                uv[j] = iq_dot(up, a, H, row);
              }
            } else if (choice.paired) {
              for (int32_t j = 0; j < m; ++j)
                weight_row_pair_dot(gate, up, tg, inputs[first + j], H, row, &gv[j], &uv[j]);
            } else if (m == 1) {
              gv[0] = weight_row_dot(gate, tg, inputs[first], H, row);
              uv[0] = weight_row_dot(up, tu, inputs[first], H, row);
            } else {
              weight_row_dot_x2(gate, tg, inputs[first], inputs[first + 1], H, row, &gv[0], &gv[1]);
              weight_row_dot_x2(up, tu, inputs[first], inputs[first + 1], H, row, &uv[0], &uv[1]);
            }
            for (int32_t j = 0; j < m; ++j) store(j, r, gv[j], uv[j]);
          }
          return;
        }
        // Direct quant dots each weight row against the expert's vectors in groups, without
        // decoding rows to f32.
        if (choice.direct_quant) {
          for (int32_t r = r0; r < r0 + n; ++r) {
            const uint64_t row = static_cast<uint64_t>(r);
            for_groups(m, choice.wide_groups, [&](int32_t j, int32_t size) {
              float gv[8], uv[8];
              group_dots(gate, tg, inputs + first + j, size, H, row, gv);
              group_dots(up, tu, inputs + first + j, size, H, row, uv);
              for (int32_t q = 0; q < size; ++q) store(j + q, r, gv[q], uv[q]);
            });
          }
          return;
        }
        s.results_gate.resize(static_cast<size_t>(kTile) * m);
        s.results_up.resize(static_cast<size_t>(kTile) * m);
        float* gr = s.results_gate.data();
        float* ur = s.results_up.data();
        const uint64_t t0 = profile ? now_ns() : 0;
        uint64_t t1 = t0;
        // The row-tile kernels may decline. In that case the tile's n rows are decoded to f32 and
        // multiplied against all m vectors. Either route leaves results laid out as [weight row
        // i][assignment j].
        if (!row_tiles_gate_up(tiles, tensors, e, r0, n, inputs + first, order + first, m, top_k, gr, ur, profile,
                               &t1)) {
          s.gate.resize(static_cast<size_t>(kTile) * H);
          s.up.resize(static_cast<size_t>(kTile) * H);
          for (int32_t i = 0; i < n; ++i) {
            decode_row_f32(gate, tg, H, static_cast<uint64_t>(r0 + i), s.gate.data() + static_cast<int64_t>(i) * H);
            decode_row_f32(up, tu, H, static_cast<uint64_t>(r0 + i), s.up.data() + static_cast<int64_t>(i) * H);
          }
          // t1 marks the end of decoding, so the profile splits dequantization from the multiply
          // on both routes.
          t1 = profile ? now_ns() : 0;
          f32_rows_dot_vectors(s.gate.data(), n, inputs + first, m, H, gr);
          f32_rows_dot_vectors(s.up.data(), n, inputs + first, m, H, ur);
        }
        const uint64_t t2 = profile ? now_ns() : 0;
        for (int32_t i = 0; i < n; ++i) {
          for (int32_t j = 0; j < m; ++j) store(j, r0 + i, gr[i * m + j], ur[i * m + j]);
        }
        if (profile) {
          const uint64_t t3 = now_ns();
          totals.gate_dequant_ns.fetch_add(t1 - t0);
          totals.gate_gemm_ns.fetch_add(t2 - t1);
          totals.gate_act_ns.fetch_add(t3 - t2);
          totals.gate_tasks.fetch_add(1);
        }
      },
      chunk);

  // The hidden pointers follow grouped order, so each expert's down inputs are contiguous from
  // offsets[e].
  for (int32_t j = 0; j < counted; ++j) g.hiddens[static_cast<size_t>(j)] = hidden + static_cast<int64_t>(order[j]) * F;
  hiddens = g.hiddens.data();
  if (track) {
    for (int32_t e : g.active) {
      accumulate_expert_imatrix(rt, plan->expert_tensors[kExpertDown], static_cast<uint32_t>(e), hiddens + offsets[e],
                                counts[e], F);
    }
  }
  // Prepared only after every gate/up item has written hidden, since the down tiles read those
  // vectors.
  prepare_row_tiles_down(tiles, choice.rows_q8_down, hiddens, counted, F, threads);

  // Down stage.
  host_for(
      threads, static_cast<int64_t>(active) * down_tiles,
      [&](int64_t item64) {
        const int32_t item = static_cast<int32_t>(item64);
        TileScratch& s = tile_scratch();
        const int32_t e = active_ids[item / down_tiles];
        const int32_t i0 = (item % down_tiles) * kTile, n = std::min(kTile, H - i0);
        const int32_t first = offsets[e], m = counts[e];
        const uint8_t* down = tensors.slice(kExpertDown, static_cast<uint32_t>(e));
        const float sd = expert_scale(rt, tensors.scale[kExpertDown], static_cast<uint32_t>(e));
        const auto store = [&](int32_t j, int32_t i, float dot) {
          const int32_t a = order[first + j];
          partial[static_cast<int64_t>(a) * H + i] = sd * weights[a] * dot;
        };
        // Same small-expert shortcut as the gate/up stage, using plain one- or two-vector dots
        // over the hidden vectors.
        if (m <= 2) {
          for (int32_t i = i0; i < i0 + n; ++i) {
            float d[2];
            if (m == 1) {
              d[0] = weight_row_dot(down, td, hiddens[first], F, static_cast<uint64_t>(i));
            } else {
              weight_row_dot_x2(down, td, hiddens[first], hiddens[first + 1], F, static_cast<uint64_t>(i), &d[0],
                                &d[1]);
            }
            for (int32_t j = 0; j < m; ++j) store(j, i, d[j]);
          }
          return;
        }
        if (choice.direct_quant) {
          for (int32_t i = i0; i < i0 + n; ++i) {
            for_groups(m, choice.wide_groups, [&](int32_t j, int32_t size) {
              float d[8];
              group_dots(down, td, hiddens + first + j, size, F, static_cast<uint64_t>(i), d);
              for (int32_t q = 0; q < size; ++q) store(j + q, i, d[q]);
            });
          }
          return;
        }
        s.results_gate.resize(static_cast<size_t>(kTile) * m);
        float* dr = s.results_gate.data();
        const uint64_t t0 = profile ? now_ns() : 0;
        uint64_t t1 = t0;
        // The fallback mirrors the gate/up stage. It decodes n down rows of width F, and dr is
        // laid out [output row i][assignment j].
        if (!row_tiles_down(tiles, tensors, e, i0, n, first, m, dr, profile, &t1)) {
          s.down.resize(static_cast<size_t>(kTile) * F);
          for (int32_t i = 0; i < n; ++i) {
            decode_row_f32(down, td, F, static_cast<uint64_t>(i0 + i), s.down.data() + static_cast<int64_t>(i) * F);
          }
          t1 = profile ? now_ns() : 0;
          f32_rows_dot_vectors(s.down.data(), n, hiddens + first, m, F, dr);
        }
        const uint64_t t2 = profile ? now_ns() : 0;
        for (int32_t i = 0; i < n; ++i) {
          for (int32_t j = 0; j < m; ++j) store(j, i0 + i, dr[i * m + j]);
        }
        if (profile) {
          const uint64_t t3 = now_ns();
          totals.down_dequant_ns.fetch_add(t1 - t0);
          totals.down_gemm_ns.fetch_add(t2 - t1);
          totals.down_store_ns.fetch_add(t3 - t2);
          totals.down_tasks.fetch_add(1);
        }
      },
      chunk);
  }

  // Combine.
  const uint64_t combine_start = profile ? now_ns() : 0;
  // Each output element sums its row's top_k partials in slot order, skipping zero weights. For
  // top_k=2, row 1 reads assignments 2 and 3.
  host_for(threads, static_cast<int64_t>(rows) * H, [&](int64_t item) {
    const int64_t r = item / H, i = item % H;
    float sum = 0.0f;
    for (int32_t k = 0; k < top_k; ++k) {
      const int64_t a = r * top_k + k;
      if (weights[a] != 0.0f) sum += partial[a * H + i];
    }
    out[item] = sum;
  });
  if (profile) totals.combine_ns.fetch_add(now_ns() - combine_start);

  const uint64_t mask_after = scalar_decode_type_mask.load();
  // Warns once per process. It lists, without repeats, those of this call's three type ids below
  // 64 whose bit is set in the mask after the call.
  if (mask_after != mask_before) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      std::string types;
      const GgmlType roles[3] = {tg, tu, td};
      for (int i = 0; i < 3; ++i) {
        const uint32_t id = static_cast<uint32_t>(roles[i]);
        bool repeat = false;
        for (int j = 0; j < i; ++j) repeat = repeat || roles[j] == roles[i];
        if (repeat || id >= 64 || (mask_after & (uint64_t{1} << id)) == 0) continue;
        if (!types.empty()) types += ", ";
        types += std::to_string(id);
      }
      std::fprintf(stderr,
                   "[tembrisol] expert weight type(s) %s decode a row at a time on this CPU -- no vectorized decoder "
                   "is admitted for them at widths %d/%d, which costs the batched MoE several times its speed on the "
                   "affected layers\n",
                   types.c_str(), H, F);
    });
  }
  if (env_switch_set("TEMBRISOL_MOE_DEBUG")) {
    const int call = debug_calls++;
    // Only the first six calls print, each with the sum of absolute outputs for the block.
    if (call <= 5) {
      double sum = 0;
      for (int64_t i = 0; i < static_cast<int64_t>(rows) * H; ++i) sum += std::fabs(static_cast<double>(out[i]));
      std::fprintf(stderr, "[rows-dbg] call=%d rows=%d g/u/d=%u/%u/%u sum|out|=%.4f\n", call, rows,
                   static_cast<unsigned>(tg), static_cast<unsigned>(tu), static_cast<unsigned>(td), sum);
    }
  }
}

}  // namespace tembrisol::v2
