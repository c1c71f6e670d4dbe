#include "deepseek4/runtime_state.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

uint32_t bound_handles(const Deepseek4Layer& l) {
  const int64_t handles[] = {
      l.attn_norm, l.attn_q_a, l.attn_q_a_norm, l.attn_q_b, l.attn_kv, l.attn_kv_a_norm, l.attn_sinks,
      l.attn_output_a, l.attn_output_b, l.hc_attn_fn, l.hc_attn_scale, l.hc_attn_base, l.hc_ffn_fn,
      l.hc_ffn_scale, l.hc_ffn_base, l.ffn_norm, l.ffn_gate_inp, l.ffn_gate_exps, l.ffn_up_exps,
      l.ffn_down_exps, l.ffn_gate_shexp, l.ffn_up_shexp, l.ffn_down_shexp, l.routing_table, l.router_bias,
      l.compressor_kv, l.compressor_gate, l.compressor_ape, l.compressor_norm, l.indexer_proj, l.indexer_q_b,
      l.indexer_compressor_kv, l.indexer_compressor_gate, l.indexer_compressor_ape, l.indexer_compressor_norm};
  uint32_t n = 0;
  for (int64_t h : handles) n += h >= 0 ? 1 : 0;
  return n;
}

bool same_geometry(const Deepseek4Layer& a, const Deepseek4Layer& b) {
  return a.ratio == b.ratio && a.window_rows == b.window_rows && a.head_dim == b.head_dim &&
         a.state_width == b.state_width && a.state_rows == b.state_rows && a.max_blocks == b.max_blocks &&
         a.indexer_dim == b.indexer_dim && a.indexer_width == b.indexer_width;
}

}  // namespace

void fill_deepseek4_runtime_info(const Deepseek4Runtime* rt, Deepseek4RuntimeInfo* out) {
  check_arguments("invalid runtime info request",
                  {{rt == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
  std::memset(out, 0, sizeof *out);
  out->layers = static_cast<uint32_t>(rt->layers.size());
  for (const Deepseek4Layer& l : rt->layers) {
    if (l.ratio == 0) {
      out->window_layers += 1;
    } else if (l.ratio == 4) {
      out->ratio4_layers += 1;
    } else {
      out->other_ratio_layers += 1;
    }
    out->state_bytes += 2 * (l.window_cache.size() + l.compressed.size() + l.indexer_keys.size()) +
                        4 * (l.kv_state.size() + l.score_state.size() + l.indexer_kv_state.size() +
                             l.indexer_score_state.size());
    out->bound_tensors += bound_handles(l);
  }
  out->context = rt->context;
  out->position = rt->layers.empty() ? 0 : rt->layers[0].position;
  out->tokens = rt->tokens;
  out->total_ns = rt->total_ns;
  out->routed_ns = rt->routed_ns;
  out->shared_ns = rt->shared_ns;
  out->attention_half_ns = rt->attention_half_ns;
  out->lm_head_ns = rt->lm_head_ns;
  out->attention_core_ns = rt->attention_core_ns;
  out->routed_bytes = rt->routed_bytes;
  out->indexer_selected = rt->indexer_selected;
  out->indexer_considered = rt->indexer_considered;
  out->prefetched_bytes = rt->prefetched_bytes;
  out->dense_device_bytes = rt->gpu.state != nullptr ? rt->gpu.state->dense_bytes : 0;
  out->device_matvecs = rt->gpu.device_matvecs;
  out->batched_device_calls = rt->gpu.batched_device_calls;
  out->hyper_connection_ns = rt->hyper_connection_ns;
  out->device_matvec_ns = rt->device_matvec_ns;
  out->batch_calls = rt->batch_calls;
  out->batch_tokens = rt->batch_tokens;
  out->batch_ns = rt->batch_ns;
  // A borrower reports the cache of the workspace it shares with its owner.
  if (rt->gpu.state != nullptr) {
    const Deepseek4ExpertCache& cache = rt->gpu.state->cache;
    out->cache_bytes = cache.arena_bytes;
    out->cache_slots = cache.slots.size();
    out->cache_hits = cache.hits;
    out->cache_misses = cache.misses;
    out->cache_evictions = cache.evictions;
  }
}

void reset_deepseek4_runtime(Deepseek4Runtime* rt) {
  check_arguments("invalid runtime", {{rt == nullptr, "the runtime is null"}});
  // Positions alone would leave the old sequence's blocks counted and its
  // compressor rows in the rings, and the next sequence would attend them.
  for (Deepseek4Layer& l : rt->layers) clear_deepseek4_layer_state(l);
}

Deepseek4Snapshot* snapshot_deepseek4_runtime(const Deepseek4Runtime* rt) {
  auto snapshot = std::make_unique<Deepseek4Snapshot>();
  snapshot->layers = rt->layers;
  snapshot->capture_buffer = rt->capture_buffer;
  return snapshot.release();
}

void restore_deepseek4_runtime(Deepseek4Runtime* rt, const Deepseek4Snapshot* snapshot) {
  check_arguments("invalid DeepSeek snapshot", {{rt == nullptr, "the runtime is null"},
                                                {snapshot == nullptr, "the snapshot is null"}});
  if (snapshot->layers.size() != rt->layers.size()) {
    fail("invalid DeepSeek snapshot: it holds " + std::to_string(snapshot->layers.size()) + " layers, the runtime " +
         std::to_string(rt->layers.size()));
  }
  // The layers' caches are indexed with the runtime's own geometry; a state
  // of other shapes would be read past its end.
  for (size_t i = 0; i < rt->layers.size(); ++i) {
    if (!same_geometry(rt->layers[i], snapshot->layers[i])) {
      fail("invalid DeepSeek snapshot: layer " + std::to_string(i) + " has another geometry than the runtime's");
    }
  }
  for (size_t i = 0; i < rt->layers.size(); ++i) {
    Deepseek4Layer& l = rt->layers[i];
    const Deepseek4Layer& s = snapshot->layers[i];
    // The runtime keeps its own tensor handles (a snapshot may come from a
    // runtime of another model object); the state is copied whole.
    l.window_cache = s.window_cache;
    l.compressed = s.compressed;
    l.kv_state = s.kv_state;
    l.score_state = s.score_state;
    l.position = s.position;
    l.blocks = s.blocks;
    l.indexer_keys = s.indexer_keys;
    l.indexer_kv_state = s.indexer_kv_state;
    l.indexer_score_state = s.indexer_score_state;
  }
  rt->capture_buffer = snapshot->capture_buffer;
  // The capture list may have changed since the snapshot; the buffer keeps
  // the list's length so that the next forward writes inside it.
  rt->capture_buffer.resize(rt->capture_layers.size() * rt->hidden, 0.0f);
}

}  // namespace tembrisol::v2
