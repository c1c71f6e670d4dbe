/*
 * Computes the MoVA value-expert layer. The code routes every row on the device, downloads the
 * selected experts, weights and inputs, then splits each selection into a hit in the device expert
 * cache or a miss. Hits go into per-row pointer and weight tables, which are uploaded to drive one
 * device kernel. Some misses are admitted into cache slots and uploaded, but all misses of the
 * call are still computed on the host. The host partial is uploaded and added into the device
 * output. Every device step is queued on the main stream, in that order.
 */
#include "runtime/experts/value_experts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/cpu/topology.h"
#include "backend/gpu/gpu_launch.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/experts/expert_records.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure here, including those found by the .at() lookups, reaches the caller as an
// exception.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Same clamped SiLU as host_silu: the clamp bounds only the exponent.
float value_silu(float g) {
  const float c = std::min(80.0f, std::max(-80.0f, g));
  return g / (1.0f + std::exp(-c));
}

bool mova_trace_enabled() {
  static const bool on = env_switch_set("TEMBRISOL_MOVA_TRACE");
  return on;
}

// Process-wide trace totals, printed and reset every 256 calls.
struct MovaTrace {
  // Millisecond sums of the four timed phases, plus the miss and admission counts, over the calls
  // since the last print.
  double route = 0, tables = 0, admit = 0, host = 0, misses = 0, admitted = 0;
  uint32_t calls = 0;
};
MovaTrace& mova_trace() {
  static MovaTrace trace;
  return trace;
}

// regions.at throws for a region index the layout does not have.
template <typename T>
T* region_at(void* base, const WorkspaceLayout& layout, int which) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + layout.regions.at(static_cast<size_t>(which)).offset);
}

uint64_t region_bytes(const WorkspaceLayout& layout, int which) {
  return layout.regions.at(static_cast<size_t>(which)).bytes;
}

// Q8_0 and type ids 10 through 14 take the batched form that decodes each weight row once per
// call.
bool batched_type(GgmlType t) {
  const uint32_t id = static_cast<uint32_t>(t);
  return t == GgmlType::Q8_0 || (id >= 10 && id <= 14);
}

}  // namespace

// The rows variant names the table-driven kernel used here. nullptr for any other type makes the
// device path fail as soon as a call has a hit.
const char* value_experts_kernel_name(int32_t type, bool rows) {
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: return rows ? "q8_value_experts_rows" : "q8_value_experts";
    case GgmlType::Q4_K: return rows ? "q4k_value_experts_rows" : "q4k_value_experts";
    case GgmlType::Q5_K: return rows ? "q5k_value_experts_rows" : "q5k_value_experts";
    case GgmlType::Q6_K: return rows ? "q6k_value_experts_rows" : "q6k_value_experts";
    default: return nullptr;
  }
}

// Each partial entry [t, c] becomes the sum, over row t's misses, of silu(dot(row c of the miss's
// expert, input t)) × weight; rows without misses get 0.
void mova_value_experts_cpu(const NativeRuntime& rt, const LayerPlan& plan, const std::vector<ValueExpertMiss>& misses,
                            const float* inputs, float* partial, int32_t rows, int32_t width) {
  const TembrisolV2Model& model = *rt.model;
  const TensorRecord& tensor = model.tensors.at(static_cast<size_t>(plan.role(LayerRole::ValueExperts)));
  const GgmlType type = tensor.type;
  // The row kernels throw for a type they cannot decode; the type is refused
  // here, on the calling thread, before any worker starts.
  if (!weight_type_host_decodable(type)) {
    fail("unsupported native CPU expert quantization: " + ggml_type_id_text(static_cast<int32_t>(type)));
  }
  const uint64_t experts = model.config.value_expert_count;
  const int32_t hidden = static_cast<int32_t>(model.config.embedding_length);
  // Whole rows of blocks: a record's size runs on to the next tensor.
  const uint64_t slice_bytes = expert_slice_bytes(tensor, experts);
  const uint8_t* base = tensor_data(model, tensor);
  const auto slice = [&](int32_t e) { return base + static_cast<uint64_t>(e) * slice_bytes; };
  // One worker thread count serves both forms.
  const int threads = std::max(1, job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores));
  const size_t total = static_cast<size_t>(rows) * static_cast<size_t>(width);

  // Batched form for more than one row: misses are grouped by expert, ascending, and at() throws
  // for an expert id of experts or more.
  if (rows > 1 && batched_type(type)) {
    // Misses of one expert share one decode of each of its weight rows.
    std::vector<std::vector<int32_t>> by_expert(experts);
    for (size_t i = 0; i < misses.size(); ++i) by_expert.at(static_cast<size_t>(misses[i].expert)).push_back(int32_t(i));
    std::vector<int32_t> active;
    for (uint64_t e = 0; e < experts; ++e) {
      if (!by_expert[e].empty()) active.push_back(static_cast<int32_t>(e));
    }
    // Zeroed first because the items below add into their entries.
    std::fill(partial, partial + total, 0.0f);
    // Each output feature belongs to one item: the items write disjoint
    // partial entries.
    host_for(threads, width, [&](int64_t c) {
      thread_local std::vector<float> row;
      thread_local std::vector<const float*> vectors;
      thread_local std::vector<float> dots;
      row.resize(static_cast<size_t>(hidden));
      for (int32_t e : active) {
        const std::vector<int32_t>& list = by_expert[static_cast<size_t>(e)];
        // Row c of expert e is decoded once for all of that expert's misses. Three misses of
        // expert 5 in rows 0, 1 and 2 give one decode and three dots.
        decode_row_f32(slice(e), type, hidden, static_cast<uint64_t>(c), row.data());
        vectors.clear();
        for (int32_t i : list) vectors.push_back(inputs + static_cast<size_t>(misses[size_t(i)].row) * hidden);
        dots.resize(list.size());
        host_dot_vectors(row.data(), vectors.data(), static_cast<int32_t>(list.size()), hidden, dots.data());
        for (size_t j = 0; j < list.size(); ++j) {
          const ValueExpertMiss& m = misses[static_cast<size_t>(list[j])];
          partial[static_cast<size_t>(m.row) * width + static_cast<size_t>(c)] += value_silu(dots[j]) * m.weight;
        }
      }
    });
    return;
  }

  // Per (row, output) item, over the row's misses in rank order.
  std::vector<size_t> first(static_cast<size_t>(rows) + 1, 0);
  for (const ValueExpertMiss& m : misses) first.at(static_cast<size_t>(m.row) + 1) += 1;
  for (int32_t t = 0; t < rows; ++t) first[size_t(t) + 1] += first[size_t(t)];
  host_for(threads, static_cast<int64_t>(total), [&](int64_t item) {
    // Items run row-major; with width 512, item 1030 is row 2, output 6.
    const int32_t t = static_cast<int32_t>(item / width);
    const int32_t c = static_cast<int32_t>(item % width);
    const float* x = inputs + static_cast<size_t>(t) * hidden;
    float sum = 0.0f;
    for (size_t i = first[size_t(t)]; i < first[size_t(t) + 1]; ++i) {
      const ValueExpertMiss& m = misses[i];
      // Each item decodes and dots one weight row per miss, so a weight row shared by several rows
      // is decoded again for each of them.
      const float g = weight_row_dot(slice(m.expert), type, x, hidden, static_cast<uint64_t>(c));
      sum += value_silu(g) * m.weight;
    }
    partial[static_cast<size_t>(item)] = sum;
  });
}

void mova_value_experts_gpu(NativeRuntime& rt, const LayerPlan& plan, int32_t layer, const float* x, float* out,
                            int32_t rows, void* route_event, bool admit, bool count, ExpertPrefetchState* prefetch) {
  const bool trace = mova_trace_enabled();
  const Clock::time_point start = Clock::now();
  const ArchConfig& c = rt.model->config;
  ValueExperts& v = rt.value_experts;
  const WorkspaceLayout& dl = rt.device.value_expert_layout;
  const WorkspaceLayout& hl = rt.device.value_expert_host_layout;
  const int32_t E = static_cast<int32_t>(c.value_expert_count);
  const int32_t K = static_cast<int32_t>(c.value_expert_used_count);
  const int32_t H = static_cast<int32_t>(c.embedding_length);
  const int64_t D = static_cast<int64_t>(plan.kv_head_count) * plan.head_dim;
  // Each row's router logits take 4 × E bytes, so the logits region bounds the rows. For example,
  // a 65536-byte region with 64 experts gives 256 rows. A layout with too few regions, or E = 0,
  // gives 0, so every call fails.
  const uint64_t capacity_rows =
      dl.regions.size() >= static_cast<size_t>(kValueExpertBufferCount) && E != 0
          ? region_bytes(dl, int(ValueExpertBuffer::RouterLogits)) / (4ull * static_cast<uint64_t>(E))
          : 0;
  // The value rows, and the per-row router, selection and table areas, all
  // hold the batch.
  if (rows < 1 || v.device_scratch == nullptr || v.host_scratch == nullptr ||
      hl.regions.size() < static_cast<size_t>(kValueExpertBufferCount) ||
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(D) * 4 > region_bytes(dl, int(ValueExpertBuffer::Rows)) ||
      static_cast<uint64_t>(rows) > capacity_rows) {
    fail("native V2-Avoziri MoVA row batch exceeds its workspace");
  }
  void* stream = rt.streams.main_stream;
  float* logits = region_at<float>(v.device_scratch, dl, int(ValueExpertBuffer::RouterLogits));
  int32_t* ids = region_at<int32_t>(v.device_scratch, dl, int(ValueExpertBuffer::ExpertIds));
  float* weights = region_at<float>(v.device_scratch, dl, int(ValueExpertBuffer::ExpertWeights));
  uint64_t* pointer_table = region_at<uint64_t>(v.device_scratch, dl, int(ValueExpertBuffer::RoutePairs));
  float* weight_table = region_at<float>(v.device_scratch, dl, int(ValueExpertBuffer::RouteList));
  int32_t* count_table = region_at<int32_t>(v.device_scratch, dl, int(ValueExpertBuffer::RouteRows));
  float* device_partial = region_at<float>(v.device_scratch, dl, int(ValueExpertBuffer::Rows));
  int32_t* host_ids = region_at<int32_t>(v.host_scratch, hl, int(ValueExpertHostBuffer::SelectionA));
  float* host_weights = region_at<float>(v.host_scratch, hl, int(ValueExpertHostBuffer::SelectionB));
  uint64_t* host_pointers = region_at<uint64_t>(v.host_scratch, hl, int(ValueExpertHostBuffer::Pairs));
  float* host_table = region_at<float>(v.host_scratch, hl, int(ValueExpertHostBuffer::List));
  int32_t* host_counts = region_at<int32_t>(v.host_scratch, hl, int(ValueExpertHostBuffer::Rows));
  float* host_inputs = region_at<float>(v.host_scratch, hl, int(ValueExpertHostBuffer::RowsIn));
  float* host_partial = region_at<float>(v.host_scratch, hl, int(ValueExpertHostBuffer::RowsOut));

  // Route on the device.
  const int64_t bias_tensor = plan.role(LayerRole::ValueGateBias);
  const void* bias = bias_tensor >= 0 ? rt.weights.device_tensors.at(static_cast<size_t>(bias_tensor)) : nullptr;
  {
    const float* l = logits;
    int32_t r = rows, e = E, k = K, normalize = c.expert_weights_norm != 0 ? 1 : 0;
    float scale = c.expert_weights_scale;
    void* args[] = {&l, &bias, &ids, &weights, &r, &e, &k, &normalize, &scale};
    // The launch uses one block of 256 threads per row, with E × 8 bytes of shared memory.
    if (tembrisol_gpu_launch_named("route_topk_sigmoid_bias_rows", static_cast<uint32_t>(rows), 1, 256,
                                   static_cast<uint32_t>(E) * 8, stream, args) != 0) {
      fail(launch_failure_text("native V2-Avoziri MoVA kernel failed: ", "route_topk_sigmoid_bias_rows"));
    }
  }
  const uint64_t selections = static_cast<uint64_t>(rows) * static_cast<uint64_t>(K);
  // The inputs are downloaded here too, so that the host misses read host_inputs later. The event
  // is recorded before the output reset is queued, so the sync waits for the downloads, not for
  // the reset.
  if (tembrisol_gpu_download(host_ids, ids, selections * 4, stream) != 0 ||
      tembrisol_gpu_download(host_weights, weights, selections * 4, stream) != 0 ||
      tembrisol_gpu_download(host_inputs, x, static_cast<uint64_t>(rows) * static_cast<uint64_t>(H) * 4, stream) != 0 ||
      tembrisol_gpu_event_record(route_event, stream) != 0) {
    fail("native V2-Avoziri MoVA route transfer failed");
  }
  const uint64_t out_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(D) * 4;
  if (tembrisol_gpu_memset(out, 0, out_bytes, stream) != 0) fail("native V2-Avoziri MoVA output reset failed");
  if (tembrisol_gpu_event_sync(route_event) != 0) fail("native V2-Avoziri MoVA route synchronization failed");
  const Clock::time_point routed = Clock::now();

  // A prefetch queued for this layer must land before the hit kernel reads its slots, so the main
  // stream waits on its event; the pending flag is then cleared.
  if (v.prefetch_pending && v.prefetch_layer == layer) {
    if (v.prefetch_event != nullptr && tembrisol_gpu_stream_wait_event(stream, v.prefetch_event) != 0) {
      fail("native V2-Avoziri prefetch wait failed");
    }
    v.prefetch_pending = 0;
    v.prefetch_layer = -1;
  }
  // Next-layer prefetch runs only for single-row calls, using this layer's host selections.
  if (prefetch != nullptr && rows == 1) prefetch_next_layer_value_experts(rt, *prefetch, layer, host_ids, K);

  // Hits into the device tables, misses into the host list, admissions.
  auto& counters = rt.counters.value_experts;
  uint64_t& clock = rt.expert_cache.clock;
  const uint64_t stride = v.bundle_bytes;
  const uint64_t staging_capacity = static_cast<uint64_t>(K) * v.bundle_bytes;
  std::vector<ValueExpertMiss> misses;
  struct Admitted {
    int32_t expert;
    int64_t slot;
  };
  std::vector<Admitted> admitted;
  bool any_hit = false;
  // Hits are packed at t × K + host_counts[t], so a row's hits fill the first entries of its K and
  // misses leave no gaps; the kernel reads the count per row.
  std::fill(host_counts, host_counts + rows, 0);
  for (int32_t t = 0; t < rows; ++t) {
    for (int32_t j = 0; j < K; ++j) {
      const int32_t u = host_ids[static_cast<size_t>(t) * K + j];
      const float w = host_weights[static_cast<size_t>(t) * K + j];
      if (u < 0 || u >= E) fail("native V2-Avoziri MoVA selected an invalid value expert");
      // Usage counts stop at 0xFFFFFFFF. Whenever the shared clock's low 15 bits become zero,
      // which is every 32768 ticks, all counts above 1 are halved, rounding up, so 5 becomes 3.
      // Usage entries beyond v.usage are skipped.
      if (count) {
        clock += 1;
        const size_t at = static_cast<size_t>(layer) * static_cast<size_t>(E) + static_cast<size_t>(u);
        if (at < v.usage.size()) {
          ExpertUsage& usage = v.usage[at];
          if (usage.count != 0xFFFFFFFFu) usage.count += 1;
          usage.tick = clock;
        }
        if ((clock & 0x7FFF) == 0) {
          for (ExpertUsage& usage : v.usage) {
            if (usage.count > 1) usage.count = (usage.count + 1) >> 1;
          }
        }
      }
      // Without cache slots every selection is a host miss and nothing is admitted.
      if (v.slots.empty()) {
        counters.counters[0] += 1;
        misses.push_back({t, u, w});
        continue;
      }
      const uint64_t key = expert_key(static_cast<uint64_t>(layer), static_cast<uint64_t>(u));
      const auto found = v.slot_map.find(key);
      if (found != v.slot_map.end()) {
        ExpertCacheSlot& slot = v.slots.at(static_cast<size_t>(found->second));
        slot.tick = clock;
        slot.used = 1;
        counters.counter_1 += 1;
        const size_t entry = static_cast<size_t>(t) * K + static_cast<size_t>(host_counts[t]);
        // The device address of a hit is the cache base plus slot × bundle_bytes.
        host_pointers[entry] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v.cache)) + found->second * stride;
        host_table[entry] = w;
        host_counts[t] += 1;
        any_hit = true;
        continue;
      }
      counters.counters[0] += 1;
      misses.push_back({t, u, w});
      // A miss is still computed on the host in this call even when it is admitted. Each expert is
      // admitted at most once per call, and the staging capacity of K bundles caps the admissions
      // at K; admit_value_expert returns -1 when it gives no slot.
      const bool known = std::any_of(admitted.begin(), admitted.end(), [&](const Admitted& a) { return a.expert == u; });
      if (admit && !known && (admitted.size() + 1) * stride <= staging_capacity) {
        const int64_t s = admit_value_expert(rt, static_cast<uint32_t>(layer), static_cast<uint32_t>(u));
        if (s != -1) {
          ExpertCacheSlot& slot = v.slots.at(static_cast<size_t>(s));
          // The slot is taken now; its key is published only once its
          // upload is queued, so no later row of this call reads the slot
          // before its bytes are there (the kernel runs before the upload).
          slot.key = key;
          slot.resident = 1;
          clock += 1;
          slot.tick = clock;
          admitted.push_back({u, s});
        }
      }
    }
  }

  const TensorRecord& tensor = rt.model->tensors.at(static_cast<size_t>(plan.role(LayerRole::ValueExperts)));
  // The hit kernel runs only when some row has a hit, with one block per output feature and row. A
  // type without a device kernel fails here, and only here.
  if (any_hit) {
    const char* kernel = value_experts_kernel_name(static_cast<int32_t>(tensor.type), true);
    if (kernel == nullptr) fail("native V2-Avoziri value-expert quantization has no device kernel");
    if (tembrisol_gpu_upload(pointer_table, host_pointers, selections * 8, stream) != 0 ||
        tembrisol_gpu_upload(weight_table, host_table, selections * 4, stream) != 0 ||
        tembrisol_gpu_upload(count_table, host_counts, static_cast<uint64_t>(rows) * 4, stream) != 0) {
      fail("native V2-Avoziri MoVA table upload failed");
    }
    const uint64_t* p = pointer_table;
    const float* wt = weight_table;
    const int32_t* ct = count_table;
    int32_t h = H, d = static_cast<int32_t>(D), k = K, r = rows;
    void* args[] = {&p, &wt, &ct, &x, &out, &h, &d, &k, &r};
    if (tembrisol_gpu_launch_named(kernel, static_cast<uint32_t>(D), static_cast<uint32_t>(rows), 256, 0, stream,
                                   args) != 0) {
      fail(launch_failure_text("native V2-Avoziri MoVA kernel failed: ", kernel));
    }
  }
  const Clock::time_point tabled = Clock::now();

  // The admitted experts' slices into their slots.
  if (!admitted.empty()) {
    // Slot bytes are copied with the expert's slice size, while slots are spaced by bundle_bytes.
    const uint64_t slice = expert_slice_bytes(tensor, static_cast<uint64_t>(E));
    const uint8_t* data = tensor_data(*rt.model, tensor);
    uint8_t* cache = static_cast<uint8_t*>(v.cache);
    // Registered weights are uploaded straight from the mapped tensor. Otherwise the code waits
    // for the previous call's staging event before overwriting the staging buffer, then records
    // that event again after queuing these uploads.
    if (plan.experts_registered) {
      for (const Admitted& a : admitted) {
        if (tembrisol_gpu_upload(cache + static_cast<uint64_t>(a.slot) * stride, data + a.expert * slice, slice,
                                 stream) != 0) {
          fail("native V2-Avoziri value-expert DMA upload failed");
        }
      }
    } else {
      if (v.event != nullptr && tembrisol_gpu_event_sync(v.event) != 0) fail("native V2-Avoziri MoVA stage fence failed");
      uint8_t* staging = static_cast<uint8_t*>(v.staging);
      for (size_t i = 0; i < admitted.size(); ++i) {
        std::memcpy(staging + i * stride, data + static_cast<uint64_t>(admitted[i].expert) * slice, slice);
        if (tembrisol_gpu_upload(cache + static_cast<uint64_t>(admitted[i].slot) * stride, staging + i * stride, slice,
                                 stream) != 0) {
          fail("native V2-Avoziri value-expert upload failed");
        }
      }
      if (v.event != nullptr && tembrisol_gpu_event_record(v.event, stream) != 0) {
        fail("native V2-Avoziri MoVA stage event failed");
      }
    }
  }
  // Keys are published after the uploads are queued on the same stream, so any later kernel that
  // finds these slots runs after their bytes arrive.
  for (const Admitted& a : admitted) {
    v.slot_map[expert_key(static_cast<uint64_t>(layer), static_cast<uint64_t>(a.expert))] =
        static_cast<uint64_t>(a.slot);
  }
  const Clock::time_point uploaded = Clock::now();

  // The host part of the misses, added into out.
  if (!misses.empty()) {
    const Clock::time_point host = Clock::now();
    // The host computes all rows × D entries, with zeros for rows without misses, and counters[1]
    // accumulates its nanoseconds. scaled_add with scale 1 then adds the uploaded partial into
    // out, using one block per 256 entries, so n = 1000 runs 4 blocks.
    mova_value_experts_cpu(rt, plan, misses, host_inputs, host_partial, rows, static_cast<int32_t>(D));
    counters.counters[1] += elapsed_ns(host);
    if (tembrisol_gpu_upload(device_partial, host_partial, out_bytes, stream) != 0) {
      fail("native V2-Avoziri MoVA partial upload failed");
    }
    float* target = out;
    const float* source = device_partial;
    float one = 1.0f;
    int32_t n = static_cast<int32_t>(static_cast<int64_t>(rows) * D);
    void* args[] = {&target, &source, &one, &n};
    if (tembrisol_gpu_launch_named("scaled_add", static_cast<uint32_t>((n + 255) / 256), 1, 256, 0, stream, args) !=
        0) {
      fail(launch_failure_text("native V2-Avoziri MoVA kernel failed: ", "scaled_add"));
    }
  }

  if (trace) {
    MovaTrace& tr = mova_trace();
    tr.route += std::chrono::duration<double, std::milli>(routed - start).count();
    tr.tables += std::chrono::duration<double, std::milli>(tabled - routed).count();
    tr.admit += std::chrono::duration<double, std::milli>(uploaded - tabled).count();
    tr.host += ms_since(uploaded);
    tr.misses += static_cast<double>(misses.size());
    tr.admitted += static_cast<double>(admitted.size());
    // Averages over 256 calls, then resets; the printed rows value is that of the last call only.
    if (++tr.calls == 256) {
      std::fprintf(stderr,
                   "[mova-trace] per call: route+sync %.3f ms, tables+kernel %.3f ms, admit %.3f ms, host+add %.3f "
                   "ms; misses %.2f admitted %.2f (rows=%d)\n",
                   tr.route / 256, tr.tables / 256, tr.admit / 256, tr.host / 256, tr.misses / 256,
                   tr.admitted / 256, rows);
      tr = MovaTrace{};
    }
  }
}

}  // namespace tembrisol::v2
