/*
 * Builds a bailingmoe3 runtime from a loaded model. It checks the arguments and the architecture,
 * derives and checks the geometry, and refuses a host cache that would not fit in physical memory.
 * It then binds every layer's weights by exact name, with shape checks, and sizes each slot's
 * per-layer caches. It finally tries to place the runtime on the GPU. Binder is the single path to
 * tensors and fails with a shape message when a tensor disagrees with the geometry. The draft
 * block is bound only when the model names an MTP layer and carries its eh_proj.
 */
#include "bailing/creation.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bailing/gpu_state.h"
#include "bailing/weight_rows.h"
#include "errors/arguments.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// e.g. {4096, 128} becomes "[4096, 128]".
std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// Binds tensors by exact name and holds each to the shape the geometry gives
// it, so that no product reads past a tensor's bytes.
class Binder {
 public:
  // model_ is a reference, so a Binder must not outlive the model it reads.
  explicit Binder(const TembrisolV2Model& model) : model_(model) {}

  // A matrix (or expert stack) of `rows` rows of `width` values; `at_least`
  // lets the rows exceed the count (embedding and head over the vocabulary).
  BailingWeightView matrix(const std::string& name, uint64_t width, uint64_t rows, bool required,
                           bool at_least = false) const {
    const BailingWeightView view = find_bailing_weight(model_, name, required);
    if (view.data == nullptr) return view;
    const TensorRecord& t = *find_bailing_record(model_, name);
    // dims[0] is the row width and the product of the remaining dims is the row count, so an
    // expert stack [hidden, F, E] counts F * E rows.
    uint64_t outer = 1;
    for (size_t i = 1; i < t.dims.size(); ++i) outer *= t.dims[i];
    const bool rows_ok = at_least ? outer >= rows : outer == rows;
    if (t.dims.empty() || t.dims[0] != width || !rows_ok) {
      fail("bailingmoe3 " + name + " has shape " + shape_text(t.dims) + " but the geometry needs rows of " +
           std::to_string(width) + " values, " + (at_least ? "at least " : "") + std::to_string(rows) + " of them");
    }
    bailing_row_bytes(view.type, width);  // refuses a type the row operations cannot read
    return view;
  }

  // An f32 tensor of exactly `count` values.
  const float* vector(const std::string& name, uint64_t count, bool required) const {
    const float* data = bailing_f32_tensor(model_, name, required);
    if (data == nullptr) return nullptr;
    const TensorRecord& t = *find_bailing_record(model_, name);
    // A record with no dims counts as 0 values, not as a scalar of 1.
    uint64_t n = t.dims.empty() ? 0 : 1;
    for (uint64_t d : t.dims) n *= d;
    if (n != count) {
      fail("bailingmoe3 " + name + " has shape " + shape_text(t.dims) + " but the geometry needs " +
           std::to_string(count) + " values");
    }
    return data;
  }

 private:
  const TembrisolV2Model& model_;
};

// A per-layer limit list shorter than the layer count yields 0 for the layers it does not reach.
float clamp_entry(const std::vector<float>& values, uint64_t i) { return i < values.size() ? values[i] : 0.0f; }

// The MLA part of a layer (main or draft), decoding attn_kv_b into storage.
void bind_mla(const Binder& b, const std::string& p, const BailingGeometry& g, BailingLayer& l,
              std::vector<float>& kv_b_storage) {
  // e.g. 16 heads × (128 + 64) gives 3072 query rows.
  const uint64_t qk_rows = g.heads * (g.qk_nope + g.qk_rope);
  // A nonzero q_lora_rank selects the low-rank query path (q_a, its norm, q_b); otherwise the
  // single attn_q matrix is bound.
  if (g.q_lora_rank != 0) {
    l.attn_q_a = b.matrix(p + "attn_q_a.weight", g.hidden, g.q_lora_rank, true);
    l.attn_q_a_norm = b.vector(p + "attn_q_a_norm.weight", g.q_lora_rank, true);
    l.attn_q_b = b.matrix(p + "attn_q_b.weight", g.q_lora_rank, qk_rows, true);
  } else {
    l.attn_q = b.matrix(p + "attn_q.weight", g.hidden, qk_rows, true);
  }
  // One row per latent value plus one per rope key value, so kv_lora_rank + qk_rope rows.
  l.attn_kv_a_mqa = b.matrix(p + "attn_kv_a_mqa.weight", g.hidden, g.kv_lora_rank + g.qk_rope, true);
  l.attn_kv_a_norm = b.vector(p + "attn_kv_a_norm.weight", g.kv_lora_rank, true);
  const uint64_t kv_rows = g.heads * (g.qk_nope + g.v_head_dim);
  const BailingWeightView kv_b = b.matrix(p + "attn_kv_b.weight", g.kv_lora_rank, kv_rows, true);
  // kv_b is dequantized once into f32 owned by the caller's vector, and l.kv_b_f32 points into
  // that vector. Resizing or reassigning the vector later would leave the pointer dangling.
  kv_b_storage.assign(kv_rows * g.kv_lora_rank, 0.0f);
  bailing_dequantize_rows(kv_b, g.kv_lora_rank, kv_rows, kv_b_storage.data());
  l.kv_b_f32 = kv_b_storage.data();
  l.attn_gate = b.matrix(p + "attn_gate.weight", g.hidden, g.heads, true);
  l.attn_output = b.matrix(p + "attn_output.weight", g.heads * g.v_head_dim, g.hidden, true);
}

void bind_kda(const Binder& b, const std::string& p, const BailingGeometry& g, BailingLayer& l) {
  const uint64_t channels = g.heads * g.kda_head_dim;
  l.ssm_q = b.matrix(p + "ssm_q.weight", g.hidden, channels, true);
  l.ssm_k = b.matrix(p + "ssm_k.weight", g.hidden, channels, true);
  l.ssm_v = b.matrix(p + "ssm_v.weight", g.hidden, channels, true);
  // The conv weights are flat f32 arrays of conv_width taps for every channel.
  l.ssm_q_conv1d = b.vector(p + "ssm_q_conv1d.weight", channels * g.conv_width, true);
  l.ssm_k_conv1d = b.vector(p + "ssm_k_conv1d.weight", channels * g.conv_width, true);
  l.ssm_v_conv1d = b.vector(p + "ssm_v_conv1d.weight", channels * g.conv_width, true);
  l.ssm_f = b.matrix(p + "ssm_f.weight", g.hidden, channels, true);
  l.ssm_b = b.matrix(p + "ssm_b.weight", g.hidden, g.heads, true);
  l.ssm_g = b.matrix(p + "ssm_g.weight", g.hidden, channels, true);
  l.ssm_a = b.vector(p + "ssm_a", g.heads, true);
  l.ssm_dt_bias = b.vector(p + "ssm_dt.bias", channels, true);
  l.ssm_norm = b.vector(p + "ssm_norm.weight", g.kda_head_dim, true);
  l.ssm_out = b.matrix(p + "ssm_out.weight", channels, g.hidden, true);
}

void bind_ffn(const Binder& b, const std::string& p, const BailingGeometry& g, BailingLayer& l) {
  if (!l.has_experts) {
    l.ffn_gate = b.matrix(p + "ffn_gate.weight", g.hidden, g.ffn_length, true);
    l.ffn_up = b.matrix(p + "ffn_up.weight", g.hidden, g.ffn_length, true);
    l.ffn_down = b.matrix(p + "ffn_down.weight", g.ffn_length, g.hidden, true);
    return;
  }
  // gate and up stack F rows per expert (F * E rows of hidden values). down has rows of F values,
  // hidden of them per expert.
  const uint64_t E = g.expert_count, F = g.expert_ffn_length;
  l.ffn_gate_inp = b.matrix(p + "ffn_gate_inp.weight", g.hidden, E, true);
  l.exp_probs_b = b.vector(p + "exp_probs_b.bias", E, false);
  l.ffn_gate_exps = b.matrix(p + "ffn_gate_exps.weight", g.hidden, F * E, true);
  l.ffn_up_exps = b.matrix(p + "ffn_up_exps.weight", g.hidden, F * E, true);
  l.ffn_down_exps = b.matrix(p + "ffn_down_exps.weight", F, g.hidden * E, true);
  if (g.shared_ffn_length == 0) return;  // no shared expert runs without a width
  const uint64_t S = g.shared_ffn_length;
  // The shared expert tensors are optional, so any of the three may come back null.
  l.ffn_gate_shexp = b.matrix(p + "ffn_gate_shexp.weight", g.hidden, S, false);
  l.ffn_up_shexp = b.matrix(p + "ffn_up_shexp.weight", g.hidden, S, false);
  l.ffn_down_shexp = b.matrix(p + "ffn_down_shexp.weight", S, g.hidden, false);
}

// "0": host; "1": the GPU is required; otherwise tried when a GPU backend can
// be used. On the CPU backend the device copy would only be a second,
// emulated copy of every weight, so an unset switch keeps such a runtime on
// the host.
void place_runtime(BailingRuntime& rt) {
  const char* env = std::getenv("TEMBRISOL_BAILING_GPU");
  // Only the first character is read: "0" keeps the host path and "1" demands the GPU. Any other
  // value, or no variable at all, tries the GPU only on a non-CPU backend with a GPU available.
  const bool off = env != nullptr && env[0] == '0';
  const bool required = env != nullptr && env[0] == '1';
  if (off) return;
  if (!required && (tembrisol_backend_is_cpu() == 1 || tembrisol_gpu_available() != 1)) return;
  // rt.gpu exists before init so that init_bailing_gpu can fill it, and the catch below can
  // release whatever it had set up.
  rt.gpu.reset(new BailingGpuState());
  try {
    init_bailing_gpu(rt);
  } catch (const std::exception& e) {
    release_bailing_gpu(*rt.gpu);
    if (required) {
      // Demanded, the device path does not fall back: nothing runs on the
      // host, so the text says what does.
      const auto* unserved = dynamic_cast<const BailingGpuUnserved*>(&e);
      // When the GPU is required, an exception other than BailingGpuUnserved propagates unchanged.
      if (unserved == nullptr) throw;
      fail(unserved->reason +
           "; TEMBRISOL_BAILING_GPU=1 requires the GPU path, so creation failed (without the variable, or with "
           "\"0\", the host path runs this model)");
    }
    // When the GPU was not demanded, its state is dropped and creation continues on the host, with
    // the reason written to stderr.
    rt.gpu.reset();
    std::fprintf(stderr, "[tembrisol] bailingmoe3: staying on the host path (%s)\n", e.what());
  }
}

// The host caches of every slot (with the draft block's when the checkpoint
// has one), counted before any is sized.
uint64_t host_cache_bytes(const TembrisolV2Model& model, const BailingGeometry& g, uint64_t capacity,
                          uint64_t slots) {
  const ArchConfig& c = model.config;
  uint64_t values = 0;
  for (uint64_t i = 0; i < c.block_count; ++i) {
    values = bytes_sum({values, bailing_layer_is_mla(i, c.block_count, c.full_attention_interval)
                                    ? bailing_mla_cache_values(g, capacity)
                                    : bailing_kda_cache_values(g)});
  }
  // The draft cache is counted whenever the model names an MTP layer, even though
  // build_bailing_runtime sizes it only when eh_proj exists.
  if (model.mtp_layer >= 0) values = bytes_sum({values, bailing_mla_cache_values(g, capacity)});
  // e.g. 1,000,000 cache values × 2 slots × 4 bytes gives 8,000,000 bytes.
  return bytes_product({values, slots, sizeof(float)});
}

std::unique_ptr<BailingRuntime> build_bailing_runtime(const TembrisolV2Model* model, uint32_t capacity,
                                                      uint32_t slot_count, const BailingGeometry& g) {
  auto rt = std::make_unique<BailingRuntime>();
  rt->model = model;
  rt->capacity = capacity;
  rt->slots.resize(slot_count);
  const ArchConfig& c = model->config;
  rt->geometry = g;
  const Binder b(*model);
  rt->token_embd = b.matrix("token_embd.weight", g.hidden, c.vocab_size, true, true);
  rt->output_norm = b.vector("output_norm.weight", g.hidden, true);
  rt->output = b.matrix("output.weight", g.hidden, c.vocab_size, true, true);
  const uint64_t layers = c.block_count;
  rt->layers.resize(layers);
  // kv_b_storage gets one element per layer before any binding and is not resized afterwards, so
  // each layer's kv_b_f32 pointer stays valid.
  rt->kv_b_storage.resize(layers);
  for (BailingSlot& slot : rt->slots) slot.caches.resize(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    BailingLayer& l = rt->layers[i];
    l.is_mla = bailing_layer_is_mla(i, layers, c.full_attention_interval);
    l.has_experts = bailing_layer_has_experts(i, c);
    // The clamp limits are indexed by block number.
    l.routed_swiglu_limit = clamp_entry(c.swiglu_clamp_exp, i);
    l.shared_swiglu_limit = clamp_entry(c.swiglu_clamp_shexp, i);
    l.attn_norm = b.vector(p + "attn_norm.weight", g.hidden, true);
    l.ffn_norm = b.vector(p + "ffn_norm.weight", g.hidden, true);
    if (l.is_mla) {
      bind_mla(b, p, g, l, rt->kv_b_storage[i]);
    } else {
      bind_kda(b, p, g, l);
    }
    bind_ffn(b, p, g, l);
    // The cache is sized after binding because its shape depends on l.is_mla.
    for (BailingSlot& slot : rt->slots) size_bailing_layer_cache(slot.caches[i], l, g, capacity);
  }
  if (model->mtp_layer >= 0) {
    const uint64_t n = static_cast<uint64_t>(model->mtp_layer);
    const std::string p = "blk." + std::to_string(n) + ".";
    // The draft block is optional: without eh_proj, its whole binding and every slot's draft cache
    // are skipped.
    const BailingWeightView eh = b.matrix(p + "nextn.eh_proj.weight", 2 * g.hidden, g.hidden, false);
    if (eh.data != nullptr) {
      BailingLayer& l = rt->nextn_layer;
      l.is_mla = 1;
      // The draft block's expert flag comes from the config's expert count, not from
      // bailing_layer_has_experts.
      l.has_experts = c.expert_count != 0;
      l.routed_swiglu_limit = clamp_entry(c.swiglu_clamp_exp, n);
      l.shared_swiglu_limit = clamp_entry(c.swiglu_clamp_shexp, n);
      l.attn_norm = b.vector(p + "attn_norm.weight", g.hidden, true);
      l.ffn_norm = b.vector(p + "ffn_norm.weight", g.hidden, true);
      bind_mla(b, p, g, l, rt->nextn_kv_b_storage);
      bind_ffn(b, p, g, l);
      rt->nextn_enorm = b.vector(p + "nextn.enorm.weight", g.hidden, true);
      rt->nextn_hnorm = b.vector(p + "nextn.hnorm.weight", g.hidden, true);
      rt->nextn_eh_proj = eh;
      // The head norm falls back first to layer_output_norm and then to the main output_norm.
      rt->nextn_head_norm = b.vector(p + "nextn.shared_head_norm.weight", g.hidden, false);
      if (rt->nextn_head_norm == nullptr) rt->nextn_head_norm = b.vector(p + "layer_output_norm.weight", g.hidden, false);
      if (rt->nextn_head_norm == nullptr) rt->nextn_head_norm = rt->output_norm;
      for (BailingSlot& slot : rt->slots) size_bailing_layer_cache(slot.draft_cache, l, g, capacity);
      rt->has_nextn = 1;
    }
  }
  // Placement comes last, so the GPU setup sees every bound weight and sized cache.
  place_runtime(*rt);
  return rt;
}

}  // namespace

std::unique_ptr<BailingRuntime> create_bailing_runtime(const TembrisolV2Model* model, uint32_t capacity,
                                                       uint32_t slot_count) {
  check_arguments("invalid bailing runtime arguments", {{model == nullptr, "the model is null"},
                                                        {capacity == 0, "context_tokens is 0"},
                                                        {slot_count == 0, "slot_count is 0"}});
  if (model->config.architecture != "bailingmoe3") {
    fail("model architecture is not bailingmoe3: this model's architecture is \"" + model->config.architecture + "\"");
  }
  const ArchConfig& c = model->config;
  const BailingGeometry g = bailing_geometry(c);
  check_bailing_geometry(g);
  // e.g. "the cache of 2 slots of 4096 tokens", which is reused in the memory and allocation
  // messages.
  const std::string caches = "the cache of " + std::to_string(slot_count) + " slot" + (slot_count == 1 ? "" : "s") +
                             " of " + std::to_string(capacity) + " tokens";
  // The host cache need is checked against physical memory before anything is allocated.
  check_memory_need("bailing runtime", caches, host_cache_bytes(*model, g, capacity, slot_count), physical_memory());
  return while_allocating("creating a bailing runtime with " + caches,
                          [&] { return build_bailing_runtime(model, capacity, slot_count, g); });
}

// A null runtime is a no-op. GPU state is released before the delete, and any exception from
// either step is swallowed to keep the noexcept promise.
void destroy_bailing_runtime(BailingRuntime* runtime) noexcept {
  if (runtime == nullptr) return;
  try {
    if (runtime->gpu) release_bailing_gpu(*runtime->gpu);
    delete runtime;
  } catch (...) {
  }
}

}  // namespace tembrisol::v2
