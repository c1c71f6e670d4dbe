/*
 * Runs a Gated-DeltaNet decoder layer for one token, split between the device and the host.
 * run_delta_layer queues the device half: norm, projections, convolution, recurrence, output
 * projection, residual add, FFN norm and router. It is launched either directly or replayed from a
 * CUDA graph that delta_graph_build captured once. For each layer, delta_moe_segment then
 * downloads the residual, the normalised FFN input and the router logits. It routes on the host,
 * runs the picked and shared experts through q4_moe on the CPU, and uploads expert output plus
 * residual as the next layer's hidden state. The shared state is a mutex-guarded capture stream
 * and optional per-phase timing totals.
 */
#include "backend/ops/delta_segment.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/planar_q4_moe.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/kernel_map.h"
#include "backend/ops/op_launch.h"
#include "platform/environment.h"
#include "quant/planar_q4.h"

namespace tembrisol::v2 {
namespace {

// buffers_valid refuses a value_dim above this, since the recurrent kernel gives each value lane
// its own thread.
constexpr int kRecurrentMaxValueDim = 256;  // one value lane per thread of the recurrent block

// These index SegmentState::totals; kPhaseCount sizes that array.
enum SegmentPhase { kGpu, kCopy, kTopk, kExperts, kWriteBack, kPhaseCount };

struct SegmentState {
  std::mutex mutex;  // the capture stream's creation
  CUstream capture_stream = nullptr;
  // The variable is read on first use and kept until the reset clears it.
  std::optional<bool> timing;  // TEMBRISOL_SEG_DEBUG, tested once
  // Milliseconds per phase, summed across layers and printed and cleared at the end of each timed
  // segment.
  double totals[kPhaseCount] = {};
};

SegmentState& segment_state() {
  // The state is allocated on first use and never freed, so it stays valid during static
  // destruction.
  static SegmentState* state = new SegmentState();
  return *state;
}

bool segment_timing() {
  SegmentState& s = segment_state();
  if (!s.timing) s.timing = env_switch_set("TEMBRISOL_SEG_DEBUG");
  return *s.timing;
}

// Adds the time since the previous mark to a phase when timing is on.
class PhaseClock {
 public:
  explicit PhaseClock(bool on) : on_(on) {}
  void start() {
    if (on_) last_ = now();
  }
  void mark(SegmentPhase phase) {
    if (!on_) return;
    const int64_t t = now();
    // Nanoseconds become milliseconds; for example, 2,500,000 ns adds 2.5.
    segment_state().totals[phase] += static_cast<double>(t - last_) / 1e6;
    last_ = t;
  }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool on_;
  int64_t last_ = 0;
};

// The record's geometry as its fields define it; checked before anything is
// allocated or launched, since every kernel trusts these sizes.
bool buffers_valid(const DeltaLayerBuffers& b) {
  if (b.hidden <= 0 || b.conv_channels <= 0 || b.conv_kernel <= 0 || b.core_size <= 0 || b.key_heads <= 0 ||
      b.value_heads <= 0 || b.key_dim <= 0 || b.value_dim <= 0 || b.qkvz_rows <= 0 || b.ba_rows <= 0 ||
      b.experts <= 0 || b.expert_intermediate <= 0)
    return false;
  // experts == INT32_MAX is refused because the router launch uses experts + 1 rows as an int.
  if (b.top_k < 1 || b.top_k > b.experts || b.experts == INT32_MAX) return false;
  // The value heads must split evenly across the key heads.
  if (b.value_dim > kRecurrentMaxValueDim || b.value_heads % b.key_heads != 0) return false;
  // Example: 16 key heads of 128 and 32 value heads of 128 give core 4,096, conv_channels 8,192,
  // qkvz_rows 12,288 and ba_rows 64.
  const int64_t core = static_cast<int64_t>(b.value_heads) * b.value_dim;
  const int64_t channels = 2 * static_cast<int64_t>(b.key_heads) * b.key_dim + core;
  if (b.core_size != core || b.conv_channels != channels || b.qkvz_rows != channels + core ||
      b.ba_rows != 2 * static_cast<int64_t>(b.value_heads))
    return false;
  // The host buffers are required here too, because one check serves both graph building and the
  // segment.
  return b.hidden_state && b.normed && b.mixed && b.ba && b.convolved && b.core && b.residual && b.ffn_normed &&
         b.router_logits && b.host_residual && b.host_ffn_normed && b.host_expert_out && b.host_router_logits;
}

bool device_weights_valid(const DeltaLayerWeights& w) {
  return w.qkvz_nibbles && w.qkvz_scales && w.ba_weights && w.out_nibbles && w.out_scales && w.input_norm &&
         w.conv_weights && w.a_log && w.dt_bias && w.core_norm && w.conv_state && w.recurrent_state &&
         w.router_weights && w.ffn_norm;
}

bool host_weights_valid(const DeltaLayerWeights& w, int experts) {
  if (!w.expert_gate_up_nibbles || !w.expert_gate_up_scales || !w.expert_down_nibbles || !w.expert_down_scales ||
      !w.shared_gate_up_nibbles || !w.shared_gate_up_scales || !w.shared_down_nibbles || !w.shared_down_scales)
    return false;
  // The routed-expert tables are indexed by expert id, so each of the experts entries must be
  // present.
  for (int e = 0; e < experts; ++e) {
    if (!w.expert_gate_up_nibbles[e] || !w.expert_gate_up_scales[e] || !w.expert_down_nibbles[e] ||
        !w.expert_down_scales[e])
      return false;
  }
  return true;
}

// These are the six kernel kinds that run_delta_layer launches. They are checked up front so both
// exports refuse before anything is queued.
const RequiredKernel kLayerKernels[] = {RequiredKernel::RmsNorm,        RequiredKernel::Q4Matvec,
                                        RequiredKernel::Bf16Matvec,     RequiredKernel::DeltaConvStep,
                                        RequiredKernel::DeltaRecurrentSequence, RequiredKernel::ScaledAdd};

bool layer_kernels_bound() {
  for (RequiredKernel k : kLayerKernels)
    if (required_kernel(k) == 0) return false;
  return true;
}

// Host routing of one layer: softmax over the routed experts' logits, top_k
// greedy picks (ties to the lower index), the picks renormalised; the
// shared expert's weight is the sigmoid of the router's last row. False
// when fewer than top_k experts can be picked.
bool route_on_host(const float* logits, int experts, int top_k, std::vector<float>& probabilities,
                   std::vector<int>& chosen, std::vector<float>& weights) {
  // Subtracting the maximum keeps exp() from overflowing; the softmax is left unnormalised because
  // only ratios matter after renormalising.
  float maximum = -1e30f;
  for (int e = 0; e < experts; ++e) maximum = std::max(maximum, logits[e]);
  for (int e = 0; e < experts; ++e) probabilities[e] = std::exp(logits[e] - maximum);
  std::vector<bool> taken(static_cast<size_t>(experts), false);
  float sum = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    int pick = -1;
    // best starts at -1, so any probability (each is ≥ 0) can win; the strict > keeps the lower
    // index on ties.
    float best = -1.0f;
    for (int e = 0; e < experts; ++e) {
      if (!taken[e] && probabilities[e] > best) {
        best = probabilities[e];
        pick = e;
      }
    }
    if (pick < 0) return false;
    taken[pick] = true;
    chosen[rank] = pick;
    sum += probabilities[pick];
  }
  // Only the picks are renormalised; for example, picked values 1.0 and 0.6 give weights 0.625 and
  // 0.375.
  for (int rank = 0; rank < top_k; ++rank) weights[rank] = probabilities[chosen[rank]] / sum;
  // The router's extra row sits at index experts; its sigmoid fills slot top_k, the slot
  // delta_moe_segment gives the shared expert.
  weights[top_k] = 1.0f / (1.0f + std::exp(-logits[experts]));
  return true;
}

}  // namespace

bool delta_segment_gpu_ready() { return !backend_is_cpu() && cuda_loaded() && ensure_cuda_context(); }

int run_delta_layer(const DeltaLayerBuffers& b, const DeltaLayerWeights& w, void* stream) {
  // The initializer list is copied into a vector because launch_operator takes a void** array. Any
  // nonzero launcher result becomes false.
  const auto launch = [&](RequiredKernel kernel, uint64_t grid, std::initializer_list<void*> arguments) {
    std::vector<void*> args(arguments);
    return launch_operator(required_kernel(kernel), grid, 1, stream, args.data()) == 0;
  };
  const float* hidden_state = b.hidden_state;
  float* normed = b.normed;
  float* mixed = b.mixed;
  float* ba = b.ba;
  float* convolved = b.convolved;
  float* core = b.core;
  float* residual = b.residual;
  float* ffn_normed = b.ffn_normed;
  float* router_logits = b.router_logits;
  // Every value is copied into a local because the kernels receive the addresses of their
  // arguments, so each one must be an lvalue that lives until its launch is queued.
  int hidden = b.hidden, conv_channels = b.conv_channels, conv_kernel = b.conv_kernel, core_size = b.core_size;
  int key_heads = b.key_heads, value_heads = b.value_heads, key_dim = b.key_dim, value_dim = b.value_dim;
  // The router has one row per routed expert plus the shared expert's gate row.
  int qkvz_rows = b.qkvz_rows, ba_rows = b.ba_rows, router_rows = b.experts + 1;
  float epsilon = b.epsilon;
  int one_centered = 1;
  // The recurrent kernel is run over a sequence of one token.
  int tokens = 1;
  float one = 1.0f;
  const uint8_t* qkvz_nibbles = w.qkvz_nibbles;
  const uint16_t* qkvz_scales = w.qkvz_scales;
  const uint16_t* ba_weights = w.ba_weights;
  const uint8_t* out_nibbles = w.out_nibbles;
  const uint16_t* out_scales = w.out_scales;
  const float* input_norm = w.input_norm;
  const float* conv_weights = w.conv_weights;
  const float* a_log = w.a_log;
  const float* dt_bias = w.dt_bias;
  const float* core_norm = w.core_norm;
  float* conv_state = w.conv_state;
  float* recurrent_state = w.recurrent_state;
  const uint16_t* router_weights = w.router_weights;
  const float* ffn_norm = w.ffn_norm;
  // The gates follow the convolution inputs in the input projection; the
  // decay logits follow the beta logits.
  const float* gates = b.mixed + conv_channels;
  const float* beta_logits = b.ba;
  // ba holds value_heads beta logits followed by value_heads decay logits, which is why ba_rows
  // must be twice value_heads.
  const float* decay_logits = b.ba + value_heads;
  // Each launch reads the previous one's output. The && chain stops at the first failure, so later
  // launches are not queued. The output projection writes residual, the scaled add then adds
  // hidden_state into it, and the FFN norm reads that sum.
  const bool ok =
      launch(RequiredKernel::RmsNorm, 1, {&hidden_state, &input_norm, &normed, &hidden, &epsilon, &one_centered}) &&
      launch(RequiredKernel::Q4Matvec, static_cast<uint64_t>(qkvz_rows),
             {&qkvz_nibbles, &qkvz_scales, &normed, &mixed, &qkvz_rows, &hidden}) &&
      launch(RequiredKernel::Bf16Matvec, static_cast<uint64_t>(ba_rows), {&ba_weights, &normed, &ba, &ba_rows, &hidden}) &&
      launch(RequiredKernel::DeltaConvStep, ceil_div(static_cast<uint64_t>(conv_channels), 256),
             {&mixed, &conv_weights, &conv_state, &convolved, &conv_channels, &conv_kernel}) &&
      launch(RequiredKernel::DeltaRecurrentSequence, static_cast<uint64_t>(value_heads),
             {&convolved, &gates, &beta_logits, &decay_logits, &a_log, &dt_bias, &core_norm, &recurrent_state, &core,
              &tokens, &key_heads, &value_heads, &key_dim, &value_dim, &epsilon}) &&
      launch(RequiredKernel::Q4Matvec, static_cast<uint64_t>(hidden),
             {&out_nibbles, &out_scales, &core, &residual, &hidden, &core_size}) &&
      launch(RequiredKernel::ScaledAdd, ceil_div(static_cast<uint64_t>(hidden), 256),
             {&residual, &hidden_state, &one, &hidden}) &&
      launch(RequiredKernel::RmsNorm, 1, {&residual, &ffn_norm, &ffn_normed, &hidden, &epsilon, &one_centered}) &&
      launch(RequiredKernel::Bf16Matvec, static_cast<uint64_t>(router_rows),
             {&router_weights, &ffn_normed, &router_logits, &router_rows, &hidden});
  return ok ? 0 : -3;
}

int delta_graph_build(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, uint64_t* graph_out) {
  if (!buffers || !weights || !graph_out) return -1;
  if (!delta_segment_gpu_ready()) return -1;
  if (!buffers_valid(*buffers) || !device_weights_valid(*weights)) return -1;
  const CudaDriverApi& cu = cuda_driver();
  // -2 is returned when the driver lacks the capture or instantiate entry points.
  if (!cu.cuStreamBeginCapture || !cu.cuStreamEndCapture || !cu.cuGraphInstantiateWithFlags) return -2;
  SegmentState& s = segment_state();
  CUstream capture = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The stream is created once, non-blocking, so it does not synchronise implicitly with the
    // default stream used by delta_moe_segment. A failed creation leaves it null so a later call
    // retries.
    if (!s.capture_stream && cu.cuStreamCreate(&s.capture_stream, kCuStreamNonBlocking) != kCudaSuccess) {
      s.capture_stream = nullptr;
      return -2;
    }
    capture = s.capture_stream;
  }
  if (!layer_kernels_bound()) return -3;
  // Mode 0 is the driver's global capture mode.
  if (cu.cuStreamBeginCapture(capture, 0) != kCudaSuccess) return -3;
  const int sequence = run_delta_layer(*buffers, *weights, capture);
  CUgraph graph = nullptr;
  // Capture is ended even after a failed launch, so the stream always leaves capture mode before
  // this function returns.
  const CUresult ended = cu.cuStreamEndCapture(capture, &graph);
  if (sequence != 0 || ended != kCudaSuccess || !graph) {
    if (graph) cu.cuGraphDestroy(graph);
    // A launch failure (-3) is reported ahead of a capture failure (-4).
    return sequence != 0 ? sequence : -4;
  }
  CUgraphExec exec = nullptr;
  const CUresult instantiated = cu.cuGraphInstantiateWithFlags(&exec, graph, 0);
  // The instantiated exec does not depend on the graph, so the graph is released either way.
  cu.cuGraphDestroy(graph);
  if (instantiated != kCudaSuccess || !exec) return -5;
  *graph_out = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(exec));
  return 0;
}

int delta_graph_destroy(uint64_t graph) {
  if (graph == 0) return -1;
  if (!delta_segment_gpu_ready()) return -1;
  const CudaDriverApi& cu = cuda_driver();
  if (!cu.cuGraphExecDestroy) return -1;
  // 0 on success, -2 when the driver refuses.
  return cu.cuGraphExecDestroy(reinterpret_cast<CUgraphExec>(static_cast<uintptr_t>(graph))) == kCudaSuccess ? 0
                                                                                                             : -2;
}

int delta_moe_segment(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, int layers) {
  if (!buffers || !weights || layers < 1) return -1;
  if (!delta_segment_gpu_ready()) return -1;
  const DeltaLayerBuffers& b = *buffers;
  if (!buffers_valid(b)) return -1;
  // Every layer is checked before anything runs, so a bad record refuses without partial work.
  for (int layer = 0; layer < layers; ++layer) {
    if (!device_weights_valid(weights[layer]) || !host_weights_valid(weights[layer], b.experts)) return -1;
  }
  if (!layer_kernels_bound()) return -2;

  const int experts = b.experts;
  const int top_k = b.top_k;
  const size_t hidden = static_cast<size_t>(b.hidden);
  std::vector<float> probabilities(static_cast<size_t>(experts));
  std::vector<int> chosen(static_cast<size_t>(top_k));
  // The routing weights and the four pointer tables hold top_k routed entries plus the shared
  // expert at index top_k.
  std::vector<float> routing(static_cast<size_t>(top_k) + 1);
  std::vector<const uint8_t*> gate_up_nibbles(static_cast<size_t>(top_k) + 1);
  std::vector<const uint16_t*> gate_up_scales(static_cast<size_t>(top_k) + 1);
  std::vector<const uint8_t*> down_nibbles(static_cast<size_t>(top_k) + 1);
  std::vector<const uint16_t*> down_scales(static_cast<size_t>(top_k) + 1);

  const CudaDriverApi& cu = cuda_driver();
  // The default stream is drained first; a failure here is reported as -3, like a failed layer
  // launch.
  if (cu.cuStreamSynchronize(nullptr) != kCudaSuccess) return -3;
  const bool timing = segment_timing();
  PhaseClock clock(timing);
  const auto download = [&](float* host, const float* device, size_t count) {
    return cu.cuMemcpyDtoH(host, device_address(device), count * sizeof(float)) == kCudaSuccess;
  };

  for (int layer = 0; layer < layers; ++layer) {
    const DeltaLayerWeights& w = weights[layer];
    clock.start();
    // The graph is replayed on the default stream, the same stream the direct path and the
    // blocking copies use.
    if (w.graph != 0) {
      if (cu.cuGraphLaunch(reinterpret_cast<CUgraphExec>(static_cast<uintptr_t>(w.graph)), nullptr) != kCudaSuccess)
        return -3;
    } else {
      const int code = run_delta_layer(b, w, nullptr);
      if (code != 0) return code;
    }
    // Launches are asynchronous, so kGpu mostly times their queueing; the blocking copy waits for
    // the device work, which then counts under kCopy.
    clock.mark(kGpu);

    const size_t router_rows = static_cast<size_t>(experts) + 1;
    // A positive combined_download copies that many floats from residual in one transfer. That
    // covers the FFN input and the logits only when the device and host buffers lie back to back
    // in the same order.
    const bool downloaded =
        b.combined_download > 0
            ? download(b.host_residual, b.residual, static_cast<size_t>(b.combined_download))
            : download(b.host_residual, b.residual, hidden) && download(b.host_ffn_normed, b.ffn_normed, hidden) &&
                  download(b.host_router_logits, b.router_logits, router_rows);
    if (!downloaded) return -4;
    clock.mark(kCopy);

    // -7 when routing cannot pick top_k experts.
    if (!route_on_host(b.host_router_logits, experts, top_k, probabilities, chosen, routing)) return -7;
    for (int rank = 0; rank < top_k; ++rank) {
      const int e = chosen[rank];
      gate_up_nibbles[rank] = w.expert_gate_up_nibbles[e];
      gate_up_scales[rank] = w.expert_gate_up_scales[e];
      down_nibbles[rank] = w.expert_down_nibbles[e];
      down_scales[rank] = w.expert_down_scales[e];
    }
    gate_up_nibbles[top_k] = w.shared_gate_up_nibbles;
    gate_up_scales[top_k] = w.shared_gate_up_scales;
    down_nibbles[top_k] = w.shared_down_nibbles;
    down_scales[top_k] = w.shared_down_scales;
    clock.mark(kTopk);

    // top_k + 1 experts run: the routed picks plus the shared expert, each scaled by its routing
    // weight.
    if (q4_moe(gate_up_nibbles.data(), gate_up_scales.data(), down_nibbles.data(), down_scales.data(), routing.data(),
               b.host_ffn_normed, b.host_expert_out, top_k + 1, b.hidden, b.expert_intermediate) != 0)
      return -5;
    clock.mark(kExperts);

    // The host adds the residual to the expert output to form the next layer's input.
    for (size_t i = 0; i < hidden; ++i) b.host_expert_out[i] += b.host_residual[i];
    // Every layer reads hidden_state, so this upload feeds the next iteration; a failure is -6.
    if (cu.cuMemcpyHtoD(device_address(b.hidden_state), b.host_expert_out, hidden * sizeof(float)) != kCudaSuccess)
      return -6;
    clock.mark(kWriteBack);
  }

  if (timing) {
    SegmentState& s = segment_state();
    std::fprintf(stderr, "[phases ms] gpu=%.3f copy=%.3f topk=%.3f experts=%.3f wb=%.3f\n", s.totals[kGpu],
                 s.totals[kCopy], s.totals[kTopk], s.totals[kExperts], s.totals[kWriteBack]);
    // Totals are cleared after printing, so each segment call reports only its own layers.
    for (double& total : s.totals) total = 0.0;
  }
  return 0;
}

void reset_delta_segment_for_testing() {
  SegmentState& s = segment_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const CudaDriverApi& cu = cuda_driver();
  // The stream is destroyed only when the driver provides cuStreamDestroy, and is then forgotten
  // either way.
  if (s.capture_stream && cu.cuStreamDestroy) cu.cuStreamDestroy(s.capture_stream);
  s.capture_stream = nullptr;
  // Clearing the optional makes the next call read TEMBRISOL_SEG_DEBUG again.
  s.timing.reset();
  for (double& total : s.totals) total = 0.0;
}

}  // namespace tembrisol::v2
