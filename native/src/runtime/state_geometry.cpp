/*
 * Lays out one slot's state block by handing out 16-byte-aligned ranges in a fixed order and
 * writing each start into the layer plans, the draft plan and the speculative offsets. The
 * per-layer caches and states come first, then the draft block's cache, then the hidden-state
 * buffers, then one contiguous region of state copies whose start and length are recorded, then
 * per-row inputs that are kept outside that region. The final offset, rounded up to 256, becomes
 * slot_state_bytes, so changing the order or any size moves every later offset.
 * snapshot_bytes_per_sequence counts only the fixed-size state, independently of the block layout.
 */
#include "runtime/state_geometry.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/layer_window.h"

namespace tembrisol::v2 {

namespace {

// Reservations in order, each 16-byte aligned.
struct Reserver {
  // Each reservation returns the current offset and moves to the next multiple of 16: reserving 10
  // bytes at 0 returns 0 and leaves 16; reserving 0 bytes returns 16 and leaves it at 16.
  uint64_t offset = 0;
  uint64_t reserve(uint64_t bytes) {
    const uint64_t at = offset;
    offset = (offset + bytes + 15) / 16 * 16;
    return at;
  }
};

const TensorRecord& named(const NativeRuntime& rt, uint64_t layer, const char* suffix) {
  return rt.model->tensors[require_tensor_index(*rt.model, layer_tensor_name(static_cast<int64_t>(layer), suffix))];
}

uint64_t element_total(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return n;
}

uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

bool is_turbo(KvCacheType t) { return t == KvCacheType::Turbo3 || t == KvCacheType::Turbo4; }

// Powers of two from 32 to 512: 128 passes, 96 fails.
bool turbo_head(uint32_t d) { return d >= 32 && d <= 512 && (d & (d - 1)) == 0; }

uint64_t ple_conv_bytes(const NativeRuntime& rt, const LayerPlan& plan) {
  const TensorRecord& t = rt.model->tensors[static_cast<size_t>(plan.role(LayerRole::PleConv))];
  const uint64_t k = dim(t, 0), c = dim(t, 1);
  const uint64_t g = std::max<uint64_t>(rt.model->config.ple_ngram_size, 1);
  // k = 4, n-gram size 1 and c = 256 give 3 × 256 × 4 = 3072 bytes; a zero n-gram size counts as
  // 1.
  return (k == 0 ? 0 : k - 1) * g * c * 4;
}

}  // namespace

uint64_t kv_cache_bytes(uint64_t n, KvCacheType type) {
  switch (type) {
    case KvCacheType::F32: return 4 * n;
    case KvCacheType::Q8_0: return n / 32 * 34;
    case KvCacheType::Turbo3: return n / 32 * 14;
    case KvCacheType::Turbo4: return n / 32 * 18;
    default: return 2 * n;
  }
}

bool is_block_kv_type(KvCacheType type) {
  return type == KvCacheType::Q8_0 || is_turbo(type);
}

void layer_state_geometry(NativeRuntime& rt, uint64_t tokens, KvCacheType k, KvCacheType v,
                          uint64_t& widest_rows) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  Reserver r;
  // Windowed layers keep at least 9 positions beyond the window, or prefill_rows when that is
  // larger.
  const uint64_t slack = std::max<uint64_t>(rt.prefill.prefill_rows, 9);

  for (size_t i = 0; i < rt.layers.size(); ++i) {
    LayerPlan& plan = rt.layers[i];
    for (int64_t index : plan.tensors) {
      const TensorRecord& t = model.tensors[static_cast<size_t>(index)];
      // widest_rows is only raised, so it keeps its maximum across repeated calls.
      if (t.dims.size() == 2) widest_rows = std::max(widest_rows, t.dims[1]);
    }
    if (!plan.is_attention) {
      const TensorRecord& conv = named(rt, i, "ssm_conv1d.weight");
      const TensorRecord& a = named(rt, i, "ssm_a");
      const TensorRecord& norm = named(rt, i, "ssm_norm.weight");
      plan.state_k = r.reserve(element_total(conv) * 4);
      const uint64_t d = dim(norm, 0);
      plan.state_v = r.reserve(d * d * dim(a, 0) * 4);
    } else {
      named(rt, i, "attn_k.weight");
      // With window 4096, slack 512 and 32768 tokens the capacity is 4608; with 2048 tokens it is
      // 2048. full_window_cache or a zero window makes it the full token count.
      plan.kv_capacity = plan.attention_window != 0 && rt.options.full_window_cache == 0
                             ? std::min<uint64_t>(plan.attention_window + slack, tokens)
                             : tokens;
      if ((is_turbo(k) || is_turbo(v)) && !turbo_head(plan.head_dim)) {
        throw std::runtime_error(
            "native Qwen turbo3/turbo4 KV cache needs a head_dim that is a power of two between "
            "32 and 512, but layer " + std::to_string(i) + " has " + std::to_string(plan.head_dim));
      }
      if ((k == KvCacheType::Q8_0 || v == KvCacheType::Q8_0) && plan.head_dim % 32 != 0) {
        throw std::runtime_error("native Qwen q8_0 KV cache needs head_dim divisible by 32, but layer " +
                                 std::to_string(i) + " has " + std::to_string(plan.head_dim));
      }
      // Values across all KV heads; each of K and V may use its own cache type.
      const uint64_t n = static_cast<uint64_t>(plan.kv_head_count) * plan.kv_capacity * plan.head_dim;
      plan.state_k = r.reserve(kv_cache_bytes(n, k));
      plan.state_v = r.reserve(kv_cache_bytes(n, v));
    }
    if (plan.role(LayerRole::PleConv) >= 0) plan.state_ple_conv = r.reserve(ple_conv_bytes(rt, plan));
    if (plan.qsa_compress_ratio != 0 && plan.role(LayerRole::IndexerQProj) >= 0) {
      const uint64_t ratio = plan.qsa_compress_ratio;
      const uint64_t key = c.indexer_key_length;
      // One block more than the whole blocks in the capacity: capacity 1000 at ratio 64 reserves
      // 16 key blocks.
      plan.state_qsa_keys = r.reserve((plan.kv_capacity / ratio + 1) * key * 4);
      plan.state_qsa_block = r.reserve(ratio * key * 4);
    }
  }

  if (rt.options.mtp_drafts != 0 && rt.draft.present) {
    LayerPlan& d = rt.draft.plan;
    // The draft cache always spans the full token count, with no window.
    d.kv_capacity = tokens;
    const uint64_t rows = dim(model.tensors[static_cast<size_t>(d.tensors[2])], 1);
    const uint64_t heads = layer_kv_heads(c, static_cast<uint64_t>(model.mtp_layer));
    if (heads == 0) {
      throw std::runtime_error("native Qwen MTP draft cache needs attention.head_count_kv");
    }
    // The rows are rounded down to a multiple of the KV head count: 1030 rows with 8 heads give
    // 1024 × tokens values.
    const uint64_t n = (rows - rows % heads) * tokens;
    d.state_k = r.reserve(kv_cache_bytes(n, k));
    d.state_v = r.reserve(kv_cache_bytes(n, v));
  }

  if (drafting_enabled(rt)) {
    SpeculativeOffsets& s = rt.slots.speculative;
    uint64_t e = c.embedding_length;
    // For qwen4exp each hidden buffer holds every hyper-connection stream.
    if (c.architecture == "qwen4exp") e *= c.hyper_connection_count;
    s.draft_hidden_a_offset = r.reserve(e * 4);
    s.draft_hidden_b_offset = r.reserve(e * 4);
    s.draft_hidden_rows_offset = r.reserve(e * 36);
    // Every reservation from here until state_copy_bytes is set falls inside one contiguous copy
    // range.
    s.state_copy_offset = r.offset;
    for (size_t i = 0; i < rt.layers.size(); ++i) {
      LayerPlan& plan = rt.layers[i];
      if (plan.role(LayerRole::PleConv) >= 0) plan.state_ple_conv_copy = r.reserve(ple_conv_bytes(rt, plan));
      if (plan.state_qsa_block != 0) {
        plan.state_qsa_block_copy = r.reserve(uint64_t{plan.qsa_compress_ratio} * c.indexer_key_length * 4);
      }
      if (!plan.is_attention) {
        const TensorRecord& conv = named(rt, i, "ssm_conv1d.weight");
        const TensorRecord& a = named(rt, i, "ssm_a");
        const TensorRecord& norm = named(rt, i, "ssm_norm.weight");
        plan.state_conv_copy = r.reserve(dim(conv, 0) * dim(conv, 1) * 4);
        const uint64_t d = dim(norm, 0);
        plan.state_recurrent_copy = r.reserve(d * d * dim(a, 0) * 4);
      }
    }
    s.state_copy_bytes = r.offset - s.state_copy_offset;
    // Per-row inputs come after the copy range, so they are not counted in state_copy_bytes.
    for (size_t i = 0; i < rt.layers.size(); ++i) {
      LayerPlan& plan = rt.layers[i];
      if (plan.is_attention) continue;
      plan.state_conv_rows = r.reserve(dim(named(rt, i, "ssm_conv1d.weight"), 1) * 36);
      plan.state_gate_rows = r.reserve(dim(named(rt, i, "ssm_a"), 0) * 72);
      // Set once any recurrent layer gets row buffers; it is never cleared here.
      s.has_gate_rows = 1;
    }
  }
  // Rounded up to 256 bytes: a final offset of 1000 gives 1024.
  rt.slots.slot_state_bytes = (r.offset + 255) / 256 * 256;
}

uint64_t snapshot_bytes_per_sequence(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  uint64_t values = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.role(LayerRole::PleConv) >= 0) {
      // The same stream count as the convolution state it copies.
      values += ple_conv_bytes(rt, plan) / 4;
    }
    if (plan.is_attention && plan.qsa_compress_ratio != 0 && plan.role(LayerRole::IndexerQProj) >= 0) {
      values += static_cast<uint64_t>(plan.qsa_compress_ratio) * c.indexer_key_length;
    }
    if (!plan.is_attention) {
      const TensorRecord& conv = model.tensors[static_cast<size_t>(plan.tensors[6])];
      const TensorRecord& a = model.tensors[static_cast<size_t>(plan.tensors[8])];
      const TensorRecord& norm = model.tensors[static_cast<size_t>(plan.tensors[9])];
      const uint64_t d = dim(norm, 0);
      // Recurrent state plus convolution state, both in floats, matching the sizes kv_state_spans
      // reports for these layers.
      values += d * d * dim(a, 0) + element_total(conv);
    }
  }
  // Four bytes per value, rounded up to 256: 100 values give 400 bytes, reported as 512.
  return (values * 4 + 255) / 256 * 256;
}

}  // namespace tembrisol::v2
