/*
 * Stages a prefill layer's most-routed experts into a device arena so they can be computed on the
 * device. plan_streamed_experts validates the routes, chooses the experts that fit in its half of
 * the arena, and builds a StreamUploadJob. upload_streamed_experts copies the slices into a host
 * mirror, on a worker thread or inline, then uploads them and records events on the prefetch
 * stream. The plan then groups the routes of staged experts by entry and zeroes their weights in
 * the caller's block. Layer parity picks the arena half and the events, so consecutive layers use
 * different buffers, and each parity has two alternating host mirrors.
 */
#include "runtime/experts/expert_streaming.h"

#include <omp.h>

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "backend/cpu/topology.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/experts/region_failure.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Event slots: the second pipeline half's route event is slot 0 of the
// pipeline events; then the upload-done and the compute-done event of each
// parity.
void* upload_done_event(const NativeRuntime& rt, int parity) {
  // Parity 0 uses slot 1 and parity 1 uses slot 2.
  return rt.streams.pipeline_route_events[static_cast<size_t>(1 + parity)];
}
void* compute_done_event(const NativeRuntime& rt, int parity) {
  // Parity 0 uses slot 3 and parity 1 uses slot 4.
  return rt.streams.pipeline_route_events[static_cast<size_t>(3 + parity)];
}
void* mirror_done_event(const NativeRuntime& rt, int parity, int alternation) {
  // There are four mirror events, indexed parity * 2 + alternation.
  return rt.streams.mirror_events[static_cast<size_t>(parity * 2 + alternation)];
}

bool non_temporal_staging() {
  // Needs AVX-512 at run time and TEMBRISOL_STREAM_COPY_NT not set to zero; it is on by default.
  // Decided once per process.
  static const bool on = (tembrisol_cpu_features() & kCpuAvx512) != 0 && env_on_unless_zero("TEMBRISOL_STREAM_COPY_NT", true);
  return on;
}

// Whole 64-byte units with streaming stores (the caller passes a multiple
// of 64 and a 64-byte-aligned destination).
__attribute__((target("avx512f"))) void copy_nontemporal_avx512(uint8_t* destination, const uint8_t* source,
                                                                 uint64_t bytes) {
  // A tail shorter than 64 bytes is not copied; copy_slice calls this only for multiples of 64.
  for (uint64_t i = 0; i + 64 <= bytes; i += 64) {
    const __m512i v = _mm512_loadu_si512(source + i);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(destination + i), v);
  }
  _mm_sfence();
}

void copy_slice(uint8_t* destination, const uint8_t* source, uint64_t bytes) {
  // The source may be unaligned because loads are unaligned. Any other size or destination
  // alignment falls back to memcpy.
  if (non_temporal_staging() && bytes % 64 == 0 && reinterpret_cast<uintptr_t>(destination) % 64 == 0) {
    copy_nontemporal_avx512(destination, source, bytes);
  } else {
    std::memcpy(destination, source, bytes);
  }
}

}  // namespace

StreamGeometry stream_geometry(const NativeRuntime& rt) {
  StreamGeometry g;
  g.device = static_cast<uint8_t*>(rt.expert_plan.stream_arena);
  g.mirror = static_cast<uint8_t*>(rt.expert_plan.stream_arena_host);
  g.block = rt.expert_plan.stream_arena_bytes;
  // Each parity's share is half the block rounded down to 256 bytes: a block of 1000 gives 256.
  g.bytes = g.block / 512 * 256;
  return g;
}

int stream_worker_threads_from(const char* value) {
  // Accepts 1 to 16, clamping values outside that range; otherwise the default of 4 is used.
  static const WholeRule rule{.first = 1, .last = 16, .clamp = true, .otherwise = "the default 4"};
  return static_cast<int>(whole_from("TEMBRISOL_STREAM_WORKER_THREADS", value, rule).value_or(4));
}

bool stream_worker_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_STREAM_WORKER", true);
  return on;
}

int stream_worker_threads() {
  static const int threads = stream_worker_threads_from(env_value("TEMBRISOL_STREAM_WORKER_THREADS"));
  return threads;
}

double upload_streamed_experts(StreamUploadJob& job) {
  const double start = moe_profile_now_ms();
  // Three items per expert (gate, up, down), handed out dynamically so threads share the slice
  // copies.
  const int64_t items = 3 * static_cast<int64_t>(job.experts.size());
  RegionFailure failure;
  const int team = bounded_thread_count(job.threads, usable_processors());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (int64_t i = 0; i < items; ++i) {
    try {
      const size_t n = static_cast<size_t>(i / 3);
      const int part = static_cast<int>(i % 3);
      const uint64_t expert = static_cast<uint64_t>(job.experts[n]);
      // The destination is the expert's stride-sized bundle in the mirror plus the role's offset;
      // the source is the role's stack plus length * expert id.
      copy_slice(job.mirror + n * job.stride + job.offset[part], job.source[part] + job.length[part] * expert,
                 job.length[part]);
    } catch (...) {
      // Exceptions cannot leave the OpenMP region, so they are captured and rethrown after the
      // loop.
      failure.capture();
    }
  }
  failure.rethrow();
  NativeRuntime& rt = *job.rt;
  void* stream = rt.streams.prefetch_stream;
  // Order matters: mirror_done then signals that the mirror may be rewritten, and upload_done that
  // the device bytes are in place.
  if (tembrisol_gpu_upload(job.device, job.mirror, job.total, stream) != 0 ||
      tembrisol_gpu_event_record(job.mirror_done, stream) != 0 ||
      tembrisol_gpu_event_record(job.upload_done, stream) != 0) {
    fail("native Qwen prefill expert stream upload failed");
  }
  // The low bit of this per-parity count picks the next mirror alternation.
  rt.expert_plan.stream_uploads[static_cast<size_t>(job.parity)] += 1;
  if (!moe_profile_enabled()) return 0.0;
  MoeDecodeProfile& profile = moe_decode_profile();
  profile.prefill_upload_ms += moe_profile_now_ms() - start;
  // Returns the accumulated profile total, not this call's time, and 0 when profiling is off.
  return profile.prefill_upload_ms;
}

// The job is taken by value so the thread owns it; *error is written only when the upload throws.
void stream_upload_thread_main(StreamUploadJob job, std::exception_ptr* error) {
  try {
    upload_streamed_experts(job);
  } catch (...) {
    *error = std::current_exception();
  }
}

void plan_streamed_experts(NativeRuntime& rt, StreamPlan& plan, const RoutedExpertTensors& x, size_t layer,
                           const int32_t* ids, float* weights, int32_t rows, int32_t k, uint64_t position,
                           std::thread& worker, std::exception_ptr& worker_error, StreamedRoutes& routes) {
  const int32_t E = static_cast<int32_t>(x.experts);
  const int64_t total = static_cast<int64_t>(rows) * k;
  std::vector<int32_t> counts(static_cast<size_t>(E), 0);
  // Zero-weight entries are skipped. Rows hold k entries each, so an expert counted more than
  // `rows` times means some row chose it twice.
  for (int64_t a = 0; a < total; ++a) {
    if (weights[a] == 0.0f) continue;
    if (ids[a] < 0 || ids[a] >= E) fail("native Qwen rows forward selected an invalid expert");
    if (++counts[static_cast<size_t>(ids[a])] > rows) {
      fail("native Qwen rows forward routed one token to the same expert more than once (non-finite router logits at "
           "position " +
           std::to_string(position) + ")");
    }
  }
  const int parity = static_cast<int>(layer & 1);
  const StreamGeometry g = stream_geometry(rt);
  const double plan_start = moe_profile_now_ms();
  // Same layer as the current plan: the staged experts are kept and only their route lists are
  // rebuilt.
  if (plan.layer == static_cast<int32_t>(layer)) {
    for (StagedExpert& s : plan.entries) s.first_route = s.route_count = 0;
  } else {
    uint64_t stride = x.bundle_bytes();
    // The stride is rounded up to 256 bytes: a bundle of 1000 bytes gives 1024.
    stride = (stride + 255) / 256 * 256;
    std::vector<int32_t> order;
    for (int32_t e = 0; e < E; ++e) {
      if (counts[static_cast<size_t>(e)] > 0) order.push_back(e);
    }
    // Ordered by route count, descending; stable, so ties keep ascending expert order.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return counts[static_cast<size_t>(a)] > counts[static_cast<size_t>(b)];
    });
    StreamPlan next;
    next.layer = static_cast<int32_t>(layer);
    next.entry_of_expert.assign(static_cast<size_t>(E), -1);
    // The prefetch stream waits until compute of the previous layer with this parity is done
    // before its half is overwritten.
    if (tembrisol_gpu_stream_wait_event(rt.streams.prefetch_stream, compute_done_event(rt, parity)) != 0) {
      fail("native Qwen prefill expert stream fence failed");
    }
    const bool nvfp4 = x.type[0] == GgmlType::NVFP4 && x.type[1] == GgmlType::NVFP4 && x.type[2] == GgmlType::NVFP4;
    uint64_t staged = 0;
    for (int32_t e : order) {
      // Staging stops at the first expert that does not fit; unstaged experts keep their weights.
      if (staged + stride > g.bytes) break;
      const uint32_t u = static_cast<uint32_t>(e);
      // The staged path applies no per-expert scales.
      if (!nvfp4 && (expert_scale(rt, x.scale[0], u) != 1.0f || expert_scale(rt, x.scale[1], u) != 1.0f ||
                     expert_scale(rt, x.scale[2], u) != 1.0f)) {
        // Unless all three types are NVFP4, experts with any non-unit scale are not staged.
        continue;
      }
      StagedExpert s;
      s.expert = e;
      s.device_address = reinterpret_cast<uint64_t>(g.device + static_cast<uint64_t>(parity) * g.bytes + staged);
      next.entry_of_expert[static_cast<size_t>(e)] = static_cast<int32_t>(next.entries.size());
      next.entries.push_back(s);
      staged += stride;
      rt.expert_plan.streamed_expert_bytes += x.bundle_bytes();
    }
    if (staged > 0) {
      const uint64_t uploads = rt.expert_plan.stream_uploads[static_cast<size_t>(parity)];
      const int alternation = static_cast<int>(uploads & 1);
      // With two mirrors per parity, a buffer is reused from the third upload on, so the sync
      // waits until the earlier upload from it has finished.
      if (uploads >= 2 && tembrisol_gpu_event_sync(mirror_done_event(rt, parity, alternation)) != 0) {
        fail("native Qwen prefill expert stream mirror sync failed");
      }
      StreamUploadJob job;
      job.rt = &rt;
      for (const StagedExpert& s : next.entries) job.experts.push_back(s.expert);
      job.mirror = g.mirror + static_cast<uint64_t>(alternation) * g.block + static_cast<uint64_t>(parity) * g.bytes;
      job.stride = stride;
      job.total = staged;
      job.device = g.device + static_cast<uint64_t>(parity) * g.bytes;
      job.mirror_done = mirror_done_event(rt, parity, alternation);
      job.upload_done = upload_done_event(rt, parity);
      job.parity = parity;
      uint64_t offset = 0;
      for (int role = 0; role < 3; ++role) {
        job.source[role] = x.data[role];
        job.offset[role] = offset;
        job.length[role] = x.slice_bytes[role];
        offset += x.slice_bytes[role];
      }
      if (stream_worker_enabled()) {
        // A previous worker must have been joined before a new plan is launched.
        if (worker.joinable()) fail("native Qwen prefill expert stream worker is still running");
        worker_error = nullptr;
        job.threads = stream_worker_threads();
        worker = std::thread(stream_upload_thread_main, std::move(job), &worker_error);
      } else {
        // Inline path: the copy and upload run now, and the main stream is fenced on upload_done.
        job.threads = job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores);
        upload_streamed_experts(job);
        if (tembrisol_gpu_stream_wait_event(rt.streams.main_stream, upload_done_event(rt, parity)) != 0) {
          fail("native Qwen prefill expert stream fence failed");
        }
      }
    }
    if (moe_profile_enabled()) moe_decode_profile().prefill_upload_ms += moe_profile_now_ms() - plan_start;
    // The plan is replaced only after the job has been launched.
    plan = std::move(next);
  }
  // Mark the streamed routes: lists by entry, weights zeroed in the block.
  routes.weights_before.assign(weights, weights + total);
  for (int64_t a = 0; a < total; ++a) {
    if (weights[a] == 0.0f) continue;
    const int32_t entry = plan.entry_of_expert[static_cast<size_t>(ids[a])];
    if (entry >= 0) plan.entries[static_cast<size_t>(entry)].route_count += 1;
  }
  // Prefix sums give each entry its offset into the route lists: counts {3,1,2} give first routes
  // {0,3,4} and a total of 6.
  int32_t first = 0;
  for (StagedExpert& s : plan.entries) {
    s.first_route = first;
    first += s.route_count;
    s.route_count = 0;
  }
  routes.rows.assign(static_cast<size_t>(first), 0);
  routes.weights.assign(static_cast<size_t>(first), 0.0f);
  for (int64_t a = 0; a < total; ++a) {
    if (weights[a] == 0.0f) continue;
    const int32_t entry = plan.entry_of_expert[static_cast<size_t>(ids[a])];
    if (entry < 0) continue;
    StagedExpert& s = plan.entries[static_cast<size_t>(entry)];
    const size_t at = static_cast<size_t>(s.first_route + s.route_count);
    // Entries are row-major with k per row, so a / k is the row.
    routes.rows[at] = static_cast<int32_t>(a / k);
    routes.weights[at] = weights[a];
    s.route_count += 1;
    // Zeroing the weight leaves this route to the staged path only.
    weights[a] = 0.0f;
  }
}

}  // namespace tembrisol::v2
