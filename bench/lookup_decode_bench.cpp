// Speculative decoding against plain greedy decoding on the CPU backend, on
// a repetitive prompt (lines of "code" that repeat), with the machine's read
// bandwidth measured in the same run: prompt-lookup drafts and MTP drafts.
//
// The model is a Qwen3.5-style dense model big enough that its weights
// dominate a decode step: 4 layers (argument 0: attention only; argument 1:
// three DeltaNet layers and one attention layer), hidden 2048, FFN 5632,
// vocabulary 8192, Q8_0 matrices (about 0.2 GiB), with an MTP draft block.
// Random weights never repeat text, so the benchmark builds a model that
// does: the token table holds large sign vectors that dominate the residual
// stream, and the LM head row of token u is the table row of the token that
// u follows in the prompt's lines, so the greedy output walks those lines
// (the other weights stay random and only perturb it). The draft block's
// input projection passes the normalised token row through, so the MTP head
// proposes the same successor. The files are written once into the
// temporary folder (TEMBRISOL_BENCH_DIR overrides it).
//
//   SpeculativeDecode/<arg>: one blocking generate of 96 tokens without
//     drafts, one with TEMBRISOL_LOOKUP_DRAFTS=7 (n-gram 2..32) and one with
//     3 MTP drafts (TEMBRISOL_MTP_ADAPTIVE=0: every step speculates), each
//     after a reset so all prefill the prompt from scratch and only their
//     decode phases are compared. Counters: plain_tok_s, lookup_tok_s,
//     mtp_tok_s and the speedups against plain decode (decode phase);
//     lookup_tokens_per_verify and mtp_tokens_per_verify (tokens emitted per
//     speculative round), lookup_rounds_share (decode steps that were
//     rounds), *_draft_ms_per_round and *_verify_ms_per_round (drafting and
//     the verify pass of one round); weights_GBps (static weight bytes per plain token over its
//     time), stream_GBps (a 1 GiB buffer read over the worker pool) and
//     bw_ratio. A speculative run that differs from the plain one is an
//     error.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_delta_model.h"
#include "bench_files.h"
#include "quant/quantize_kquants.h"
#include "runtime/native_runtime.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tt = tembrisol::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNewTokens = 96;
constexpr uint32_t kHidden = 2048;
constexpr uint32_t kVocab = 8192;
constexpr uint32_t kMtpDrafts = 3;

// The draft block follows the four layers.
std::string eh_name() { return "blk.4.nextn.eh_proj.weight"; }

tt::TinyModelSpec model_spec(bool recurrent) {
  tt::TinyModelSpec s = tembrisol::bench::delta_bench_spec();
  s.hidden = kHidden;
  if (!recurrent) {
    s.layers.assign(4, tt::TinyLayer::Attention);
    s.full_attention_interval = 1;
  }
  s.vocab = kVocab;
  s.context = 2048;
  s.mtp = true;
  // Written below with the copying structure.
  s.omit = {"token_embd.weight", "output.weight", eh_name()};
  return s;
}

uint64_t next_random(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Eight lines of twelve tokens.
std::vector<std::vector<uint32_t>> code_lines() {
  std::vector<std::vector<uint32_t>> lines(8);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& line : lines) {
    for (int i = 0; i < 12; ++i) line.push_back(static_cast<uint32_t>(next_random(state) % 8000) + 100);
  }
  return lines;
}

// The lines repeated in a pattern with a few edits, as source code with
// repeated statements reads.
std::vector<uint32_t> repetitive_prompt() {
  const std::vector<std::vector<uint32_t>> lines = code_lines();
  std::vector<uint32_t> prompt;
  const int order[] = {0, 1, 2, 1, 2, 3, 4, 1, 2, 5, 6, 1, 2, 7, 1, 2, 3, 4, 1, 2};
  for (size_t k = 0; k < sizeof order / sizeof order[0]; ++k) {
    std::vector<uint32_t> line = lines[static_cast<size_t>(order[k])];
    line[5] = 50 + static_cast<uint32_t>(k % 3);  // a changing argument
    prompt.insert(prompt.end(), line.begin(), line.end());
  }
  return prompt;
}

// The token each token leads to: along each line, from a line's end to the
// next line's start, and from the edited argument to the rest of line 1;
// every other token to itself.
std::vector<uint32_t> successors() {
  std::vector<uint32_t> next(kVocab);
  for (uint32_t t = 0; t < kVocab; ++t) next[t] = t;
  const std::vector<std::vector<uint32_t>> lines = code_lines();
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::vector<uint32_t>& line = lines[l];
    for (size_t i = 0; i + 1 < line.size(); ++i) next[line[i]] = line[i + 1];
    next[line.back()] = lines[(l + 1) % lines.size()][0];
  }
  for (uint32_t a = 50; a < 53; ++a) next[a] = lines[1][6];
  return next;
}

std::vector<uint8_t> q8(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() / 32 * 34);
  tv::quantize_to_q80(v.data(), v.size(), out.data());
  return out;
}

// Sign vectors of magnitude 8: far larger than what a layer adds to the
// residual stream, and nearly orthogonal to each other.
std::vector<float> token_rows() {
  std::vector<float> rows(static_cast<size_t>(kVocab) * kHidden);
  uint64_t state = 0xD1B54A32D192ED03ull;
  for (float& x : rows) x = (next_random(state) >> 40) & 1 ? 8.0f : -8.0f;
  return rows;
}

std::vector<uint8_t> model_bytes(bool recurrent) {
  const tt::TinyModelSpec spec = model_spec(recurrent);
  tt::GgufWriter w = tt::tiny_model_writer(spec);
  const std::vector<float> table = token_rows();
  const std::vector<uint32_t> next = successors();
  // Row u sums the rows of every token that leads to u.
  std::vector<float> head(table.size(), 0.0f);
  for (uint32_t t = 0; t < kVocab; ++t) {
    for (uint32_t i = 0; i < kHidden; ++i) {
      head[static_cast<size_t>(next[t]) * kHidden + i] += table[static_cast<size_t>(t) * kHidden + i];
    }
  }
  // The eh projection keeps the normalised token row and drops the hidden
  // row: [I 0], scaled so that the head's own layers stay small beside it.
  std::vector<float> eh(static_cast<size_t>(2) * kHidden * kHidden, 0.0f);
  for (uint32_t r = 0; r < kHidden; ++r) eh[static_cast<size_t>(r) * 2 * kHidden + r] = 8.0f;
  w.tensor("token_embd.weight", {kHidden, kVocab}, 8, q8(table));
  w.tensor("output.weight", {kHidden, kVocab}, 8, q8(head));
  w.tensor(eh_name(), {2 * kHidden, kHidden}, 8, q8(eh));
  return w.bytes();
}

std::string ensure_model(bool recurrent) {
  return tembrisol::bench::ensure_bench_file(
      recurrent ? "tembrisol-speculative-bench-copy-delta.gguf" : "tembrisol-speculative-bench-copy-attn.gguf",
      model_bytes(recurrent));
}

struct Run {
  std::vector<uint32_t> tokens;
  std::vector<double> at;  // seconds since the call began, per token
};

int collect(int token, void* user) {
  auto* run = static_cast<std::pair<Run*, Clock::time_point>*>(user);
  run->first->tokens.push_back(static_cast<uint32_t>(token));
  run->first->at.push_back(std::chrono::duration<double>(Clock::now() - run->second).count());
  return 0;
}

enum class Drafting { None, Lookup, Mtp };

NativeRuntime* open_runtime(TembrisolV2Model* model, Drafting drafting) {
  if (drafting == Drafting::Lookup) {
    setenv("TEMBRISOL_LOOKUP_DRAFTS", "7", 1);
    setenv("TEMBRISOL_LOOKUP_NGRAM_MIN", "2", 1);
  } else {
    unsetenv("TEMBRISOL_LOOKUP_DRAFTS");
  }
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 2048;
  options.mtp_drafts = drafting == Drafting::Mtp ? kMtpDrafts : 0;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    tembrisol_v2_qwen_runtime_destroy(rt);
    rt = nullptr;
  }
  unsetenv("TEMBRISOL_LOOKUP_DRAFTS");
  return rt;
}
// Decode-phase seconds of one generate: from the first token (the end of
// the prefill) to the last.
bool generate(NativeRuntime* rt, const std::vector<uint32_t>& prompt, Run& run, double& decode_seconds) {
  run = Run{};
  if (tembrisol_v2_qwen_runtime_reset(rt) != 0) return false;
  std::pair<Run*, Clock::time_point> user{&run, Clock::now()};
  if (tembrisol_v2_qwen_runtime_generate(rt, prompt.data(), prompt.size(), kNewTokens, collect, &user) != 0) {
    return false;
  }
  decode_seconds = run.at.back() - run.at.front();
  return run.tokens.size() == kNewTokens;
}

uint64_t stream_sum(const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  const uint64_t* w = reinterpret_cast<const uint64_t*>(p);
  for (size_t i = 0; i + 4 <= n / 8; i += 4) {
    a += w[i];
    b += w[i + 1];
    c += w[i + 2];
    d += w[i + 3];
  }
  return a + b + c + d;
}

double stream_rate() {
  const size_t size = size_t{1} << 30;
  auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, size));
  for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<uint8_t>(i >> 12);
  std::memset(data, 1, size);
  uint64_t sums[64] = {};
  const size_t piece = size / 64;
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    const Clock::time_point start = Clock::now();
    tv::parallel_for_each(64, [&](int64_t k) { sums[k] += stream_sum(data + static_cast<size_t>(k) * piece, piece); });
    best = std::max(best, static_cast<double>(size) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  benchmark::DoNotOptimize(total);
  std::free(data);
  return best;
}

// Seconds of the decode phase, rounds and accepted drafts of one run.
struct Measured {
  double seconds = 0.0;
  uint64_t rounds = 0;
  uint64_t accepted = 0;
  uint64_t draft_ns = 0;
  uint64_t verify_ns = 0;
};

bool measure(NativeRuntime* rt, const std::vector<uint32_t>& prompt, Run& run, Measured& m) {
  const tv::RuntimeCounters::Speculation before = rt->counters.speculation;
  if (!generate(rt, prompt, run, m.seconds)) return false;
  const tv::RuntimeCounters::Speculation& after = rt->counters.speculation;
  m.accepted = after.accepted - before.accepted;
  m.draft_ns = after.draft_ns - before.draft_ns;
  m.verify_ns = after.verify_ns - before.verify_ns;
  // Each round proposes its drafts once; MTP rounds propose kMtpDrafts.
  m.rounds = after.lookup_rounds - before.lookup_rounds;
  if (m.rounds == 0 && after.proposed != before.proposed) m.rounds = (after.proposed - before.proposed) / kMtpDrafts;
  return true;
}

void BM_SpeculativeDecode(benchmark::State& state) {
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  setenv("TEMBRISOL_MTP_ADAPTIVE", "0", 1);
  const bool recurrent = state.range(0) != 0;
  const std::string path = ensure_model(recurrent);
  if (path.empty()) {
    state.SkipWithError("cannot write the benchmark model");
    return;
  }
  tembrisol_backend_select(1);
  TembrisolV2Model* model = nullptr;
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    return;
  }
  NativeRuntime* runtimes[3] = {open_runtime(model, Drafting::None), open_runtime(model, Drafting::Lookup),
                                open_runtime(model, Drafting::Mtp)};
  if (runtimes[0] == nullptr || runtimes[1] == nullptr || runtimes[2] == nullptr) {
    state.SkipWithError(tembrisol_v2_last_error());
  } else {
    const std::vector<uint32_t> prompt = repetitive_prompt();
    Measured total[3];
    uint64_t iterations = 0;
    for (auto _ : state) {
      Run runs[3];
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        Measured m;
        ok = measure(runtimes[k], prompt, runs[k], m);
        total[k].seconds += m.seconds;
        total[k].rounds += m.rounds;
        total[k].accepted += m.accepted;
        total[k].draft_ns += m.draft_ns;
        total[k].verify_ns += m.verify_ns;
      }
      if (!ok) {
        state.SkipWithError(tembrisol_v2_last_error());
        break;
      }
      if (runs[1].tokens != runs[0].tokens || runs[2].tokens != runs[0].tokens) {
        state.SkipWithError("speculative output differs from plain greedy output");
        break;
      }
      ++iterations;
    }
    if (iterations != 0) {
      const double decoded = static_cast<double>((kNewTokens - 1) * iterations);
      const double bandwidth = stream_rate();
      const double weights = static_cast<double>(runtimes[0]->weights.static_bytes);
      const double weights_rate = weights * decoded / total[0].seconds;
      const char* names[3] = {"plain", "lookup", "mtp"};
      for (int k = 0; k < 3; ++k) {
        state.counters[std::string(names[k]) + "_tok_s"] = decoded / total[k].seconds;
        if (k == 0) continue;
        const double r = static_cast<double>(total[k].rounds);
        state.counters[std::string(names[k]) + "_speedup"] = total[0].seconds / total[k].seconds;
        state.counters[std::string(names[k]) + "_tokens_per_verify"] =
            r > 0 ? (r + static_cast<double>(total[k].accepted)) / r : 0.0;
        state.counters[std::string(names[k]) + "_draft_ms_per_round"] =
            r > 0 ? static_cast<double>(total[k].draft_ns) / r / 1e6 : 0.0;
        state.counters[std::string(names[k]) + "_verify_ms_per_round"] =
            r > 0 ? static_cast<double>(total[k].verify_ns) / r / 1e6 : 0.0;
      }
      state.counters["lookup_rounds_share"] =
          static_cast<double>(total[1].rounds) / (decoded - static_cast<double>(total[1].accepted));
      state.counters["weights_MiB"] = weights / (1u << 20);
      state.counters["weights_GBps"] = weights_rate / 1e9;
      state.counters["stream_GBps"] = bandwidth / 1e9;
      state.counters["bw_ratio"] = weights_rate / bandwidth;
      state.counters["threads"] = tv::cpu_pool_size();
    }
  }
  for (NativeRuntime* rt : runtimes) tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_SpeculativeDecode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
