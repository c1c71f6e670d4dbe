/*
 * Computes a DeepSeek4 layer's feed-forward output: the top_k routed experts' SwiGLU projections,
 * weighted by expert_weights, plus the shared expert's output unweighted, then expanded into the
 * residual copies of streams_next. deepseek4_layer_ffn drives one token. In PerToken mode it
 * prefetches the chosen expert slices, calls run_deepseek4_cached_experts, then runs the host
 * experts in one of three ways: fused with the shared expert, batched, or one by one. Every host
 * schedule skips the entries flagged in expert_done. deepseek4_group_prefill_experts serves a
 * whole prefill chunk by grouping rows per expert; Batched mode then adds only the shared expert.
 * Scratch lives in Deepseek4Activations, and byte and time counters accumulate in the runtime.
 */
#include "deepseek4/layer_ffn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backend/cpu/worker_pool.h"
#include "deepseek4/hyper_connection.h"
#include "deepseek4/parallel_rows.h"
#include "deepseek4/routing_ops.h"
#include "deepseek4/weight_products.h"
#include "platform/cpu_topology.h"
#include "platform/elapsed_time.h"
#include "platform/memory_residency.h"
#include "quant/row_kernels.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

// Read once per process: the batched schedule is on unless TEMBRISOL_DS4_EXPERT_BATCH is exactly
// "off", so an unset variable or any other value keeps it on.
bool expert_batch_schedule() {
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_DS4_EXPERT_BATCH");
    return !(v != nullptr && std::strcmp(v, "off") == 0);
  }();
  return on;
}

// Read once per process: pinning is requested only when TEMBRISOL_DS4_AFFINITY is exactly "on".
bool affinity_requested() {
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_DS4_AFFINITY");
    return v != nullptr && std::strcmp(v, "on") == 0;
  }();
  return on;
}

// Per-thread flag, so each worker pins at most once; it is set only after a successful pin, so a
// failed pin is tried again on the next call.
thread_local bool g_thread_pinned = false;

// Records and base pointers of the layer's three stacked expert tensors; expert e's slice of each
// starts e slice sizes past its base.
struct ExpertTensors {
  const TensorRecord* gate;
  const TensorRecord* up;
  const TensorRecord* down;
  const uint8_t* gate_data;
  const uint8_t* up_data;
  const uint8_t* down_data;
};

ExpertTensors expert_tensors(const Deepseek4Runtime& rt, const Deepseek4Layer& l) {
  ExpertTensors t;
  t.gate = &deepseek4_tensor(rt, l.ffn_gate_exps);
  t.up = &deepseek4_tensor(rt, l.ffn_up_exps);
  t.down = &deepseek4_tensor(rt, l.ffn_down_exps);
  t.gate_data = tensor_data(*rt.model, *t.gate);
  t.up_data = tensor_data(*rt.model, *t.up);
  t.down_data = tensor_data(*rt.model, *t.down);
  return t;
}

// Hints the gate, up and down slices of every chosen expert into memory, including experts already
// flagged in expert_done, and adds each slice's size to prefetched_bytes.
void prefetch_experts(Deepseek4Runtime& rt, const Deepseek4Layer& l, const Deepseek4Activations& act) {
  const ExpertTensors t = expert_tensors(rt, l);
  const std::pair<const TensorRecord*, const uint8_t*> stacks[3] = {
      {t.gate, t.gate_data}, {t.up, t.up_data}, {t.down, t.down_data}};
  for (uint32_t k = 0; k < rt.top_k; ++k) {
    for (const auto& [record, data] : stacks) {
      const uint64_t slice = expert_slice_bytes(*record, rt.experts);
      // The slice offset is the expert id times the slice size, e.g. id 5 with 2 MiB slices starts
      // 10 MiB into the tensor.
      const uint8_t* address = data + slice * static_cast<uint64_t>(act.expert_ids[k]);
      if (address != nullptr && slice != 0) platform::prefetch_range(address, slice);
      rt.prefetched_bytes += slice;
    }
  }
}

// Adds w_k times downs_k row k into ffn_out for each expert not flagged done, on the calling
// thread and in k order; that fixed order keeps the sum bit-identical to the one-by-one schedule.
void add_weighted_downs(const Deepseek4Runtime& rt, Deepseek4Activations& act) {
  const uint32_t C = rt.hidden;
  for (uint32_t k = 0; k < rt.top_k; ++k) {
    if (act.expert_done[k] != 0) continue;
    const float w = act.expert_weights[k];
    const float* down = act.downs_k.data() + static_cast<uint64_t>(k) * C;
    for (uint32_t j = 0; j < C; ++j) act.ffn_out[j] += w * down[j];
  }
}

// Expansion of the feed-forward output into the copies.
void finish_ffn(const Deepseek4Runtime& rt, float* streams_next, Deepseek4Activations& act) {
  const uint32_t C = rt.hidden;
  // streams_next is an input of the expansion, so the result goes to streams_new first and is then
  // copied over streams_next, C * copies floats.
  deepseek4_hc_expand_host(act.ffn_out.data(), streams_next, act.post.data(), act.comb.data(), C, rt.copies,
                           act.streams_new.data());
  std::memcpy(streams_next, act.streams_new.data(), static_cast<uint64_t>(C) * rt.copies * sizeof(float));
}

}  // namespace

// Ids outside 0 to 63 are dropped; the rest keep the order process_allowed_cpus returns.
std::vector<int> list_process_cpus() {
  std::vector<int> cpus;
  for (int cpu : process_allowed_cpus()) {
    if (cpu >= 0 && cpu < 64) cpus.push_back(cpu);
  }
  return cpus;
}

void pin_deepseek4_expert_thread() {
  if (!affinity_requested() || g_thread_pinned) return;
  // Built on the first call and shared by all threads afterwards.
  static const std::vector<int> cpus = list_process_cpus();
  const int thread = pool_worker_index();
  if (cpus.empty() || thread == 0) return;
  // A worker index wraps around the list, e.g. with 6 processors worker 8 is pinned to cpus[2];
  // worker index 0 never reaches this line.
  if (pin_current_thread(cpus[static_cast<size_t>(thread) % cpus.size()])) g_thread_pinned = true;
}

// One expert's share of the three tensors; the per-token byte counter multiplies it by top_k.
uint64_t deepseek4_expert_bytes(const Deepseek4Runtime& rt, const Deepseek4Layer& l) {
  return expert_slice_bytes(deepseek4_tensor(rt, l.ffn_gate_exps), rt.experts) +
         expert_slice_bytes(deepseek4_tensor(rt, l.ffn_up_exps), rt.experts) +
         expert_slice_bytes(deepseek4_tensor(rt, l.ffn_down_exps), rt.experts);
}

namespace {

// Rows r and r + half of a gate and an up matrix (when below `rows`) against
// one input, in one pass of four rows where both matrices have one type (else
// two of two): four regions of memory streamed at once. Each row's bits are
// its own weight_row_dot's.
void gate_up_rows(const uint8_t* gate, GgmlType gate_type, const uint8_t* up, GgmlType up_type, const float* x,
                  int32_t n, uint64_t first_row, uint64_t r, uint64_t half, uint64_t rows, float* gates, float* ups) {
  // The second row exists only when r + half is below rows, e.g. rows 7, half 4, r 3 gives 7, not
  // below 7, so only row 3 is computed.
  const bool second = r + half < rows;
  const uint8_t* at[4] = {weight_row_address(gate, gate_type, n, first_row + r),
                          second ? weight_row_address(gate, gate_type, n, first_row + r + half) : nullptr,
                          weight_row_address(up, up_type, n, first_row + r),
                          second ? weight_row_address(up, up_type, n, first_row + r + half) : nullptr};
  float out[4];
  const int32_t each = second ? 2 : 1;
  // The single four-row call needs both matrices of one type and both rows present; otherwise
  // gates and ups go through two calls of `each` rows.
  if (gate_type == up_type && second) {
    const uint8_t* four[4] = {at[0], at[1], at[2], at[3]};
    weight_rows_dot_at(four, gate_type, x, n, 4, out);
  } else {
    // out[0..1] receive the gate rows and out[2..3] the up rows, matching the layout of `at`.
    weight_rows_dot_at(at, gate_type, x, n, each, out);
    weight_rows_dot_at(at + 2, up_type, x, n, each, out + 2);
  }
  gates[r] = out[0];
  ups[r] = out[2];
  if (second) {
    gates[r + half] = out[1];
    ups[r + half] = out[3];
  }
}

// The routed experts' two stages (gate and up rows activated as soon as
// both are known, then the down rows), one team each, rows taken as quarter
// items. With `shared` the shared expert's rows join the same two teams
// (act.act and act.down), two forks fewer per layer; every row is still the
// same dot on one thread.
void expert_stages(Deepseek4Runtime& rt, uint32_t index, Deepseek4Activations& act, bool shared) {
  const Deepseek4Layer& l = rt.layers[index];
  const ExpertTensors t = expert_tensors(rt, l);
  const uint32_t C = rt.hidden, F = rt.expert_ffn, K = rt.top_k;
  const int32_t nc = static_cast<int32_t>(C);
  const TensorRecord* sh_gate = shared ? &deepseek4_tensor(rt, l.ffn_gate_shexp) : nullptr;
  const TensorRecord* sh_up = shared ? &deepseek4_tensor(rt, l.ffn_up_shexp) : nullptr;
  const TensorRecord* sh_down = shared ? &deepseek4_tensor(rt, l.ffn_down_shexp) : nullptr;
  const uint8_t* sh_gate_data = shared ? tensor_data(*rt.model, *sh_gate) : nullptr;
  const uint8_t* sh_up_data = shared ? tensor_data(*rt.model, *sh_up) : nullptr;
  const uint8_t* sh_down_data = shared ? tensor_data(*rt.model, *sh_down) : nullptr;
  // Gate and up: item (k, r) takes rows r and r + half of expert k.
  const uint64_t half = (static_cast<uint64_t>(F) + 1) / 2, routed_up = static_cast<uint64_t>(K) * half;
  // Item count is top_k * half, plus half more for the shared expert; each item dots four rows of
  // C values.
  deepseek4_parallel_rows(static_cast<int64_t>(routed_up + (shared ? half : 0)), 4ull * C, [&](int64_t i) {
    pin_deepseek4_expert_thread();
    const uint64_t u = static_cast<uint64_t>(i);
    // Items past the routed ones belong to the shared expert and write act.gate, act.up and
    // act.act at shared row r.
    if (u >= routed_up) {
      const uint64_t r = u - routed_up;
      gate_up_rows(sh_gate_data, sh_gate->type, sh_up_data, sh_up->type, act.normed.data(), nc, 0, r, half, F,
                   act.gate.data(), act.up.data());
      // Visits exactly the one or two rows this item computed, so SwiGLU runs only once its own
      // gate and up values exist and needs no ordering across threads.
      for (uint64_t m = r; m < F; m += half) act.act[m] = deepseek4_swiglu_value(act.gate[m], act.up[m], rt.swiglu_limit);
      return;
    }
    // With half 4, u 9 gives k 2, r 1: rows 1 and 5 of the third chosen expert.
    const uint64_t k = u / half, r = u % half;
    // Experts flagged done skip both stages and leave their gates_k, ups_k and acts_k rows
    // untouched.
    if (act.expert_done[k] != 0) return;
    float* gates = act.gates_k.data() + k * F;
    float* ups = act.ups_k.data() + k * F;
    gate_up_rows(t.gate_data, t.gate->type, t.up_data, t.up->type, act.normed.data(), nc,
                 static_cast<uint64_t>(act.expert_ids[k]) * F, r, half, F, gates, ups);
    float* acts = act.acts_k.data() + k * F;
    for (uint64_t m = r; m < F; m += half) acts[m] = deepseek4_swiglu_value(gates[m], ups[m], rt.swiglu_limit);
  });
  // Down: quarter items of each expert's rows (and of the shared one's).
  const uint64_t per = deepseek4_quarter_items(C), routed_down = static_cast<uint64_t>(K) * per;
  // Starts only after the first team returns, so every acts_k and act.act row is complete before
  // any down row reads it.
  deepseek4_parallel_rows(static_cast<int64_t>(routed_down + (shared ? per : 0)), 4ull * F, [&](int64_t i) {
    pin_deepseek4_expert_thread();
    const uint64_t u = static_cast<uint64_t>(i);
    if (u >= routed_down) {
      // Shared down rows start at row 0 and land in act.down, which the caller adds to ffn_out
      // unweighted.
      deepseek4_quarter_dot(sh_down_data, sh_down->type, act.act.data(), F, 0, C, u - routed_down, act.down.data());
      return;
    }
    const uint64_t k = u / per;
    if (act.expert_done[k] != 0) return;
    // Down rows of expert e start at e * C; chosen slot k writes its C outputs at downs_k + k * C.
    deepseek4_quarter_dot(t.down_data, t.down->type, act.acts_k.data() + k * F, F,
                          static_cast<uint64_t>(act.expert_ids[k]) * C, C, u % per, act.downs_k.data() + k * C);
  });
  // Weights the routed downs only after both teams finish; the shared act.down is left for the
  // caller to add.
  add_weighted_downs(rt, act);
}

}  // namespace

// The same two stages without the shared expert's rows.
void deepseek4_routed_experts_batched(Deepseek4Runtime& rt, uint32_t index, Deepseek4Activations& act) {
  expert_stages(rt, index, act, false);
}

// Reuses act.gate, act.up, act.act and act.down as scratch for each expert in turn, adding into
// ffn_out in the same k order as the batched schedule.
void deepseek4_routed_experts_one_by_one(Deepseek4Runtime& rt, uint32_t index, Deepseek4Activations& act) {
  const Deepseek4Layer& l = rt.layers[index];
  const uint32_t C = rt.hidden, F = rt.expert_ffn;
  for (uint32_t k = 0; k < rt.top_k; ++k) {
    if (act.expert_done[k] != 0) continue;
    const auto e = static_cast<uint32_t>(act.expert_ids[k]);
    deepseek4_expert_rows(rt, l.ffn_gate_exps, e, act.normed.data(), C, act.gate.data(), F);
    deepseek4_expert_rows(rt, l.ffn_up_exps, e, act.normed.data(), C, act.up.data(), F);
    deepseek4_swiglu_host(act.gate.data(), act.up.data(), F, rt.swiglu_limit, act.act.data());
    deepseek4_expert_rows(rt, l.ffn_down_exps, e, act.act.data(), F, act.down.data(), C);
    const float w = act.expert_weights[k];
    for (uint32_t j = 0; j < C; ++j) act.ffn_out[j] += w * act.down[j];
  }
}

void deepseek4_layer_ffn(Deepseek4Runtime& rt, uint32_t index, float* streams_next, Deepseek4Activations& act,
                         Deepseek4FfnMode mode) {
  const Deepseek4Layer& l = rt.layers[index];
  const uint32_t C = rt.hidden, F = rt.expert_ffn;
  if (mode == Deepseek4FfnMode::PerToken) {
    // ffn_out is zeroed only per token; in Batched mode it already holds the group prefill's
    // weighted sum.
    std::fill(act.ffn_out.begin(), act.ffn_out.end(), 0.0f);
    // Prefetch runs only when enabled and at least one expert is chosen.
    if (rt.prefetch != 0 && rt.top_k != 0) prefetch_experts(rt, l, act);
    const uint64_t start = steady_now_ns();
    // The clock starts before the cached experts, so routed_ns includes their time.
    run_deepseek4_cached_experts(rt, index, l, act);
    // On the host the shared expert rides in the routed experts' teams.
    const bool fused = expert_batch_schedule() && rt.gpu.enabled == 0 && rt.top_k != 0;
    if (fused) {
      expert_stages(rt, index, act, true);
    } else if (expert_batch_schedule()) {
      deepseek4_routed_experts_batched(rt, index, act);
    } else {
      deepseek4_routed_experts_one_by_one(rt, index, act);
    }
    if (rt.top_k != 0) {
      // Counts every chosen expert's bytes, cached or not.
      rt.routed_bytes += static_cast<uint64_t>(rt.top_k) * deepseek4_expert_bytes(rt, l);
      const uint64_t elapsed = steady_now_ns() - start;
      if (fused) {
        // One stage did both; its time is split between the two counters by
        // their rows (the shared expert has one expert's rows of top_k + 1).
        const uint64_t shared = elapsed / (static_cast<uint64_t>(rt.top_k) + 1);
        rt.routed_ns += elapsed - shared;
        rt.shared_ns += shared;
      } else {
        rt.routed_ns += elapsed;
      }
    }
    if (fused) {
      // In the fused path the shared expert's output is already in act.down, so it is added
      // unweighted and the separate shared pass below is skipped.
      for (uint32_t j = 0; j < C; ++j) act.ffn_out[j] += act.down[j];
      finish_ffn(rt, streams_next, act);
      return;
    }
  }

  // The non-fused and Batched paths run the shared expert here: gate and up as one two-item batch
  // against act.normed, SwiGLU on the host, then the down rows.
  const uint64_t shared_start = steady_now_ns();
  const Deepseek4BatchItem gate_up[2] = {{l.ffn_gate_shexp, act.gate.data(), F, 1},
                                         {l.ffn_up_shexp, act.up.data(), F, 1}};
  deepseek4_batched_device_matvec(rt, gate_up, 2, act.normed.data(), C);
  deepseek4_swiglu_host(act.gate.data(), act.up.data(), F, rt.swiglu_limit, act.act.data());
  deepseek4_device_matvec(rt, l.ffn_down_shexp, act.act.data(), F, act.down.data(), static_cast<int>(C));
  for (uint32_t j = 0; j < C; ++j) act.ffn_out[j] += act.down[j];
  rt.shared_ns += steady_now_ns() - shared_start;

  finish_ffn(rt, streams_next, act);
}

void deepseek4_group_prefill_experts(Deepseek4Runtime& rt, uint32_t index, std::vector<Deepseek4Activations>& rows,
                                     uint32_t count) {
  const Deepseek4Layer& l = rt.layers[index];
  const ExpertTensors t = expert_tensors(rt, l);
  const uint32_t C = rt.hidden, F = rt.expert_ffn, K = rt.top_k, E = rt.experts;
  // counts[e] is how many (row, slot) pairs chose expert e; offsets holds their prefix sums, with
  // E + 1 entries.
  std::vector<uint32_t> counts(E, 0), offsets(static_cast<size_t>(E) + 1, 0);
  for (uint32_t j = 0; j < count; ++j) {
    for (uint32_t k = 0; k < K; ++k) ++counts[static_cast<uint32_t>(rows[j].expert_ids[k])];
  }
  // E.g. counts {2, 0, 3} give offsets {0, 2, 2, 5}, so expert 2's pairs occupy slots 2 to 4.
  for (uint32_t e = 0; e < E; ++e) offsets[e + 1] = offsets[e] + counts[e];
  const uint32_t pairs = offsets[E];
  // pairs is count * top_k; order stores each slot's pair as j * K + k, grouped by expert.
  std::vector<uint32_t> order(pairs), filled(E, 0);
  std::vector<const float*> inputs(pairs), outputs(pairs);
  for (uint32_t j = 0; j < count; ++j) {
    for (uint32_t k = 0; k < K; ++k) {
      const auto e = static_cast<uint32_t>(rows[j].expert_ids[k]);
      // filled[e] advances so expert e's pairs fill consecutive slots in row order.
      const uint32_t slot = offsets[e] + filled[e]++;
      order[slot] = j * K + k;
      inputs[slot] = rows[j].normed.data();
      // Each pair's acts_k row is written by the first stage and read as input by the down stage.
      outputs[slot] = rows[j].acts_k.data() + static_cast<uint64_t>(k) * F;
    }
  }
  // Only experts chosen by some row get items.
  std::vector<uint32_t> active;
  for (uint32_t e = 0; e < E; ++e) {
    if (counts[e] != 0) active.push_back(e);
  }
  const int32_t nc = static_cast<int32_t>(C), nf = static_cast<int32_t>(F);
  // Work per item: every vector of the expert against one row.
  const uint64_t per_expert_vectors = (pairs + active.size() - 1) / std::max<size_t>(active.size(), 1);
  // One item per (active expert, gate/up row m) dots that row against every input that chose the
  // expert, so each weight row is read once per chunk.
  deepseek4_parallel_dynamic(static_cast<int64_t>(active.size()) * F, 2ull * C * per_expert_vectors, [&](int64_t i) {
    const uint32_t a = active[static_cast<size_t>(i / F)];
    const uint32_t m = static_cast<uint32_t>(i % F);
    const uint32_t s = offsets[a], c = counts[a];
    float gates[8], ups[8];
    const uint64_t r = static_cast<uint64_t>(a) * F + m;
    // Inputs go in groups of at most 8, e.g. 19 pairs run as 8, 8 and 3.
    for (uint32_t done = 0; done < c; done += 8) {
      const int32_t n = static_cast<int32_t>(std::min<uint32_t>(8, c - done));
      weight_row_dot_multi(t.gate_data, t.gate->type, inputs.data(), static_cast<int32_t>(s + done), n, nc, r, gates);
      weight_row_dot_multi(t.up_data, t.up->type, inputs.data(), static_cast<int32_t>(s + done), n, nc, r, ups);
      for (int32_t j = 0; j < n; ++j) {
        // p decodes to row p / K and slot p % K of that row.
        const uint32_t p = order[s + done + static_cast<uint32_t>(j)];
        rows[p / K].acts_k[static_cast<uint64_t>(p % K) * F + m] =
            deepseek4_swiglu_value(gates[j], ups[j], rt.swiglu_limit);
      }
    }
  });
  // One item per (active expert, down row col); it starts after the first stage has finished every
  // acts_k row.
  deepseek4_parallel_dynamic(static_cast<int64_t>(active.size()) * C, F * per_expert_vectors, [&](int64_t i) {
    const uint32_t a = active[static_cast<size_t>(i / C)];
    const uint32_t col = static_cast<uint32_t>(i % C);
    const uint32_t s = offsets[a], c = counts[a];
    float downs[8];
    const uint64_t r = static_cast<uint64_t>(a) * C + col;
    for (uint32_t done = 0; done < c; done += 8) {
      const int32_t n = static_cast<int32_t>(std::min<uint32_t>(8, c - done));
      weight_row_dot_multi(t.down_data, t.down->type, outputs.data(), static_cast<int32_t>(s + done), n, nf, r, downs);
      for (int32_t j = 0; j < n; ++j) {
        const uint32_t p = order[s + done + static_cast<uint32_t>(j)];
        rows[p / K].downs_k[static_cast<uint64_t>(p % K) * C + col] = downs[j];
      }
    }
  });
  // Each row's ffn_out is zeroed and rebuilt from all top_k slots in k order; expert_done is not
  // consulted here.
  for (uint32_t j = 0; j < count; ++j) {
    Deepseek4Activations& act = rows[j];
    std::fill(act.ffn_out.begin(), act.ffn_out.end(), 0.0f);
    for (uint32_t k = 0; k < K; ++k) {
      const float w = act.expert_weights[k];
      const float* down = act.downs_k.data() + static_cast<uint64_t>(k) * C;
      for (uint32_t c = 0; c < C; ++c) act.ffn_out[c] += w * down[c];
    }
  }
}

}  // namespace tembrisol::v2
