/*
 * Builds and tears down the device side of a Bailing runtime. init_bailing_gpu first refuses, with
 * BailingGpuUnserved, weight types or geometry the kernels cannot run. It then initialises the
 * device, compiles the kernel program and uploads the global weights and each layer's weights with
 * its decoded kv_b. After allocating scratch and checking that the slot caches fit the free
 * memory, it allocates per-slot caches and sets enabled. Every device allocation is recorded in
 * state.allocations, which release_bailing_gpu frees along with the stream. Decode-time transfers
 * go through bailing_device(), a call table that tests can swap.
 */
#include "bailing/gpu_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "kernels/corpus_text.h"
#include "platform/environment.h"
#include "runtime/kernel_program.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;
// Free memory kept beyond the slot caches in the fit check.
constexpr uint64_t kFitReserve = 64 * kMiB;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Rounds up to whole MiB: 1 byte gives 1, 1048576 gives 1, 1048577 gives 2.
uint64_t mib_up(uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0); }

// Adapts tembrisol_gpu_sync to the call table's signature.
int export_sync() { return tembrisol_gpu_sync(); }

const BailingDeviceCalls kBackendCalls = {tembrisol_gpu_upload_sync, tembrisol_gpu_download, export_sync};
// The table bailing_device() returns: the backend calls, unless a test installs others.
const BailingDeviceCalls* g_device_calls = &kBackendCalls;

// The weight types the device products serve.
bool gpu_weight_type(int32_t id) {
  return id == 0 || id == 1 || id == 8 || (id >= 10 && id <= 14) || (id >= 16 && id <= 19) ||
         (id >= 21 && id <= 23) || id == 29 || id == 30;
}

// Tensors of blocks numbered at or above the layer count form the nextn
// draft block, which always runs on the host.
bool in_draft_block(const std::string& name, uint64_t layers) {
  if (name.rfind("blk.", 0) != 0) return false;
  const size_t dot = name.find('.', 4);
  if (dot == std::string::npos || dot == 4) return false;
  uint64_t number = 0;
  for (size_t i = 4; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(name[i] - '0');
    if (number > (uint64_t{1} << 40)) return true;
  }
  return number >= layers;
}

// Tensors with fewer than two dimensions are skipped, as are draft-block tensors, so only the
// remaining matrices need a device type. The embedding must also have an embedding kernel in the
// weight-type table.
void check_types(const BailingRuntime& rt) {
  const uint64_t layers = rt.layers.size();
  for (const TensorRecord& t : rt.model->tensors) {
    if (t.dims.size() < 2 || in_draft_block(t.name, layers)) continue;
    const int32_t id = static_cast<int32_t>(t.type);
    if (!gpu_weight_type(id)) {
      throw BailingGpuUnserved("bailingmoe3 " + t.name + " is stored as type " + std::to_string(id) +
                               ", which has no GPU kernel");
    }
  }
  const WeightTypeKernels* row = find_weight_type_row(static_cast<int32_t>(rt.token_embd.type));
  if (row == nullptr || row->embedding == nullptr) {
    throw BailingGpuUnserved("bailingmoe3 token_embd.weight is stored as type " +
                             std::to_string(static_cast<int32_t>(rt.token_embd.type)) +
                             ", which has no GPU embedding kernel");
  }
}

void compile_bailing_kernels() {
  compile_program_text(bailing_program_text(), 0, "failed to compile CUDA kernels");
}

// Uploads the tensors of block i under "blk.<i>.". pointer() gives raw float data, and view()
// keeps the tensor's type for matvec. MLA layers bind the low-rank or single query path by
// q_lora_rank, plus the host-decoded kv_b. KDA layers bind their projections, conv taps and gate
// parameters. The FFN tensors depend on has_experts; the router bias and shared expert are
// optional.
void bind_layer(BailingGpuState& s, const BailingRuntime& rt, uint64_t i) {
  const TembrisolV2Model& m = *rt.model;
  const BailingLayer& host = rt.layers[i];
  const BailingGeometry& g = rt.geometry;
  BailingGpuLayer& l = s.layers[i];
  const std::string p = "blk." + std::to_string(i) + ".";
  auto pointer = [&](const std::string& suffix, bool required = true) {
    return static_cast<float*>(upload_bailing_tensor(s, m, p + suffix, required));
  };
  auto view = [&](const std::string& suffix, bool required = true) {
    return bind_bailing_gpu_weight(s, m, p + suffix, required);
  };
  l.attn_norm = pointer("attn_norm.weight");
  l.ffn_norm = pointer("ffn_norm.weight");
  if (host.is_mla) {
    if (g.q_lora_rank != 0) {
      l.attn_q_a = view("attn_q_a.weight");
      l.attn_q_a_norm = pointer("attn_q_a_norm.weight");
      l.attn_q_b = view("attn_q_b.weight");
    } else {
      l.attn_q = view("attn_q.weight");
    }
    l.attn_kv_a_mqa = view("attn_kv_a_mqa.weight");
    l.attn_kv_a_norm = pointer("attn_kv_a_norm.weight");
    l.attn_gate = view("attn_gate.weight");
    l.attn_output = view("attn_output.weight");
    const std::vector<float>& decoded = rt.kv_b_storage[i];
    const uint64_t bytes = decoded.size() * sizeof(float);
    void* device = nullptr;
    // The host-decoded kv_b floats go up as their own allocation of at least 16 bytes.
    if (tembrisol_gpu_alloc(std::max<uint64_t>(bytes, 16), &device) != 0 || device == nullptr) {
      fail("out of device memory for kv_b");
    }
    // Recorded before the upload, so a failed upload still leaves the block to
    // release_bailing_gpu.
    s.allocations.push_back(device);
    if (bytes != 0 && tembrisol_gpu_upload_sync(device, decoded.data(), bytes) != 0) {
      fail("failed to upload the decoded kv_b tensor");
    }
    l.kv_b = static_cast<float*>(device);
  } else {
    l.ssm_q = view("ssm_q.weight");
    l.ssm_k = view("ssm_k.weight");
    l.ssm_v = view("ssm_v.weight");
    l.ssm_f = view("ssm_f.weight");
    l.ssm_b = view("ssm_b.weight");
    l.ssm_g = view("ssm_g.weight");
    l.ssm_out = view("ssm_out.weight");
    l.ssm_q_conv1d = pointer("ssm_q_conv1d.weight");
    l.ssm_k_conv1d = pointer("ssm_k_conv1d.weight");
    l.ssm_v_conv1d = pointer("ssm_v_conv1d.weight");
    l.ssm_a = pointer("ssm_a");
    l.ssm_dt_bias = pointer("ssm_dt.bias");
    l.ssm_norm = pointer("ssm_norm.weight");
  }
  if (host.has_experts) {
    l.ffn_gate_inp = view("ffn_gate_inp.weight");
    l.exp_probs_b = pointer("exp_probs_b.bias", false);
    l.ffn_gate = view("ffn_gate_exps.weight");
    l.ffn_up = view("ffn_up_exps.weight");
    l.ffn_down = view("ffn_down_exps.weight");
    l.ffn_gate_shexp = view("ffn_gate_shexp.weight", false);
    l.ffn_up_shexp = view("ffn_up_shexp.weight", false);
    l.ffn_down_shexp = view("ffn_down_shexp.weight", false);
  } else {
    l.ffn_gate = view("ffn_gate.weight");
    l.ffn_up = view("ffn_up.weight");
    l.ffn_down = view("ffn_down.weight");
  }
}

// Allocates count elements of T.
template <typename T>
T* scratch(BailingGpuState& s, uint64_t count) {
  return static_cast<T*>(alloc_bailing_scratch(s, count * sizeof(T)));
}

// Allocates the decode buffers, sized for one token, and the prefill buffers, sized for R rows of
// the same widths; all are zeroed and recorded.
void allocate_scratch(BailingGpuState& s, const BailingRuntime& rt) {
  const BailingGeometry& g = rt.geometry;
  const uint64_t H = g.hidden, heads = g.heads, capacity = rt.capacity;
  const uint64_t vocab = rt.model->config.vocab_size;
  // The widest projection output; the hidden width is included because the
  // shared-expert and per-expert down projections and the activation
  // quantizer's hidden-wide rows also land in the wide buffers.
  const uint64_t W = std::max({heads * g.kda_head_dim, heads * (g.qk_nope + g.qk_rope), g.ffn_length,
                               g.expert_ffn_length, g.shared_ffn_length, g.kv_lora_rank + g.qk_rope, g.expert_count,
                               g.q_lora_rank, H});
  const uint64_t k = g.top_k;
  s.hidden_a = scratch<float>(s, H);
  s.hidden_b = scratch<float>(s, H);
  s.normed = scratch<float>(s, H);
  s.mixer_out = scratch<float>(s, H);
  s.wide_a = scratch<float>(s, W);
  s.wide_b = scratch<float>(s, W);
  s.wide_c = scratch<float>(s, W);
  s.wide_d = scratch<float>(s, W);
  s.scores = scratch<float>(s, heads * capacity);
  s.logits = scratch<float>(s, vocab);
  s.wide_e = scratch<float>(s, W);
  s.projected = scratch<float>(s, heads * g.kv_lora_rank);
  s.accumulated = scratch<float>(s, heads * g.kv_lora_rank);
  s.partials = scratch<float>(s, 64 * heads * g.kv_lora_rank);
  // The expert table and the three views into it follow the decode layout: gate pointers at 0, up
  // at k*8, down at k*16 and weights at k*24, for k*28 bytes in all.
  s.expert_table = scratch<uint8_t>(s, k * 28);
  s.up_ptrs = s.expert_table + k * 8;
  s.down_ptrs = s.expert_table + k * 16;
  s.expert_weights = s.expert_table + k * 24;
  s.activated = scratch<float>(s, k * g.expert_ffn_length);
  // R is 1 to 512, defaulting to 128.
  s.prefill_rows = bailing_prefill_rows_setting(std::getenv("TEMBRISOL_BAILING_PREFILL_ROWS"));
  const uint64_t R = s.prefill_rows;
  s.row_tokens = scratch<uint32_t>(s, R);
  s.rows_a = scratch<float>(s, R * H);
  s.rows_b = scratch<float>(s, R * H);
  s.rows_normed = scratch<float>(s, R * H);
  s.rows_mixer = scratch<float>(s, R * H);
  s.rows_wide_a = scratch<float>(s, R * W);
  s.rows_wide_b = scratch<float>(s, R * W);
  s.rows_wide_c = scratch<float>(s, R * W);
  s.rows_wide_d = scratch<float>(s, R * W);
  s.rows_wide_e = scratch<float>(s, R * W);
  const char* fused = std::getenv("TEMBRISOL_BAILING_FUSED_MLA");
  // Fused MLA prefill is on only when the variable starts with '1'. The R by heads by capacity row
  // scores are allocated only when it is off.
  s.fused_mla = fused != nullptr && fused[0] == '1' ? 1 : 0;
  if (!s.fused_mla) s.rows_scores = scratch<float>(s, R * heads * capacity);
  s.rows_projected = scratch<float>(s, R * heads * g.kv_lora_rank);
  s.rows_accumulated = scratch<float>(s, R * heads * g.kv_lora_rank);
  s.router_logits = scratch<float>(s, R * g.expert_count);
  s.route_selected = scratch<int32_t>(s, R * k);
  s.route_weights = scratch<float>(s, R * k);
  s.rows_activated = scratch<float>(s, R * k * g.expert_ffn_length);
  s.expert_counts = scratch<int32_t>(s, g.expert_count);
  s.expert_routes = scratch<int32_t>(s, g.expert_count * R * k);
  s.q8_values = scratch<int8_t>(s, R * W);
  // One 16-bit scale per 32 int8 values, rounded up: 100 values need 4.
  s.q8_scales = scratch<uint16_t>(s, (R * W + 31) / 32);
}

}  // namespace

// Frees the device memory before deleting the state; a null state is ignored.
void BailingGpuStateDeleter::operator()(BailingGpuState* state) const noexcept {
  if (state == nullptr) return;
  release_bailing_gpu(*state);
  delete state;
}

const BailingDeviceCalls& bailing_device() { return *g_device_calls; }

// Passing null restores the backend calls.
void set_bailing_device_for_testing(const BailingDeviceCalls* calls) {
  g_device_calls = calls != nullptr ? calls : &kBackendCalls;
}

// The program is the shape defines followed by the two CUDA sources, compiled as one text.
std::string bailing_program_text() { return mmq_shape_defines() + qwen_cuda_source + architecture_cuda_source; }

// Each limit applies only if some layer uses that part, so an all-MLA model passes with any
// kda_head_dim; only the first failing limit is named.
void check_bailing_gpu_geometry(const BailingRuntime& rt) {
  const BailingGeometry& g = rt.geometry;
  bool kda = false, mla = false, experts = false;
  for (const BailingLayer& l : rt.layers) {
    (l.is_mla ? mla : kda) = true;
    experts = experts || l.has_experts;
  }
  std::string why;
  if (kda && g.kda_head_dim != 128) {
    why = "KDA heads of width " + std::to_string(g.kda_head_dim) + " (the kernels run 128)";
  } else if (mla && g.kv_lora_rank > 512) {
    why = "kv_lora_rank " + std::to_string(g.kv_lora_rank) + " (the kernels hold at most 512)";
  } else if (experts && g.expert_count > 256) {
    why = std::to_string(g.expert_count) + " experts (the router holds at most 256)";
  } else if (experts && g.group_count > 64) {
    why = std::to_string(g.group_count) + " expert groups (the router holds at most 64)";
  } else if (experts && g.top_k > 32) {
    why = "top_k " + std::to_string(g.top_k) + " (the router holds at most 32)";
  }
  if (!why.empty()) throw BailingGpuUnserved("bailingmoe3 geometry with " + why + " has no GPU kernels");
}

// whole_from accepts 1 to 512, and an unset variable gives 128. Any exception also gives 128,
// which keeps this noexcept.
uint32_t bailing_prefill_rows_setting(const char* text) noexcept {
  try {
    static const WholeRule rule{.first = 1, .last = 512, .otherwise = "the default 128"};
    return static_cast<uint32_t>(whole_from("TEMBRISOL_BAILING_PREFILL_ROWS", text, rule).value_or(128));
  } catch (...) {
    return 128;  // no room for the notice's text
  }
}

// Four bytes per cached value; MLA caches grow with the capacity, while KDA caches do not.
uint64_t bailing_slot_device_bytes(const BailingRuntime& rt) noexcept {
  uint64_t bytes = 0;
  for (const BailingLayer& l : rt.layers) {
    bytes += 4 * (l.is_mla ? bailing_mla_cache_values(rt.geometry, rt.capacity) : bailing_kda_cache_values(rt.geometry));
  }
  return bytes;
}

// Returns empty when the probe has no figures or the slots fit with the reserve to spare. For
// example, with 1000 MiB free and 5 slots of 200 MiB, the need of 1000 plus the 64 reserve fails.
// The text then offers 4 slots (936 spare divided by 200) and reports a shortfall of 64 MiB.
std::string bailing_fit_refusal(uint64_t slots, uint64_t capacity, uint64_t slot_bytes, const CudaDeviceProbe& probe) {
  if (probe.available == 0 || probe.free_bytes == 0) return "";
  const uint64_t free = probe.free_bytes;
  const uint64_t need = slots * slot_bytes;
  if (need + kFitReserve <= free) return "";
  const uint64_t spare = free > kFitReserve ? free - kFitReserve : 0;
  const uint64_t fitting = spare / std::max<uint64_t>(slot_bytes, 1);
  std::string text = "bailingmoe3 cannot fit " + std::to_string(slots) + " sequence slot" + (slots == 1 ? "" : "s");
  text += " at a capacity of " + std::to_string(capacity) + " tokens: each slot needs " +
          std::to_string(mib_up(slot_bytes)) + " MiB of device memory, ";
  text += std::to_string(slots) + " need " + std::to_string(mib_up(need)) + " MiB, and only " +
          std::to_string(mib_up(spare)) + " MiB is free after the weights and scratch -- short by " +
          std::to_string(mib_up(need + kFitReserve - free));
  text += " MiB. Ask for " + std::to_string(fitting) + " slot" + (fitting == 1 ? "" : "s") +
          " at this capacity, or reduce the capacity.";
  return text;
}

// The pointer is recorded before the clear, so a failed clear still leaves it to
// release_bailing_gpu; every scratch buffer starts at zero.
void* alloc_bailing_scratch(BailingGpuState& state, uint64_t bytes) {
  // A zero-sized buffer (no experts, say) still gets a small block, so that
  // every listed pointer is a real allocation.
  const uint64_t size = std::max<uint64_t>(bytes, 16);
  void* pointer = nullptr;
  if (tembrisol_gpu_alloc(size, &pointer) != 0 || pointer == nullptr) fail("out of device memory for bailing scratch");
  state.allocations.push_back(pointer);
  if (tembrisol_gpu_memset(pointer, 0, size, nullptr) != 0) fail("failed to clear bailing scratch");
  return pointer;
}

// Uploads the tensor's raw bytes into an allocation of at least 16 bytes. An absent optional
// tensor gives nullptr, and an absent required one throws.
void* upload_bailing_tensor(BailingGpuState& state, const TembrisolV2Model& model, const std::string& name,
                            bool required) {
  const TensorRecord* t = find_bailing_record(model, name);
  if (t == nullptr) {
    if (required) fail("bailingmoe3 is missing " + name);
    return nullptr;
  }
  const BailingWeightView host = find_bailing_weight(model, name, true);
  void* device = nullptr;
  if (tembrisol_gpu_alloc(std::max<uint64_t>(t->size, 16), &device) != 0 || device == nullptr) {
    fail("out of device memory uploading " + name);
  }
  state.allocations.push_back(device);
  if (t->size != 0 && tembrisol_gpu_upload_sync(device, host.data, t->size) != 0) fail("failed to upload " + name);
  return device;
}

// An absent optional tensor gives an empty view; otherwise the result is the device bytes with the
// record's type.
BailingWeightView bind_bailing_gpu_weight(BailingGpuState& state, const TembrisolV2Model& model,
                                          const std::string& name, bool required) {
  const void* device = upload_bailing_tensor(state, model, name, required);
  if (device == nullptr) return {};
  return {static_cast<const uint8_t*>(device), find_bailing_record(model, name)->type};
}

// The order matters. The type and geometry refusals come before device init, so an unserved model
// throws BailingGpuUnserved without touching the device. Weights and scratch are placed before the
// fit probe, so it sees only the memory left for slot caches.
void init_bailing_gpu(BailingRuntime& rt) {
  BailingGpuState& s = *rt.gpu;
  check_types(rt);
  check_bailing_gpu_geometry(rt);
  if (const int status = tembrisol_gpu_init(0); status != 0) {
    fail("failed to initialize CUDA: " + gpu_init_refusal(status, 0));
  }
  compile_bailing_kernels();
  if (tembrisol_gpu_stream_create(&s.stream) != 0) {
    // Left null so that release_bailing_gpu does not destroy a stream that was never made.
    s.stream = nullptr;
    fail("failed to create CUDA stream");
  }
  const TembrisolV2Model& m = *rt.model;
  s.token_embd = bind_bailing_gpu_weight(s, m, "token_embd.weight", true);
  s.output = bind_bailing_gpu_weight(s, m, "output.weight", true);
  s.output_norm = static_cast<float*>(upload_bailing_tensor(s, m, "output_norm.weight", true));
  s.layers.assign(rt.layers.size(), BailingGpuLayer{});
  for (uint64_t i = 0; i < rt.layers.size(); ++i) bind_layer(s, rt, i);
  allocate_scratch(s, rt);
  const uint64_t slot_bytes = bailing_slot_device_bytes(rt);
  // The emulated device lives in host memory: there is nothing to probe.
  if (!backend_is_cpu()) {
    CudaDeviceProbe probe{};
    probe_cuda_device(&probe, 0);
    const std::string refusal = bailing_fit_refusal(rt.slots.size(), rt.capacity, slot_bytes, probe);
    if (!refusal.empty()) fail(refusal);
  }
  const BailingGeometry& g = rt.geometry;
  const uint64_t window = g.conv_width > 0 ? g.conv_width - 1 : 0;
  // Each slot gets one cache per layer. MLA layers get latents and rope keys for capacity
  // positions; KDA layers get a heads by head_dim by head_dim state and three conv windows.
  s.slot_caches.assign(rt.slots.size(), std::vector<BailingSlotDeviceCache>(rt.layers.size()));
  for (auto& caches : s.slot_caches) {
    for (size_t i = 0; i < rt.layers.size(); ++i) {
      BailingSlotDeviceCache& c = caches[i];
      if (rt.layers[i].is_mla) {
        c.latents = scratch<float>(s, uint64_t{rt.capacity} * g.kv_lora_rank);
        c.rope_keys = scratch<float>(s, uint64_t{rt.capacity} * g.qk_rope);
      } else {
        c.state = scratch<float>(s, g.heads * g.kda_head_dim * g.kda_head_dim);
        c.windows = scratch<float>(s, 3 * window * g.heads * g.kda_head_dim);
      }
    }
  }
  // Set last, so bailing_uses_gpu stays false unless every step above succeeded.
  s.enabled = 1;
  std::fprintf(stderr, "[tembrisol] bailingmoe3: %zu tensors resident on device, %zu sequence slot(s) at %llu MiB each\n",
               s.allocations.size(), rt.slots.size(), static_cast<unsigned long long>(mib_up(slot_bytes)));
}

// Frees every recorded allocation, then the stream; a second call finds nothing left to free.
void release_bailing_gpu(BailingGpuState& state) noexcept {
  for (void* pointer : state.allocations) tembrisol_gpu_free(pointer);
  state.allocations.clear();
  if (state.stream != nullptr) {
    tembrisol_gpu_stream_destroy(state.stream);
    state.stream = nullptr;
  }
}

bool bailing_uses_gpu(const BailingRuntime& runtime) noexcept {
  return runtime.gpu != nullptr && runtime.gpu->enabled != 0;
}

// The flag is per thread and set only after a successful init, so a failure is retried on the next
// call from that thread.
void bind_bailing_cuda_context() {
  thread_local bool bound = false;
  if (bound) return;
  if (tembrisol_gpu_init(0) != 0) fail("failed to bind CUDA context to this thread");
  bound = true;
}

}  // namespace tembrisol::v2
