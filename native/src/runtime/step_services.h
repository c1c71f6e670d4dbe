// Small services the forward passes, the expert residency and the engine call
// per step or per layer.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Device address of the step's embedding rows: the table itself when it is
// on the device (the gather kernels index it by token id), else the staging
// buffer after the tokens' rows were copied up. A host table refuses a token
// id outside it. count must not exceed max(1, max_step_rows).
void* stage_embedding_rows(NativeRuntime& rt, const uint32_t* tokens, uint32_t count);

// Makes the main stream wait for a pending expert prefetch of this layer.
void wait_layer_prefetch(NativeRuntime& rt, int32_t layer);

// The YaRN correction range of a rotary layer (all float32).
void yarn_correction_range(int32_t dims, uint32_t training_context, float base, float beta_fast,
                           float beta_slow, float* low, float* high);

// Adds the squares of CPU-expert activation rows to the host importance
// sums of a tracked tensor and counts the calls.
void accumulate_expert_imatrix(NativeRuntime& rt, int64_t tensor, uint32_t expert,
                               const float* const* rows, int32_t count, int32_t width);

// Latches the expert cache's residency once per step under hybrid placement
// with the residency option; true when it latched now.
bool latch_hybrid_residency(NativeRuntime& rt);

// TEMBRISOL_LM_DIAG set at all; TEMBRISOL_TIMING starting with "1". Read once.
bool lm_diag_enabled();
bool timing_enabled();

}  // namespace tembrisol::v2
