/*
 * Runs one token through a mixture-of-experts block of NVFP4 experts using cuBLASLt GEMMs.
 * nvfp4_moe_cublas repacks all gate and up matrices into one stacked operand, quantizes the token,
 * multiplies and applies SwiGLU with per-expert scales. It then repacks the down matrices,
 * quantizes the activations with the routing weights, runs the down GEMM and hands its column 0
 * with output to a final kernel. nvfp4_prepare_expert lays one expert's three matrices out ahead
 * of time in nvfp4_prepared_expert_bytes bytes. nvfp4_moe_persistent reads those prepared experts,
 * running per-expert GEMMs or, with its switch on, concatenating them into scratch first. Both MoE
 * exports share the NVFP4 scratch and plan cache under the GPU state mutex, with an optional event
 * profile and one-time validation printed to stderr.
 */
#include "backend/ops/nvfp4_moe_ops.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_state.h"
#include "backend/ops/nvfp4_lt.h"
#include "backend/ops/op_launch.h"
#include "platform/environment.h"

namespace tembrisol::v2 {
namespace {

// The down activations are scaled by 2^15 before quantizing (so small
// per-expert down scales stay representable); the GEMM's alpha undoes it.
constexpr float kDownAlpha = 1.0f / 32768.0f;
// Single-token MoE GEMMs run the token in column 0 of 16.
constexpr int kTokenColumns = 16;
// Eight timed phases need nine events: event i starts phase i and event i + 1 ends it.
constexpr int kProfilePhases = 8;
constexpr int kProfileEvents = kProfilePhases + 1;
// Per-phase averages are printed and reset every 40 profiled calls.
constexpr uint64_t kProfileWindow = 40;

// Process-wide, guarded by the GPU state mutex.
struct MoeProfile {
  CUevent events[kProfileEvents] = {};
  double totals[kProfilePhases] = {};
  uint64_t calls = 0;
  bool validated = false;  // the validation lines were printed
};

MoeProfile& moe_profile() {
  // Allocated once and never deleted, so it stays valid through static destruction.
  static MoeProfile* profile = new MoeProfile();
  return *profile;
}

bool profile_events_ready(bool requested) {
  MoeProfile& p = moe_profile();
  const CudaDriverApi& cu = cuda_driver();
  // Creation is tried only while events[0] is null. An event that fails to create stays null, and
  // profiling then reports false.
  if (requested && !p.events[0]) {
    for (CUevent& event : p.events)
      if (cu.cuEventCreate(&event, 0) != kCudaSuccess) event = nullptr;
  }
  // Profiling is on only when it is requested and all nine events exist.
  return requested && std::all_of(std::begin(p.events), std::end(p.events), [](CUevent e) { return e != nullptr; });
}

const void* scratch_pointer(const GpuSharedState& state, int buffer) {
  return reinterpret_cast<const void*>(state.scratch.buffers[buffer]);
}

// Adds a byte offset to the device address; the result is only meaningful as a device pointer.
const void* offset_pointer(const void* base, uint64_t bytes) {
  return reinterpret_cast<const void*>(device_address(base) + bytes);
}

// Zeroes five statistics floats, runs a validation kernel into them, reads
// them back and prints them. Any failure skips the rest silently.
void validate_projection(KernelHandle kernel, void** args_before_stats, int count_before, float* stats,
                         void** args_after_stats, int count_after, uint64_t grid, void* stream, const char* what) {
  const CudaDriverApi& cu = cuda_driver();
  // The five printed floats are zeroed first, so the kernel starts from zero.
  if (cu.cuMemsetD8Async(device_address(stats), 0, 5 * sizeof(float), cuda_stream(stream)) != kCudaSuccess) return;
  // Arguments are the before list, then the stats pointer, then the after list, in at most 16
  // slots. The two call sites use 8 and 9.
  void* args[16];
  int n = 0;
  for (int i = 0; i < count_before; ++i) args[n++] = args_before_stats[i];
  args[n++] = &stats;
  for (int i = 0; i < count_after; ++i) args[n++] = args_after_stats[i];
  if (launch_operator(kernel, grid, 1, stream, args) != 0) return;
  float host[5] = {};
  if (cu.cuMemcpyDtoHAsync(host, device_address(stats), sizeof host, cuda_stream(stream)) != kCudaSuccess) return;
  // Blocks the host until the stream drains, so the printed values are final.
  if (cu.cuStreamSynchronize(cuda_stream(stream)) != kCudaSuccess) return;
  std::fprintf(stderr, "[nvfp4-validate] %s ref_max=%g tc_max=%g max_abs_error=%g first_ref=%g first_tc=%g\n", what,
               host[0], host[1], host[2], host[3], host[4]);
}

}  // namespace

int nvfp4_moe_cublas(const unsigned long long* gate, const unsigned long long* up, const unsigned long long* down,
                     const float* vector, float* activated, float* output, const float* routing_weights,
                     const float* gate_scales, const float* up_scales, const float* down_scales, void* stream,
                     int hidden, int intermediate, int experts) {
  if (backend_is_cpu()) return -1;
  GpuSharedState& state = gpu_shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int h = hidden, f = intermediate, e = experts;
  if (!gate || !up || !down || !vector || !activated || !output || !routing_weights) return -1;
  if (h <= 0 || f <= 0 || e <= 0 || h % 64 != 0 || f % 64 != 0) return -1;
  // The stacked gate-up rows are the GEMM's M, an int.
  const uint64_t s = 2 * static_cast<uint64_t>(f) * static_cast<uint64_t>(e);
  // c counts every expert's intermediate rows and is the down GEMM's K. Example: h = 2048, f =
  // 768, e = 8 give s = 12,288 and c = 6,144.
  const uint64_t c = static_cast<uint64_t>(f) * static_cast<uint64_t>(e);
  const uint64_t uh = static_cast<uint64_t>(h);
  if (s > INT32_MAX) return -1;
  if (!ensure_cuda_context() || !load_cublaslt()) return -1;

  MoeProfile& profile = moe_profile();
  // The switch is read on every call; the events are created once.
  const bool profiling = profile_events_ready(env_switch_set("TEMBRISOL_NVFP4_TENSOR_CORE_PROFILE"));
  const CudaDriverApi& cu = cuda_driver();
  // mark(i) records event i on the work stream only while profiling; recording errors are ignored.
  const auto mark = [&](int event) {
    if (profiling) cu.cuEventRecord(profile.events[event], cuda_stream(stream));
  };

  const KernelHandle repack_stacked = find_kernel("nvfp4_repack_stacked_moe_cublaslt");
  const KernelHandle swiglu = find_kernel("nvfp4_stacked_moe_swiglu");
  const KernelHandle repack_down = find_kernel("nvfp4_repack_concat_down_cublaslt");
  const KernelHandle quantize_token = find_kernel("nvfp4_quantize_broadcast16_cublaslt");
  const KernelHandle quantize_weighted = find_kernel("nvfp4_quantize_weighted_moe_cublaslt");
  const KernelHandle add_first = find_kernel("nvfp4_moe_add_first_column");
  // All six stage kernels are required (-2). The two validation kernels are optional, and a
  // missing one only turns validation off.
  if (!repack_stacked || !swiglu || !repack_down || !quantize_token || !quantize_weighted || !add_first) return -2;
  const KernelHandle validate_stacked = find_kernel("nvfp4_validate_stacked_projection");
  const KernelHandle validate_down = find_kernel("nvfp4_validate_down_projection");
  // Validation runs once per process, because profile.validated is set after the down check.
  const bool validating = env_switch_set("TEMBRISOL_NVFP4_TENSOR_CORE_VALIDATE") && !profile.validated &&
                          validate_stacked && validate_down;

  // Each buffer serves both GEMMs in turn, so it takes the larger need. The weights hold stacked
  // gate-up (s x h), then down (h x c). The activations hold 16 token columns of h, then of c
  // values, with one 128-row scale tile per 64 columns. The projection holds s x 16 floats.
  const uint64_t required[kNvfp4ScratchBuffers] = {
      std::max(s * uh / 2, c * uh / 2),
      std::max(lt_scale_bytes(s, uh), lt_scale_bytes(uh, c)),
      std::max(16 * uh / 2, 16 * c / 2),
      std::max(ceil_div(uh, 64), ceil_div(c, 64)) * 512,
      s * 64,
      0};
  const int prepared = prepare_nvfp4_scratch(state, stream, required, {-3, -4, -5});
  if (prepared != 0) return prepared;
  // Event 0 comes after the scratch preparation, so that time falls in no phase.
  mark(0);
  const void* weight_values = scratch_pointer(state, kScratchWeightValues);
  const void* weight_scales = scratch_pointer(state, kScratchWeightScales);
  const void* act_values = scratch_pointer(state, kScratchActivationValues);
  const void* act_scales = scratch_pointer(state, kScratchActivationScales);
  float* projection = reinterpret_cast<float*>(state.scratch.buffers[kScratchProjection]);

  {
    void* args[] = {&gate, &up, &weight_values, &weight_scales, &hidden, &intermediate, &experts};
    // One grid item per 64 stacked values, 256 per block, and at least one block.
    if (launch_operator(repack_stacked, std::max<uint64_t>(1, ceil_div(uh * s / 64, 256)), 1, stream, args) != 0)
      return -6;
  }
  mark(1);
  {
    void* args[] = {&vector, &act_values, &act_scales, &hidden};
    if (launch_operator(quantize_token, uh, 1, stream, args, 32) != 0) return -7;
  }
  mark(2);
  const int stacked_rows = static_cast<int>(s);
  // M = s stacked rows, K = h, N = 16. B is the quantized token in activation scratch, and the s x
  // 16 column-major result goes to the projection.
  int code = lt_matmul_nvfp4(state, h, stacked_rows, kTokenColumns, 1.0f, 0.0f, projection, stream, nullptr,
                             nullptr, nullptr, nullptr);
  // cuBLASLt codes -1 to -5 become -81 to -85, apart from the kernel codes.
  if (code != 0) return code - 80;
  mark(3);
  if (validating) {
    // Stats start at float s, the start of column 1, past the token's column 0.
    float* stats = projection + s;
    void* before[] = {&gate, &up, &vector, &projection};
    void* after[] = {&hidden, &intermediate, &experts};
    validate_projection(validate_stacked, before, 4, stats, after, 3, s, stream, "gate/up");
  }
  {
    void* args[] = {&projection, &activated, &intermediate, &experts, &gate_scales, &up_scales, &down_scales};
    // The grid covers c values at 256 per block and writes activated, which the down quantizer
    // reads next.
    if (launch_operator(swiglu, ceil_div(c, 256), 1, stream, args) != 0) return -9;
  }
  mark(4);
  {
    // The down matrices overwrite the stacked gate-up operand in weight scratch; the stream order
    // puts this after the first GEMM has read it.
    void* args[] = {&down, &weight_values, &weight_scales, &intermediate, &hidden, &experts};
    if (launch_operator(repack_down, std::max<uint64_t>(1, ceil_div(uh * c / 64, 256)), 1, stream, args) != 0)
      return -10;
  }
  mark(5);
  {
    // Quantizes activated, with the routing weights and down scales as inputs, into the same
    // activation scratch the token used.
    void* args[] = {&activated, &routing_weights, &down_scales, &act_values, &act_scales, &intermediate, &experts};
    if (launch_operator(quantize_weighted, c, 1, stream, args, 32) != 0) return -11;
  }
  mark(6);
  // K = c sums over all experts in one GEMM with M = h. Alpha 1/32768 undoes the 2^15 pre-scale,
  // and the h x 16 result overwrites the projection.
  code = lt_matmul_nvfp4(state, static_cast<int>(c), h, kTokenColumns, kDownAlpha, 0.0f, projection, stream,
                         nullptr, nullptr, nullptr, nullptr);
  // Down GEMM codes become -121 to -125.
  if (code != 0) return code - 120;
  mark(7);
  if (validating) {
    // Stats start at float h, column 1 of the h x 16 down result.
    float* stats = projection + uh;
    void* before[] = {&down, &activated, &routing_weights, &down_scales, &projection};
    void* after[] = {&intermediate, &hidden, &experts};
    validate_projection(validate_down, before, 5, stats, after, 3, uh, stream, "down");
    profile.validated = true;
  }
  {
    void* args[] = {&projection, &output, &hidden};
    if (launch_operator(add_first, ceil_div(uh, 256), 1, stream, args) != 0) return -13;
  }
  mark(8);
  // Waiting on the last event blocks the host on every profiled call; a failed wait skips this
  // call's totals and count.
  if (profiling && cu.cuEventSynchronize(profile.events[8]) == kCudaSuccess) {
    for (int i = 0; i < kProfilePhases; ++i) {
      float ms = 0.0f;
      if (cu.cuEventElapsedTime(&ms, profile.events[i], profile.events[i + 1]) == kCudaSuccess)
        profile.totals[i] += ms;
    }
    // Example: at calls 40, 80 and so on, each phase's total over the last 40 calls is divided by
    // 40, printed in ms and reset.
    if (++profile.calls % kProfileWindow == 0) {
      static const char* const kPhaseNames[kProfilePhases] = {"gate_repack", "input_quant", "gate_gemm", "swiglu",
                                                              "down_repack", "down_quant", "down_gemm", "add"};
      std::fprintf(stderr, "[nvfp4-tc-profile] calls=%llu", static_cast<unsigned long long>(profile.calls));
      for (int i = 0; i < kProfilePhases; ++i) {
        std::fprintf(stderr, " %s_ms=%.4f", kPhaseNames[i], profile.totals[i] / kProfileWindow);
        profile.totals[i] = 0.0;
      }
      std::fprintf(stderr, "\n");
    }
  }
  return 0;
}

// Three matrices of f*h FP4 values at two per byte, plus gate and up scale tiles of (f/128) x
// (h/64) and down tiles of ceil(h/128) x (f/64), 512 bytes each. Example: h = 2048, f = 768 give
// 2,359,296 value bytes plus three 98,304-byte scale blocks, 2,654,208 in all.
uint64_t nvfp4_prepared_expert_bytes(int hidden, int intermediate) {
  const uint64_t h = static_cast<uint64_t>(hidden), f = static_cast<uint64_t>(intermediate);
  return f * h * 3 / 2 + 512 * (2 * (f / 128) * (h / 64) + ceil_div(h, 128) * (f / 64));
}

int nvfp4_prepare_expert(const void* gate, const void* up, const void* down, void* destination, void* stream,
                         int hidden, int intermediate) {
  if (backend_is_cpu()) return -1;
  if (!gate || !up || !down || !destination || hidden <= 0 || intermediate <= 0 || hidden % 64 != 0 ||
      intermediate % 128 != 0)
    return -1;
  const KernelHandle repack = find_kernel("nvfp4_repack_cublaslt");
  if (repack == 0) return -2;
  const uint64_t h = static_cast<uint64_t>(hidden), f = static_cast<uint64_t>(intermediate);
  // The destination holds gate values, up values, gate scales, up scales, down values and down
  // scales, in that order. With f a multiple of 128, gate's scale tiles end exactly where up's
  // begin. The pair then reads as one 2f-row operand with its values at 0 and its scales at byte
  // f*h.
  const uint64_t gate_scales = f * h;
  const uint64_t up_scales = gate_scales + 512 * (f / 128) * (h / 64);
  // 1024 per tile pair covers both gate and up scale blocks, so down begins right after up's
  // scales.
  const uint64_t down_values = f * h + 1024 * (f / 128) * (h / 64);
  const uint64_t down_scales = down_values + f * h / 2;
  if (launch_nvfp4_repack(repack, gate, destination, offset_pointer(destination, gate_scales), intermediate, hidden,
                          stream) != 0)
    return -3;
  if (launch_nvfp4_repack(repack, up, offset_pointer(destination, f * h / 2), offset_pointer(destination, up_scales),
                          intermediate, hidden, stream) != 0)
    return -4;
  // Down is repacked as h rows of f values, the transposed shape of gate and up.
  if (launch_nvfp4_repack(repack, down, offset_pointer(destination, down_values),
                          offset_pointer(destination, down_scales), hidden, intermediate, stream) != 0)
    return -5;
  return 0;
}

int nvfp4_moe_persistent(const unsigned long long* experts_table, const float* routing_weights,
                         const float* gate_scales, const float* up_scales, const float* down_scales,
                         const float* vector, float* activated, float* output, void* stream, int hidden,
                         int intermediate, int experts) {
  if (backend_is_cpu()) return -1;
  GpuSharedState& state = gpu_shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!experts_table || !routing_weights || !vector || !activated || !output) return -1;
  if (hidden <= 0 || intermediate <= 0 || experts <= 0 || hidden % 64 != 0 || intermediate % 128 != 0) return -1;
  const uint64_t h = static_cast<uint64_t>(hidden), f = static_cast<uint64_t>(intermediate),
                 e = static_cast<uint64_t>(experts);
  const uint64_t i_rows = f * e;  // I: every expert's intermediate rows
  // 2I is the gate-up GEMM's M in grouped mode and must fit an int.
  if (2 * i_rows > INT32_MAX) return -1;
  if (!ensure_cuda_context() || !load_cublaslt()) return -1;
  // With the switch off, each expert's GEMMs read straight from its prepared buffer. With it on,
  // the experts are first concatenated into scratch so each projection is one GEMM.
  const bool grouped = env_switch_on("TEMBRISOL_NVFP4_PERSISTENT_GROUPED");

  const KernelHandle quantize_token = find_kernel("nvfp4_quantize_broadcast16_cublaslt");
  const KernelHandle quantize_weighted = find_kernel("nvfp4_quantize_weighted_moe_cublaslt");
  const KernelHandle swiglu = find_kernel("nvfp4_persistent_moe_swiglu");
  const KernelHandle add_first = find_kernel("nvfp4_moe_add_first_column");
  if (!quantize_token || !quantize_weighted || !swiglu || !add_first) return -2;
  KernelHandle concat_gate_up = 0, concat_down = 0;
  if (grouped) {
    concat_gate_up = find_kernel("nvfp4_concat_native_gate_up_cublaslt");
    concat_down = find_kernel("nvfp4_concat_native_down_cublaslt");
    if (!concat_gate_up || !concat_down) return -2;
  }

  // One expert's gate-up scale bytes.
  const uint64_t q = ceil_div(2 * f, 128) * (h / 64) * 512;
  const uint64_t wide = std::max(h, i_rows);
  // Weight values hold every expert's gate-up values, f*h bytes each. The projection holds 2I x 16
  // floats, or h x 16 for the down result, and the last buffer holds e 8-byte expert addresses.
  // Every buffer is sized even in per-expert mode.
  const uint64_t required[kNvfp4ScratchBuffers] = {
      f * e * h,
      std::max((h / 64) * ceil_div(2 * i_rows, 128) * 512, ceil_div(h, 128) * ceil_div(i_rows, 64) * 512),
      wide * 16 / 2,
      ceil_div(wide, 64) * 512,
      std::max(i_rows * 128, h * 64),
      e * 8};
  // Join and sync failures share -3; alloc is -4.
  const int prepared = prepare_nvfp4_scratch(state, stream, required, {-3, -3, -4});
  if (prepared != 0) return prepared;
  const void* weight_values = scratch_pointer(state, kScratchWeightValues);
  const void* weight_scales = scratch_pointer(state, kScratchWeightScales);
  const void* act_values = scratch_pointer(state, kScratchActivationValues);
  const void* act_scales = scratch_pointer(state, kScratchActivationScales);
  float* projection = reinterpret_cast<float*>(state.scratch.buffers[kScratchProjection]);
  const unsigned long long* table = reinterpret_cast<const unsigned long long*>(state.scratch.buffers[kScratchPointerTable]);
  const CudaDriverApi& cu = cuda_driver();

  if (grouped) {
    // experts_table is a host array. It is read directly in the per-expert loops and copied to the
    // device table here for the concat kernels.
    if (cu.cuMemcpyHtoDAsync(device_address(table), experts_table, e * 8, cuda_stream(stream)) != kCudaSuccess)
      return -5;
    // Each prepared expert contributes f*h value bytes and q scale bytes from its start.
    unsigned long long value_bytes = f * h;
    unsigned long long scale_bytes = q;
    void* args[] = {&table, &weight_values, &weight_scales, &value_bytes, &scale_bytes, &experts};
    if (launch_operator(concat_gate_up, std::max<uint64_t>(1, ceil_div(std::max(e * f * h, e * q), 256)), 1, stream,
                        args) != 0)
      return -6;
  }
  {
    void* args[] = {&vector, &act_values, &act_scales, &hidden};
    if (launch_operator(quantize_token, h, 1, stream, args, 32) != 0) return -7;
  }
  if (grouped) {
    const int code = lt_matmul_nvfp4(state, hidden, static_cast<int>(2 * i_rows), kTokenColumns, 1.0f, 0.0f,
                                     projection, stream, nullptr, nullptr, nullptr, nullptr);
    // Gate-up GEMM codes become -21 to -25.
    if (code != 0) return code - 20;
  } else {
    for (uint64_t k = 0; k < e; ++k) {
      const void* base = reinterpret_cast<const void*>(experts_table[k]);
      // Every per-expert GEMM has the shape (h, 2f, 16), so all of them share one cached plan
      // whose scale pointers are reset per call. Expert k's 2f x 16 block lands at float k * 2f *
      // 16, unlike the grouped 2I x 16 layout; grouped_layout tells the SwiGLU kernel which one it
      // reads.
      const int code = lt_matmul_nvfp4(state, hidden, 2 * intermediate, kTokenColumns, 1.0f, 0.0f,
                                       projection + k * 2 * f * kTokenColumns, stream, base,
                                       offset_pointer(base, f * h), nullptr, nullptr);
      if (code != 0) return code - 20;
    }
  }
  {
    int grouped_layout = grouped ? 1 : 0;
    void* args[] = {&projection, &activated, &intermediate, &experts, &gate_scales, &up_scales, &down_scales,
                    &grouped_layout};
    if (launch_operator(swiglu, ceil_div(i_rows, 256), 1, stream, args) != 0) return -8;
  }
  // Where the down matrix and its tiles sit inside a prepared expert.
  unsigned long long down_offset = f * h + q;
  unsigned long long down_scale_offset = down_offset + f * h / 2;
  if (grouped) {
    {
      void* args[] = {&activated, &routing_weights, &down_scales, &act_values, &act_scales, &intermediate,
                      &experts};
      if (launch_operator(quantize_weighted, i_rows, 1, stream, args, 32) != 0) return -9;
    }
    {
      void* args[] = {&table,   &weight_values, &weight_scales, &intermediate,
                      &hidden,  &experts,       &down_offset,   &down_scale_offset};
      const uint64_t work = std::max(i_rows * h / 2, (f / 16) * h * e);
      if (launch_operator(concat_down, std::max<uint64_t>(1, ceil_div(work, 256)), 1, stream, args) != 0) return -10;
    }
    // Down GEMM codes become -41 to -45.
    const int code = lt_matmul_nvfp4(state, static_cast<int>(i_rows), hidden, kTokenColumns, kDownAlpha, 0.0f,
                                     projection, stream, nullptr, nullptr, nullptr, nullptr);
    if (code != 0) return code - 40;
  } else {
    for (uint64_t k = 0; k < e; ++k) {
      const float* expert_activated = activated + k * f;
      const float* expert_weight = routing_weights + k;
      // A null down_scales stays null for each expert.
      const float* expert_down_scale = down_scales ? down_scales + k : nullptr;
      // experts = 1 makes each launch quantize one expert's f values into the shared activation
      // scratch. The stream order keeps the GEMM's read ahead of the next expert's overwrite.
      int one = 1;
      void* args[] = {&expert_activated, &expert_weight, &expert_down_scale, &act_values, &act_scales,
                      &intermediate,     &one};
      if (launch_operator(quantize_weighted, f, 1, stream, args, 32) != 0) return -9;
      const void* base = reinterpret_cast<const void*>(experts_table[k]);
      // Beta 0 for the first expert replaces the projection, and beta 1 then adds each further
      // expert's h x 16 result, summing the routed experts.
      const int code = lt_matmul_nvfp4(state, intermediate, hidden, kTokenColumns, kDownAlpha, k == 0 ? 0.0f : 1.0f,
                                       projection, stream, offset_pointer(base, down_offset),
                                       offset_pointer(base, down_scale_offset), nullptr, nullptr);
      if (code != 0) return code - 40;
    }
  }
  {
    void* args[] = {&projection, &output, &hidden};
    if (launch_operator(add_first, ceil_div(h, 256), 1, stream, args) != 0) return -11;
  }
  return 0;
}

// Destroys the events only when the driver's destroy entry is loaded, then clears totals, count
// and the validated flag; it takes no mutex.
void reset_nvfp4_moe_state_for_testing() {
  MoeProfile& p = moe_profile();
  const CudaDriverApi& cu = cuda_driver();
  for (CUevent event : p.events)
    if (event && cu.cuEventDestroy) cu.cuEventDestroy(event);
  p = MoeProfile{};
}

}  // namespace tembrisol::v2
