// The device side of a Bailing runtime: device copies of the weights the GPU
// decode and the tiled prefill read, the decoded attn_kv_b of every MLA
// layer, scratch buffers sized once from the geometry, and one device cache
// per slot and layer. Every device allocation is listed in `allocations` so
// that a failed creation or destroy releases it without knowing what it was.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bailing/records.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

struct BailingGpuLayer {
  BailingWeightView attn_q, attn_q_a, attn_q_b, attn_kv_a_mqa, attn_gate, attn_output;
  float* attn_q_a_norm = nullptr;
  float* attn_kv_a_norm = nullptr;
  float* kv_b = nullptr;
  BailingWeightView ssm_q, ssm_k, ssm_v, ssm_f, ssm_b, ssm_g, ssm_out;
  float* ssm_q_conv1d = nullptr;
  float* ssm_k_conv1d = nullptr;
  float* ssm_v_conv1d = nullptr;
  float* ssm_a = nullptr;
  float* ssm_dt_bias = nullptr;
  float* ssm_norm = nullptr;
  BailingWeightView ffn_gate_inp;
  // The routed expert stacks on expert layers, the dense matrices otherwise.
  BailingWeightView ffn_gate, ffn_up, ffn_down;
  BailingWeightView ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
  float* exp_probs_b = nullptr;
  float* attn_norm = nullptr;
  float* ffn_norm = nullptr;
};

// The device mirror of one slot's layer cache; the windows hold the query,
// key and value windows back to back.
struct BailingSlotDeviceCache {
  float* latents = nullptr;
  float* rope_keys = nullptr;
  float* state = nullptr;
  float* windows = nullptr;
};

struct BailingGpuState {
  uint8_t enabled = 0;
  // TEMBRISOL_BAILING_FUSED_MLA starting with "1", read once at
  // initialisation: whether rows_scores exists and the prefill uses the
  // fused rows kernel.
  uint8_t fused_mla = 0;
  void* stream = nullptr;
  std::vector<BailingGpuLayer> layers;
  std::vector<std::vector<BailingSlotDeviceCache>> slot_caches;
  BailingWeightView token_embd;
  BailingWeightView output;
  float* output_norm = nullptr;
  float *hidden_a = nullptr, *hidden_b = nullptr, *normed = nullptr, *mixer_out = nullptr;
  float *wide_a = nullptr, *wide_b = nullptr, *wide_c = nullptr, *wide_d = nullptr;
  float* scores = nullptr;
  float* logits = nullptr;
  float* wide_e = nullptr;
  float *projected = nullptr, *accumulated = nullptr, *partials = nullptr;
  uint8_t* expert_table = nullptr;
  uint8_t *up_ptrs = nullptr, *down_ptrs = nullptr, *expert_weights = nullptr;
  float* activated = nullptr;
  uint32_t prefill_rows = 128;
  uint32_t* row_tokens = nullptr;
  float *rows_a = nullptr, *rows_b = nullptr, *rows_normed = nullptr, *rows_mixer = nullptr;
  float *rows_wide_a = nullptr, *rows_wide_b = nullptr, *rows_wide_c = nullptr, *rows_wide_d = nullptr,
        *rows_wide_e = nullptr;
  float* rows_scores = nullptr;
  float *rows_projected = nullptr, *rows_accumulated = nullptr;
  float* router_logits = nullptr;
  int32_t* route_selected = nullptr;
  float* route_weights = nullptr;
  float* rows_activated = nullptr;
  int32_t* expert_counts = nullptr;
  int32_t* expert_routes = nullptr;
  int8_t* q8_values = nullptr;
  uint16_t* q8_scales = nullptr;
  std::vector<void*> allocations;
};

// Builds the device state of a runtime whose gpu field points at a fresh
// state (weights, decoded kv_b, scratch, slot caches); throws with the
// reason when it cannot, leaving what it allocated listed in the state.
void init_bailing_gpu(BailingRuntime& runtime);

// A zeroed device buffer of at least `bytes`, listed in the state.
void* alloc_bailing_scratch(BailingGpuState& state, uint64_t bytes);
// The device copy of the first tensor named `name` (listed in the state);
// null when absent and not required, else "bailingmoe3 is missing <name>".
void* upload_bailing_tensor(BailingGpuState& state, const TembrisolV2Model& model, const std::string& name,
                            bool required);
BailingWeightView bind_bailing_gpu_weight(BailingGpuState& state, const TembrisolV2Model& model,
                                          const std::string& name, bool required);

// The kernel text the Bailing GPU path compiles: the MMQ shape defines of
// the process, then the qwen and architecture texts.
std::string bailing_program_text();
// What the device kernels cannot run (a weight type, the embedding's type, a
// geometry). what() is the notice's reason, "<reason>; running on the host";
// `reason` alone lets a creation that demands the device say it failed.
struct BailingGpuUnserved : std::runtime_error {
  explicit BailingGpuUnserved(const std::string& why)
      : std::runtime_error(why + "; running on the host"), reason(why) {}
  std::string reason;
};

// Refuses (BailingGpuUnserved, "... has no GPU kernels") a geometry the
// device kernels cannot run: KDA heads other than 128 wide, latents above
// 512, more than 256 experts, 64 groups or top_k 32.
void check_bailing_gpu_geometry(const BailingRuntime& runtime);
// Rows per tiled-prefill chunk from TEMBRISOL_BAILING_PREFILL_ROWS's text:
// 1 to 512, anything else (null included) 128.
uint32_t bailing_prefill_rows_setting(const char* text) noexcept;
// Device bytes of one slot's caches over every layer.
uint64_t bailing_slot_device_bytes(const BailingRuntime& runtime) noexcept;
// The refusal text when `slots` slots of `slot_bytes` each do not fit in the
// probed device's free memory with 64 MiB to spare; "" when they fit or the
// probe reports no device or no free bytes.
std::string bailing_fit_refusal(uint64_t slots, uint64_t capacity, uint64_t slot_bytes,
                                const CudaDeviceProbe& probe);

// The device calls whose statuses the GPU paths check, as a table a test
// can replace (null restores the operator exports).
struct BailingDeviceCalls {
  int (*upload_sync)(void* device_destination, const void* host_source, uint64_t bytes);
  int (*download)(void* host_destination, const void* device_source, uint64_t bytes, void* stream);
  int (*sync)();
};
const BailingDeviceCalls& bailing_device();
void set_bailing_device_for_testing(const BailingDeviceCalls* calls);

// Frees every listed allocation and destroys the stream (errors ignored);
// the state stays, emptied.
void release_bailing_gpu(BailingGpuState& state) noexcept;

// Whether the runtime evaluates on the device.
bool bailing_uses_gpu(const BailingRuntime& runtime) noexcept;

// Binds the process's CUDA context to the calling thread once per thread;
// "failed to bind CUDA context to this thread" on failure.
void bind_bailing_cuda_context();

// One token through every layer on the device (advances token_count and
// leaves its logits in out), and a tiled prefill of a prompt block
// (tiled_prefill.h). Reached only when bailing_uses_gpu is true.
void bailing_gpu_decode_token(BailingRuntime& runtime, uint32_t slot, uint32_t token, float* out);
void bailing_tiled_prefill(BailingRuntime& runtime, uint32_t slot, const uint32_t* tokens, uint32_t count,
                           float* out);

// Moves a slot's live cache between host (direction 0) and device (1); does
// nothing on a host runtime.
void transfer_bailing_slot_cache(BailingRuntime& runtime, uint32_t slot, int direction);

}  // namespace tembrisol::v2
