/*
 * Decides which dense feed-forward blocks stay in host memory instead of on the device, and can
 * re-encode the spilled weights to a smaller quantised format for the host. spill_host_ffn weighs
 * the device room against the bytes all static weights need. It marks layers ffn_on_host until the
 * need fits or a requested count is reached; by default it walks from the last layer back and
 * takes quantised blocks first. It then records the totals in rt.host_ffn and calls reencode,
 * which stores the re-encoded tensors in h.buffers keyed by tensor index.
 */
#include "runtime/host_ffn_spill.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/topology.h"
#include "platform/environment.h"
#include "quant/quantize_kquants.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"
#include "runtime/memory_plan.h"
#include "runtime/numeric_settings.h"
#include "runtime/state_geometry.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;

// Each tensor is counted at its size rounded up to 256 bytes, the same rounding device_need and
// ffn_block_bytes use.
uint64_t rounded_size(const NativeRuntime& rt, int64_t index) {
  return round_up_256(rt.model->tensors[static_cast<size_t>(index)].size);
}

// Bytes the static weights need on the device.
uint64_t device_need(const NativeRuntime& rt) {
  uint64_t need = 0;
  for (const LayerPlan& plan : rt.layers) {
    for (int64_t index : plan.tensors) need += rounded_size(rt, index);
  }
  const StaticWeights& w = rt.weights;
  if (!w.embedding_on_host) need += rounded_size(rt, w.token_embedding);
  need += rounded_size(rt, w.final_norm) + rounded_size(rt, w.lm_head);
  // Draft tensors count too. A negative index marks an absent one, and a norm that is the main
  // model's final norm is counted only once.
  if (rt.draft.present) {
    for (int64_t index : rt.draft.plan.tensors) need += rounded_size(rt, index);
    for (int64_t index : {rt.draft.eh_proj, rt.draft.enorm, rt.draft.hnorm, rt.draft.output_norm}) {
      if (index >= 0 && index != w.final_norm) need += rounded_size(rt, index);
    }
  }
  return need;
}

bool block_is_q8_or_kquant(const NativeRuntime& rt, const LayerPlan& plan) {
  const size_t base = layer_ffn_base(rt, plan);
  // The three entries after the layer's feed-forward base are the block's weights; the block
  // qualifies only when all three are already Q8 or K-quant.
  for (size_t p = base + 1; p <= base + 3; ++p) {
    if (!is_q8_or_kquant(rt.model->tensors[static_cast<size_t>(plan.tensors[p])].type)) return false;
  }
  return true;
}

// Maps the setting to the codes that row_bytes_of and format_name use: q8_0, q2_k, q3_k, or off as
// 0. An unset or unknown value falls to the q3_k code.
uint32_t reencode_format() {
  const char* v = env_value("TEMBRISOL_HOST_FFN_FORMAT");
  if (v == nullptr) return 11;
  const std::string s = v;
  if (s == "q2_k") return 10;
  if (s == "q3_k") return 11;
  if (s == "q8_0") return 8;
  if (s == "off") return 0;
  return 11;
}

const char* format_name(uint32_t format) {
  return format == 8 ? "Q8_0" : format == 10 ? "Q2_K" : "Q3_K";
}

// Bytes per encoded row: Q8_0 takes 34 bytes per 32 values, Q2_K 84 per 256 and Q3_K 110 per 256.
// Width 4096 gives 4352, 1344 and 1760 bytes.
uint64_t row_bytes_of(uint32_t format, uint64_t width) {
  switch (format) {
    case 8: return width / 32 * 34;
    case 10: return width / 256 * 84;
    default: return width / 256 * 110;
  }
}

// Decodes each row to f32 and encodes it in the format; false when a row
// failed (the tensor then stays in its stored encoding).
bool reencode_spilled_rows(const NativeRuntime& rt, const TensorRecord& t, uint32_t format,
                           uint64_t width, uint64_t rows, uint64_t row_bytes, uint8_t* out) {
  // One shared flag: once any row fails, the remaining iterations skip their work and the whole
  // tensor reports failure.
  std::atomic<uint8_t> failed{0};
  const uint8_t* data = tensor_data(*rt.model, t);
  const int threads = std::max(1, runtime_thread_count(rt.options.cpu_threads));
#pragma omp parallel num_threads(threads)
  {
    // Each thread keeps its own f32 row buffer and reuses it for all of its rows.
    std::vector<float> row(width);
    const int64_t n = static_cast<int64_t>(rows);
#pragma omp for schedule(static)
    for (int64_t r = 0; r < n; ++r) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        decode_row_f32(data, t.type, static_cast<int32_t>(width), static_cast<uint64_t>(r), row.data());
        uint8_t* target = out + static_cast<uint64_t>(r) * row_bytes;
        if (format == 8) {
          quantize_to_q80(row.data(), width, target);
        } else if (format == 10) {
          quantize_to_q2k(row.data(), width, target);
        } else {
          quantize_to_q3k(row.data(), width, target);
        }
      } catch (...) {
        failed.store(1, std::memory_order_relaxed);
      }
    }
  }
  return failed.load() == 0;
}

void reencode(NativeRuntime& rt) {
  HostFfnSpill& h = rt.host_ffn;
  const uint32_t format = reencode_format();
  // Format 0 (off) or a zero budget disables re-encoding.
  const uint64_t budget = format == 0 ? 0 : host_ffn_q8_budget_bytes();
  if (h.blocks == 0 || budget == 0) return;
  const auto start = std::chrono::steady_clock::now();
  for (const LayerPlan& plan : rt.layers) {
    if (!plan.ffn_on_host) continue;
    const size_t base = layer_ffn_base(rt, plan);
    for (size_t p = base + 1; p <= base + 3; ++p) {
      const int64_t index = plan.tensors[p];
      const TensorRecord& t = rt.model->tensors[static_cast<size_t>(index)];
      if (is_q8_or_kquant(t.type)) continue;
      const uint64_t width = t.dims.empty() ? 0 : t.dims[0];
      const uint64_t block = format == 8 ? 32 : 256;
      uint64_t elements = 1;
      for (uint64_t d : t.dims) elements *= d;
      // Rows must split into whole blocks of the target format (32 values for Q8_0, 256
      // otherwise), and width must fit the int32 the decoder takes. A tensor that fails either
      // test keeps its stored encoding.
      if (width == 0 || width % block != 0 || width > INT32_MAX) continue;
      const uint64_t rows = elements / width;
      if (rows == 0) continue;
      const uint64_t row_bytes = row_bytes_of(format, width);
      const uint64_t length = row_bytes * rows;
      // The budget caps the running total of re-encoded bytes. A tensor that would exceed it is
      // skipped, but a later, smaller one can still fit.
      if (length + h.reencoded_bytes > budget) continue;
      std::vector<uint8_t> bytes(length, 0);
      if (!reencode_spilled_rows(rt, t, format, width, rows, row_bytes, bytes.data())) continue;
      h.reencoded_bytes += length;
      h.format = format;
      // Every re-encoded tensor of a run shares one format, because reencode_format is read once
      // at the top.
      h.buffers[index] = std::move(bytes);
    }
  }
  if (h.reencoded_bytes != 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::fprintf(stderr,
                 "[tembrisol] spilled feed-forward re-encoded to %s for the host: %zu tensors, %llu "
                 "MiB of RAM, %lld ms\n",
                 format_name(h.format), h.buffers.size(),
                 static_cast<unsigned long long>(h.reencoded_bytes / kMiB), static_cast<long long>(ms));
  }
}

}  // namespace

// Bytes that a layer's three feed-forward weights take on the device, rounded as in device_need.
uint64_t ffn_block_bytes(const NativeRuntime& rt, const LayerPlan& plan) {
  const size_t base = layer_ffn_base(rt, plan);
  uint64_t bytes = 0;
  for (size_t p = base + 1; p <= base + 3; ++p) bytes += rounded_size(rt, plan.tensors[p]);
  return bytes;
}

void spill_host_ffn(NativeRuntime& rt) {
  HostFfnSpill& h = rt.host_ffn;
  // Only models whose first layer has a dense feed-forward and whose family is not flagged
  // is_gemma4 take part.
  if (rt.layers.empty() || !rt.layers[0].dense_ffn || rt.family.is_gemma4) return;

  const std::optional<uint64_t> requested = host_ffn_blocks_requested();
  // On the CPU backend the device is host memory: moving blocks "to the
  // host" saves nothing, so only an explicit request spills.
  if (!requested && backend_is_cpu()) return;

  uint64_t need = device_need(rt);
  const bool explicit_budget = rt.options.gpu_budget_bytes != 0;
  uint64_t available = rt.options.gpu_budget_bytes;
  if (!explicit_budget) {
    const DeviceFigures device = probe_device(rt.options.device);
    // Without a budget, the room is free device memory less a reserve of 384 MiB or 1/32 of the
    // total, whichever is larger; a 24 GiB device reserves 768 MiB.
    const uint64_t reserve = std::max<uint64_t>(384 * kMiB, device.total_bytes / 32);
    available = device.available && device.free_bytes > reserve ? device.free_bytes - reserve : 0;
  }
  // With drafting, snapshots count for one slot; otherwise they count for every slot, and at least
  // one.
  const uint64_t slots = drafting_enabled(rt) ? 1 : std::max<uint32_t>(1, rt.slots.slot_count);
  const uint64_t snapshots =
      explicit_budget ? 0 : snapshot_bytes_per_sequence(rt) * rt.prefill.snapshots.size() * slots;
  // The reserve adds the snapshots, a margin of 1 MiB or 1/64 of available, the slot state, the
  // workspace and the expert staging.
  uint64_t reserve = snapshots + std::max<uint64_t>(kMiB, available / 64) + rt.slots.slot_state_total +
                     rt.device.workspace_bytes + rt.expert_plan.staging_bytes;
  uint64_t largest = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.dense_ffn) largest = std::max(largest, ffn_block_bytes(rt, plan));
  }
  // When the weights do not fit as they are, the largest dense block is reserved as well, since
  // spilling needs that much staging; the room below then shrinks by it.
  if ((available > reserve ? available - reserve : 0) < need) reserve += largest;
  const uint64_t room = available > reserve ? available - reserve : 0;

  // An explicit request spills that many blocks, or fewer when there are not enough dense layers;
  // otherwise spilling goes on until the remaining need fits the room.
  auto should_spill = [&] {
    if (requested) return h.blocks < *requested;
    return room < need;
  };
  auto spill = [&](LayerPlan& plan) {
    const uint64_t bytes = ffn_block_bytes(rt, plan);
    plan.ffn_on_host = 1;
    // need is reduced without going below zero.
    need -= std::min(need, bytes);
    h.spilled_bytes += bytes;
    h.blocks += 1;
  };
  const char* order = env_value("TEMBRISOL_HOST_FFN_ORDER");
  if (order != nullptr && std::string(order) == "naive") {
    for (LayerPlan& plan : rt.layers) {
      if (!should_spill()) break;
      if (plan.dense_ffn && !plan.ffn_on_host) spill(plan);
    }
  } else {
    // Default order walks from the last layer back. The first pass takes only blocks already Q8 or
    // K-quant, and the second takes any dense block still on the device.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = rt.layers.size(); i-- > 0;) {
        if (!should_spill()) break;
        LayerPlan& plan = rt.layers[i];
        if (!plan.dense_ffn || plan.ffn_on_host) continue;
        if (pass == 0 && !block_is_q8_or_kquant(rt, plan)) continue;
        spill(plan);
      }
    }
  }
  if (h.blocks == 0) return;
  // The largest dense block sets the staging size used to move a spilled block's weights.
  h.staging_bytes = largest;
  reencode(rt);
  std::fprintf(stderr, "[tembrisol] dense feed-forward: %u of %zu blocks on CPU (%llu MiB spilled)\n",
               h.blocks, rt.layers.size(), static_cast<unsigned long long>(h.spilled_bytes / kMiB));
}

}  // namespace tembrisol::v2
