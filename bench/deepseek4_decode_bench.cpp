// Host decode speed of a DeepSeek4-shaped model against the machine's
// streaming read bandwidth, measured in the same run.
//
// The model has the DeepSeek4 layout (hyper-connection copies, low-rank
// queries, one shared KV row per token with sinks, a grouped output
// projection, compressed layers of ratio 4 with an indexer and of ratio 128,
// hash-routed first layer, routed and shared experts) cut down to fit
// memory: 6 layers of hidden 2048, 4 copies, 16 heads of 256, query rank
// 1024, 4 output groups of 512, 64 routed experts of width 1024 with 6 used
// per token, a shared expert of 1024, vocabulary 16384. Dense matrices are
// Q8_0, routed experts Q4_K, vectors and hyper-connection projections f32.
// Weights are random blocks of sensible scale (the text is meaningless).
// The file (about 1.7 GB) is written once into the benchmark folder
// (TEMBRISOL_BENCH_DIR, else TMPDIR, else /tmp) and reused.
//
//   Deepseek4Decode: one token forward with logits per iteration on the
//     worker pool's teams; each iteration then streams as many
//     bytes as the token read from a 1 GiB buffer over the worker pool with
//     the widest plain loads (bench_stream.h), so load on the machine weighs
//     on both figures alike. `weights_GBps` is the weight bytes a token
//     reads (every dense matrix and vector once, one embedding row, the
//     routing-table row, the used experts' slices) over the forward's time;
//     `stream_GBps` the buffer's rate; `bw_ratio` their quotient. Also
//     `ms_per_token`, `MB_per_token` and `experts_share` (the routed
//     experts' time over the forward's).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/topology.h"
#include "bench_files.h"
#include "bench_gguf_stream.h"
#include "bench_models.h"
#include "bench_host_decode.h"
#include "quant/ggml_types.h"
#include "support/gguf_writer.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

constexpr uint32_t kHidden = 2048, kCopies = 4, kHeads = 16, kHeadDim = 256, kRopeDims = 64;
constexpr uint32_t kQRank = 1024, kGroups = 4, kOutRank = 512;
constexpr uint32_t kExperts = 64, kUsed = 6, kExpertFfn = 1024, kVocab = 16384;
constexpr uint32_t kIndexerHeads = 16, kIndexerDim = 128, kIndexerTopK = 64, kWindow = 128;
constexpr uint32_t kContext = 8192;
const std::vector<uint32_t> kRatios = {0, 4, 128, 4, 128, 4};
constexpr uint32_t kF32 = 0, kQ8_0 = 8, kQ4_K = 12, kI32 = 26;

enum class Kind { Floats, Blocks, Ids };

struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type;
  Kind kind;
  float centre;  // floats: values in centre +- spread; blocks: spread is the sd
  float spread;
  uint64_t bytes = 0;
  uint64_t offset = 0;
  uint64_t token_bytes = 0;  // what one decoded token reads of it
};

uint64_t tensor_bytes(uint32_t type, const std::vector<uint64_t>& dims) {
  const tv::GgmlTypeTraits* t = tv::ggml_type_traits(static_cast<int32_t>(type));
  uint64_t rows = 1;
  for (size_t i = 1; i < dims.size(); ++i) rows *= dims[i];
  return dims[0] / t->block_values * t->block_bytes * rows;
}

std::vector<Tensor> model_tensors() {
  std::vector<Tensor> ts;
  const float fan = 1.0f;
  auto matrix = [&](const std::string& name, std::vector<uint64_t> dims, uint32_t type = kQ8_0) {
    ts.push_back({name, std::move(dims), type, Kind::Blocks, 0.0f, 0.0f});
    ts.back().spread = fan / std::sqrt(static_cast<float>(ts.back().dims[0]));
  };
  auto floats = [&](const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    ts.push_back({name, std::move(dims), kF32, Kind::Floats, centre, spread});
  };
  const uint64_t C = kHidden, B = kCopies, mixes = B * (B + 2), q_width = uint64_t{kHeads} * kHeadDim;
  matrix("token_embd.weight", {C, kVocab});
  ts.back().spread = 1.0f;
  for (uint32_t l = 0; l < kRatios.size(); ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    floats(p + "attn_norm.weight", {C}, 1.0f, 0.1f);
    matrix(p + "attn_q_a.weight", {C, kQRank});
    floats(p + "attn_q_a_norm.weight", {kQRank}, 1.0f, 0.1f);
    matrix(p + "attn_q_b.weight", {kQRank, q_width});
    matrix(p + "attn_kv.weight", {C, kHeadDim});
    floats(p + "attn_kv_a_norm.weight", {kHeadDim}, 1.0f, 0.1f);
    floats(p + "attn_sinks.weight", {kHeads}, 0.0f, 1.0f);
    matrix(p + "attn_output_a.weight", {q_width / kGroups, uint64_t{kGroups} * kOutRank});
    matrix(p + "attn_output_b.weight", {uint64_t{kGroups} * kOutRank, C});
    for (const char* sub : {"attn", "ffn"}) {
      floats(p + "hc_" + sub + "_fn.weight", {B * C, mixes}, 0.0f, 2.0f / std::sqrt(static_cast<float>(B * C)));
      floats(p + "hc_" + sub + "_scale.weight", {3}, 0.5f, 0.2f);
      floats(p + "hc_" + sub + "_base.weight", {mixes}, 0.0f, 0.5f);
    }
    floats(p + "ffn_norm.weight", {C}, 1.0f, 0.1f);
    matrix(p + "ffn_gate_inp.weight", {C, kExperts});
    matrix(p + "ffn_gate_exps.weight", {C, kExpertFfn, kExperts}, kQ4_K);
    matrix(p + "ffn_up_exps.weight", {C, kExpertFfn, kExperts}, kQ4_K);
    matrix(p + "ffn_down_exps.weight", {kExpertFfn, C, kExperts}, kQ4_K);
    matrix(p + "ffn_gate_shexp.weight", {C, kExpertFfn});
    matrix(p + "ffn_up_shexp.weight", {C, kExpertFfn});
    matrix(p + "ffn_down_shexp.weight", {kExpertFfn, C});
    if (l == 0) {
      ts.push_back({p + "ffn_gate_tid2eid.weight", {kUsed, kVocab}, kI32, Kind::Ids, 0.0f, 0.0f});
    } else {
      floats(p + "exp_probs_b.bias", {kExperts}, 0.0f, 0.1f);
    }
    const uint32_t r = kRatios[l];
    if (r != 0) {
      const uint64_t width = r == 4 ? 2ull * kHeadDim : kHeadDim;
      matrix(p + "attn_compressor_kv.weight", {C, width});
      matrix(p + "attn_compressor_gate.weight", {C, width});
      floats(p + "attn_compressor_ape.weight", {width, r}, 0.0f, 0.5f);
      floats(p + "attn_compressor_norm.weight", {kHeadDim}, 1.0f, 0.1f);
    }
    if (r == 4) {
      matrix(p + "indexer.proj.weight", {C, kIndexerHeads});
      matrix(p + "indexer.attn_q_b.weight", {kQRank, uint64_t{kIndexerDim} * kIndexerHeads});
      matrix(p + "indexer_compressor_kv.weight", {C, 2ull * kIndexerDim});
      matrix(p + "indexer_compressor_gate.weight", {C, 2ull * kIndexerDim});
      floats(p + "indexer_compressor_ape.weight", {2ull * kIndexerDim, r}, 0.0f, 0.5f);
      floats(p + "indexer_compressor_norm.weight", {kIndexerDim}, 1.0f, 0.1f);
    }
  }
  floats("output_hc_fn.weight", {B * C, B}, 0.0f, 2.0f / std::sqrt(static_cast<float>(B * C)));
  floats("output_hc_scale.weight", {1}, 0.5f, 0.2f);
  floats("output_hc_base.weight", {B}, 0.0f, 0.5f);
  floats("output_norm.weight", {C}, 1.0f, 0.1f);
  matrix("output.weight", {C, kVocab});
  ts.back().spread = 4.0f / std::sqrt(static_cast<float>(C));

  uint64_t offset = 0;
  for (Tensor& t : ts) {
    t.bytes = tensor_bytes(t.type, t.dims);
    t.offset = offset;
    offset = (offset + t.bytes + 4095) / 4096 * 4096;
    if (t.name == "token_embd.weight" || t.kind == Kind::Ids) {
      t.token_bytes = t.bytes / t.dims[1];  // one row
    } else if (t.dims.size() == 3) {
      t.token_bytes = t.bytes / kExperts * kUsed;  // the used experts' slices
    } else if (t.name.find("indexer.") != std::string::npos) {
      t.token_bytes = 0;  // only once more than kIndexerTopK blocks are visible
    } else {
      t.token_bytes = t.bytes;
    }
  }
  return ts;
}

uint64_t token_weight_bytes(const std::vector<Tensor>& ts) {
  uint64_t total = 0;
  for (const Tensor& t : ts) total += t.token_bytes;
  return total;
}

std::string ensure_model(const std::vector<Tensor>& ts) {
  tembrisol::test::GgufWriter w;
  const std::string a = "deepseek4.";
  w.str("general.architecture", "deepseek4")
      .u32(a + "context_length", kContext)
      .u32(a + "embedding_length", kHidden)
      .u32(a + "block_count", static_cast<uint32_t>(kRatios.size()))
      .u32(a + "feed_forward_length", kExpertFfn)
      .u32(a + "expert_feed_forward_length", kExpertFfn)
      .u32(a + "attention.head_count", kHeads)
      .u32(a + "attention.key_length", kHeadDim)
      .u32(a + "attention.q_lora_rank", kQRank)
      .u32(a + "attention.output_lora_rank", kOutRank)
      .u32(a + "attention.output_group_count", kGroups)
      .u32(a + "attention.sliding_window", kWindow)
      .f32(a + "attention.layer_norm_rms_epsilon", 1e-6f)
      .u32(a + "attention.indexer.head_count", kIndexerHeads)
      .u32(a + "attention.indexer.key_length", kIndexerDim)
      .u32(a + "attention.indexer.top_k", kIndexerTopK)
      .u32s(a + "attention.compress_ratios", kRatios)
      .f32(a + "attention.compress_rope_freq_base", 160000.0f)
      .u32(a + "rope.dimension_count", kRopeDims)
      .f32(a + "rope.freq_base", 10000.0f)
      .f32(a + "rope.scaling.factor", 16.0f)
      .u32(a + "rope.scaling.original_context_length", 4096)
      .u32(a + "expert_count", kExperts)
      .u32(a + "expert_used_count", kUsed)
      .f32(a + "expert_weights_scale", 1.5f)
      .u32(a + "hash_layer_count", 1)
      .u32(a + "hyper_connection.count", kCopies)
      .u32(a + "hyper_connection.sinkhorn_iterations", 20)
      .u32("tokenizer.ggml.vocab_size", kVocab);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < kVocab; ++i) tokens.push_back("t" + std::to_string(i));
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);
  for (const Tensor& t : ts) w.tensor(t.name, t.dims, t.type, {}, t.offset);
  std::vector<tb::StreamedPlace> places;
  for (const Tensor& t : ts) places.push_back({t.offset, t.bytes});
  tb::detail::Rng rng{0xD5EE4ull};
  return tb::ensure_streamed_model("tembrisol-deepseek4-decode-bench-v1.gguf", w.bytes(), places,
                                   [&](size_t i, uint8_t* out, uint64_t bytes) {
    const Tensor& t = ts[i];
    if (t.kind == Kind::Floats) {
      tb::fill_floats(out, bytes, t.centre, t.spread, rng);
    } else if (t.kind == Kind::Ids) {
      for (uint64_t row = 0; row < t.dims[1]; ++row) {
        const uint32_t first = static_cast<uint32_t>(rng.next() % kExperts);
        for (uint32_t k = 0; k < kUsed; ++k) {
          const int32_t id = static_cast<int32_t>((first + 7 * k) % kExperts);
          std::memcpy(out + 4 * (row * kUsed + k), &id, 4);
        }
      }
    } else {
      tb::detail::fill_blocks(t.type, out, bytes, t.spread, rng);
    }
  });
}

void BM_Deepseek4Decode(benchmark::State& state) {
  const std::vector<Tensor> tensors = model_tensors();
  const std::string path = ensure_model(tensors);
  TembrisolV2Model* model = nullptr;
  Deepseek4Runtime* rt = nullptr;
  if (!tb::open_bench_runtime(state, path, model, rt, [](TembrisolV2Model* m, Deepseek4Runtime** r) {
        return tembrisol_v2_deepseek4_runtime_create(m, kContext, r);
      })) {
    return;
  }
  const uint64_t bytes_per_token = token_weight_bytes(tensors);
  std::vector<float> logits(kVocab);
  uint32_t token = 1, position = 0;
  Deepseek4RuntimeInfo before{}, after{};
  bool measuring = false;
  auto step = [&]() {
    if (++position >= kContext) {
      tembrisol_v2_deepseek4_runtime_reset(rt);
      position = 1;
    }
    // The runtime's own time split covers the measured tokens only.
    if (!measuring && position > 8) {
      tembrisol_v2_deepseek4_runtime_info(rt, &before);
      measuring = true;
    }
    if (tembrisol_v2_deepseek4_forward(rt, token, logits.data()) != 0) return false;
    token = tb::greedy_token(logits);
    return true;
  };
  if (tb::time_host_decode(state, path, bytes_per_token, step)) {
    tembrisol_v2_deepseek4_runtime_info(rt, &after);
    const double total_ns = static_cast<double>(after.total_ns - before.total_ns);
    state.counters["experts_share"] = static_cast<double>(after.routed_ns - before.routed_ns) / total_ns;
    state.counters["attention_share"] =
        static_cast<double>(after.attention_half_ns - before.attention_half_ns) / total_ns;
    state.counters["hc_share"] = static_cast<double>(after.hyper_connection_ns - before.hyper_connection_ns) / total_ns;
    state.counters["shared_share"] = static_cast<double>(after.shared_ns - before.shared_ns) / total_ns;
    state.counters["head_share"] = static_cast<double>(after.lm_head_ns - before.lm_head_ns) / total_ns;
    state.counters["threads"] = tv::capped_thread_count();
  }
  tembrisol_v2_deepseek4_runtime_free(rt);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_Deepseek4Decode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
