// Shared by the tiled-prefill tests of the default suite and the long
// program: a tiny model the tiled prefill takes, prompts, and the chunk check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bailing/tiled_prefill.h"
#include "bailing_gpu_support.h"

namespace tembrisol::test {

// A KDA layer with a dense feed-forward and an MLA layer with Q6_K experts,
// every projection of a type with a rows kernel: Q8_0 (the router too), Q6_K
// query, KDA query, key and output (the first two share one 8-bit copy of
// their input), a Q4_K up projection.
TinyBailingSpec tiled_spec() {
  TinyBailingSpec s;
  s.hidden = 256;
  s.layers = 2;
  s.interval = 2;
  s.kda_head_dim = 128;
  s.v_head = 128;
  s.ffn = 256;
  s.expert_ffn = 256;
  s.shared_ffn = 256;
  s.vocab = 64;
  s.matrix_type = 8;
  for (const char* name : {"blk.1.ffn_gate_exps.weight", "blk.1.ffn_up_exps.weight", "blk.1.ffn_down_exps.weight",
                           "blk.1.attn_q.weight", "blk.0.ssm_q.weight", "blk.0.ssm_k.weight", "blk.0.ssm_out.weight",
                           "token_embd.weight"}) {
    s.tensor_types[name] = 14;
  }
  s.tensor_types["blk.1.ffn_gate_inp.weight"] = 8;
  s.tensor_types["blk.0.ffn_up.weight"] = 12;
  return s;
}

std::vector<uint32_t> prompt_of(size_t count, uint32_t vocab) {
  std::vector<uint32_t> tokens(count);
  for (size_t i = 0; i < count; ++i) tokens[i] = static_cast<uint32_t>((i * 37 + 11) % vocab);
  return tokens;
}

// The 8-bit activation paths approximate the products (within about 1%
// here); with them off the device rows are the host rows up to rounding.
struct ExactProducts {
  ScopedEnv rows{"TEMBRISOL_BAILING_Q8_PREFILL", std::string("0")};
  ScopedEnv experts{"TEMBRISOL_BAILING_Q8_EXPERT_PREFILL", std::string("0")};
};

struct Progress {
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  static int record(void* user, uint32_t done, uint32_t total) {
    static_cast<Progress*>(user)->calls.push_back({done, total});
    return 0;
  }
};


// A prompt of `count` tokens in chunks of `rows` against the host rows, its
// progress reports, then the decode and a second prompt continuing from the
// caches the prefill left.
inline void check_tiled_chunks(uint32_t rows, uint32_t count) {
  ScopedEnv chunk_rows("TEMBRISOL_BAILING_PREFILL_ROWS", std::to_string(rows));
  const ExactProducts exact;
  const auto model = open_bailing(write_tiny_bailing(tiled_spec(), "tiled_chunks_" + std::to_string(count) + ".gguf"));
  BailingRuntimePtr host = host_runtime(*model, count + 16);
  BailingRuntimePtr gpu = gpu_runtime(*model, count + 16);
  ASSERT_TRUE(v2::bailing_tiled_prefill_applies(*gpu));
  Progress progress;
  gpu->progress_callback = Progress::record;
  gpu->progress_user = &progress;
  const std::vector<uint32_t> prompt = prompt_of(count, 64);
  const std::vector<float> want = eval_tokens(*host, prompt);
  const std::vector<float> got = eval_tokens(*gpu, prompt);
  EXPECT_LT(relative_difference(want, got), kDeviceTolerance);
  // The prefill reports after every chunk but the last, the frame the start
  // and the end.
  std::vector<std::pair<uint32_t, uint32_t>> reports = {{0, count}};
  for (uint32_t done = rows; done < count; done += rows) reports.push_back({done, count});
  reports.push_back({count, count});
  EXPECT_EQ(progress.calls, reports);
  EXPECT_EQ(gpu->slots[0].token_count, count);
  EXPECT_EQ(gpu->slots[0].cache_on_gpu, 1);
  gpu->progress_callback = nullptr;
  // The decode reads the latents, rope keys, KDA states and windows the
  // prefill left; a second prompt starts after it.
  EXPECT_LT(relative_difference(eval_tokens(*host, {5}), eval_tokens(*gpu, {5})), kDeviceTolerance);
  const std::vector<uint32_t> more = prompt_of(9, 61);
  EXPECT_LT(relative_difference(eval_tokens(*host, more), eval_tokens(*gpu, more)), kDeviceTolerance);
}

}  // namespace tembrisol::test
