// The Gemma 4 single-token decode: one token through every layer on the
// device, the greedy next token back. A Gemma 4 layer normalises each query
// and key head with weights and each value head without, rotates a leading
// part of every head (the rotate-half pairing), attends over a ring cache
// with score scale 1, runs a dense GeGLU branch beside routed GeGLU experts,
// norms both branches and their sum, and multiplies the whole residual
// stream by its one scale value. The embedding is scaled by sqrt(hidden) and
// doubles as the LM head.
//
// Every weight matrix is read as Q4_0 blocks by the gemma_ kernels; the step
// refuses models whose matrices are stored otherwise.
#pragma once

#include <cstdint>

#include "runtime/execution_mode.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The decode workspace by role: H regions hold `hidden` floats, S regions
// the runtime's scratch width.
struct Gemma4DecodeRegions {
  float* h0 = nullptr;  // residual stream
  float* h1 = nullptr;  // attention output; normed branch sum
  float* h2 = nullptr;  // sub-block inputs, router input, expert input, final hidden
  float* s0 = nullptr;
  float* s1 = nullptr;
  float* s2 = nullptr;
  float* s3 = nullptr;
  float* expert_activations = nullptr;  // top_k x expert width
  float* router_logits = nullptr;
  int32_t* selected = nullptr;
  float* routing_weights = nullptr;
  float* logits = nullptr;
  uint64_t* winner = nullptr;
  float* scores = nullptr;
};

// The pinned staging of the routed experts of one decode layer.
struct Gemma4Staging {
  uint8_t* base = nullptr;
  uint64_t bytes = 0;
  int32_t* ids = nullptr;
  float* weights = nullptr;
  float* input = nullptr;    // hidden floats
  float* scratch = nullptr;  // top_k x expert width floats
  float* output = nullptr;   // hidden floats
  uint64_t end = 0;          // byte after the output
};

struct Gemma4DecodeContext {
  NativeRuntime* rt = nullptr;
  void* stream = nullptr;  // the main stream, or the capture stream while capturing
  Gemma4DecodeRegions r;
  Gemma4Staging staging;
  ExpertExecMode mode;
  uint64_t position = 0;
  int32_t hidden = 0;
  int32_t experts = 0;
  int32_t top_k = 0;
  int32_t dense_width = 0;
  int32_t expert_width = 0;
  int32_t vocab = 0;
  float eps = 1e-6f;
  bool graphs = false;   // whole-layer layers replay their FFN as a graph
  bool prefill = false;  // launches go through the prefill's profiled wrapper

  const void* weights(int64_t tensor) const;
};

// Launches `name` with 256-thread blocks on the context's stream; a failed
// launch throws "native Gemma 4 CUDA kernel failed: " + name.
template <typename... Values>
void gemma4_launch(Gemma4DecodeContext& ctx, const char* name, int32_t grid_x, int32_t grid_y, Values... values);
void gemma4_launch_args(Gemma4DecodeContext& ctx, const char* name, int32_t grid_x, int32_t grid_y,
                        void** arguments);

template <typename... Values>
void gemma4_launch(Gemma4DecodeContext& ctx, const char* name, int32_t grid_x, int32_t grid_y, Values... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  gemma4_launch_args(ctx, name, grid_x, grid_y, arguments);
}

// The staging layout of the routed experts: ids and weights, the expert
// input, the CPU scratch and the CPU output, each from a 256-byte boundary.
Gemma4Staging gemma4_staging_layout(void* base, uint64_t bytes, int32_t top_k, int32_t hidden, int32_t expert_width);

// rms_norm over the hidden width with the stored weights (not 1 + w).
void gemma4_rms_norm(Gemma4DecodeContext& ctx, const float* input, int64_t weights, float* output);
// target += source over the hidden width.
void gemma4_add(Gemma4DecodeContext& ctx, float* target, const float* source);

// Steps 1 to 6 of a layer at ctx.position: norm, projections, head norms
// and rotary, the KV stores, attention (the fused tiles only when allowed),
// the output projection normed and added to the residual stream.
void gemma4_attention_block(Gemma4DecodeContext& ctx, const LayerPlan& plan, uint32_t layer, bool fused_allowed);
// Step 7 of a layer: the dense branch into S2 (normed), the router's input,
// logits and top-k, and the expert branch input in H2.
void gemma4_dense_and_router(Gemma4DecodeContext& ctx, const LayerPlan& plan);
// Step 9: both branches normed, summed and added to the residual stream,
// then the stream scaled by the layer's value.
void gemma4_combine(Gemma4DecodeContext& ctx, const LayerPlan& plan);

// The routed-expert branch of one layer (the expert output in S3). For a
// layer placed whole in the device cache it runs the dense branch, the
// router and the combine too, and returns true; otherwise false.
bool gemma4_decode_experts(Gemma4DecodeContext& ctx, LayerPlan& plan, uint32_t layer);

// Checks that the matrices and expert stacks the Gemma 4 kernels read are
// Q4_0 and the vectors and expert scales f32. Throws "native Gemma 4 expects
// Q4_0 weights: <tensor> has type <id>" (or "f32 weights").
void check_gemma4_weight_types(const NativeRuntime& rt);

// One token (already checked against the vocabulary and the context by the
// caller); the greedy next token goes to out.
int gemma4_decode_step(NativeRuntime& rt, uint32_t token, int32_t* out);

}  // namespace tembrisol::v2
