// Host decode speed of a Bailing-MoE-v3-shaped model against the machine's
// streaming read bandwidth, measured in the same run.
//
// The model has the family's layout at real widths, its depth and vocabulary
// cut down to fit memory: hidden 2048, 8 layers in the family's cadence
// (three KDA layers, then one latent-attention layer; layer 0 dense with an
// FFN of 5120, the others mixtures of experts), KDA with 16 heads of 128 and
// 4-tap convolutions, latent attention with 16 heads (query rank 768, latent
// rank 512, 128 + 64 query channels, values of 128), 128 routed experts of
// width 512 in 8 groups (4 kept) with 8 used per token and a shared expert
// of 512, vocabulary 65536. Matrices are Q8_0, routed experts Q4_K, the
// router and vectors f32; the file is laid out by the test suite's Bailing
// writer in the converter's layout and filled with random blocks of
// sensible scale (the text is meaningless). It is written once (about 2.1
// GB) into the benchmark folder (TEMBRISOL_BENCH_DIR, else TMPDIR, else
// /tmp) and reused.
//
//   BailingDecode: one-token evaluation with logits per iteration on the
//     host path, beside the streaming read rate of the same iterations
//     (bench_host_decode.h). `weights_GBps` is the weight bytes a token reads (every matrix
//     and vector once, the latent layers' value/key matrix as the f32 copy
//     the runtime decodes at creation, one embedding row, the used experts'
//     slices) over the evaluation's time; `stream_GBps` the buffer's rate;
//     `bw_ratio` their quotient. Also `ms_per_token` and `MB_per_token`.
#include <benchmark/benchmark.h>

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
#include "support/tiny_bailing.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;
namespace tt = tembrisol::test;

namespace {

constexpr uint32_t kContext = 4096;

tt::TinyBailingSpec model_spec() {
  tt::TinyBailingSpec s;
  s.hidden = 2048;
  s.layers = 8;
  s.interval = 4;
  s.vocab = 65536;
  s.heads = 16;
  s.kda_head_dim = 128;
  s.conv = 4;
  s.q_lora = 768;
  s.kv_lora = 512;
  s.qk_nope = 128;
  s.qk_rope = 64;
  s.v_head = 128;
  s.ffn = 5120;
  s.experts = 128;
  s.experts_used = 8;
  s.groups = 8;
  s.groups_used = 4;
  s.expert_ffn = 512;
  s.shared_ffn = 512;
  s.leading_dense = 1;
  s.matrix_type = tb::kGgmlQ8_0;
  for (uint32_t l = 0; l < s.layers; ++l) {
    for (const char* m : {"ffn_gate_exps", "ffn_up_exps", "ffn_down_exps"}) {
      s.tensor_types["blk." + std::to_string(l) + "." + m + ".weight"] = tb::kGgmlQ4_K;
    }
  }
  return s;
}

// Bytes one evaluated token reads from the weights.
uint64_t token_weight_bytes(const tt::TinyBailingSpec& s, const std::vector<tt::TinyTensorLayout>& layout) {
  uint64_t total = 0;
  for (const tt::TinyTensorLayout& t : layout) {
    if (t.name == "token_embd.weight") {
      total += t.bytes / s.vocab;
    } else if (t.dims.size() == 3 && t.name.find("_exps") != std::string::npos) {
      total += t.bytes / s.experts * s.experts_used;
    } else if (t.name.find("attn_k_b") != std::string::npos) {
      // Both halves become one f32 matrix at creation: heads x (nope + v)
      // rows of the latent rank.
      total += uint64_t{s.heads} * (s.qk_nope + s.v_head) * s.kv_lora * 4;
    } else if (t.name.find("attn_v_b") == std::string::npos) {
      total += t.bytes;
    }
  }
  return total;
}

std::string ensure_model(const tt::TinyBailingSpec& spec, std::vector<tt::TinyTensorLayout>& layout) {
  const std::vector<uint8_t> head = tt::tiny_bailing_layout(spec, layout).bytes();
  std::vector<tb::StreamedPlace> places;
  for (const tt::TinyTensorLayout& t : layout) places.push_back({t.offset, t.bytes});
  tb::detail::Rng rng{0xBA11ull};
  return tb::ensure_streamed_model("tembrisol-bailing-decode-bench-v1.gguf", head, places,
                                   [&](size_t i, uint8_t* out, uint64_t bytes) {
                                     const tt::TinyTensorLayout& t = layout[i];
                                     if (t.type == tb::kGgmlF32) {
                                       tb::fill_floats(out, bytes, t.centre, t.spread, rng);
                                     } else {
                                       tb::detail::fill_blocks(t.type, out, bytes, t.spread, rng);
                                     }
                                   });
}

void BM_BailingDecode(benchmark::State& state) {
  const tt::TinyBailingSpec spec = model_spec();
  std::vector<tt::TinyTensorLayout> layout;
  const std::string path = ensure_model(spec, layout);
  TembrisolV2Model* model = nullptr;
  BailingRuntime* rt = nullptr;
  if (!tb::open_bench_runtime(state, path, model, rt, [](TembrisolV2Model* m, BailingRuntime** r) {
        return tembrisol_v2_bailing_create(m, kContext, r);
      })) {
    return;
  }
  std::vector<float> logits(spec.vocab);
  uint32_t token = 1, position = 0;
  auto step = [&]() {
    if (++position >= kContext) {
      tembrisol_v2_bailing_reset(rt);
      position = 1;
    }
    if (tembrisol_v2_bailing_eval(rt, &token, 1, logits.data()) != 0) return false;
    token = tb::greedy_token(logits);
    return true;
  };
  if (tb::time_host_decode(state, path, token_weight_bytes(spec, layout), step)) {
    state.counters["threads"] = tv::physical_core_thread_count();
  }
  tembrisol_v2_bailing_destroy(rt);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_BailingDecode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
