// Decode speed of a mixture-of-experts model on the CPU backend against the
// machine's read bandwidth, measured in the same run.
//
// The model is shaped like a 30B-A3B model cut down to fit memory: 8 layers
// (three DeltaNet layers, then one attention layer, twice), hidden 2048, 128
// routed experts of width 768 with 8 used per token, a shared expert of 512,
// Q4_K weights throughout. Its routed experts take 2.6 GiB, far past the
// last-level cache, so every token reads its experts from memory. The file
// is written once into the temporary folder (TEMBRISOL_BENCH_DIR overrides
// it) and reused by later runs.
//
//   MoeDecode: one greedy decode step per iteration, on every core. Each
//     iteration then streams as many bytes as the step's routed experts hold
//     from a 1 GiB buffer over the same worker pool, with the widest plain
//     loads, so that load on the machine weighs on both figures alike.
//     `experts_GBps` is the routed-expert bytes a token reads (layers x top-k
//     x gate, up and down slices) over the whole step's time; `stage_GBps`
//     the same bytes over the time of the host expert stage alone;
//     `stream_GBps` the buffer's; `bw_ratio` = experts_GBps / stream_GBps and
//     `stage_ratio` = stage_GBps / stream_GBps.
//
//   MoeModelDecode: the Qwen3.5-MoE-shaped models of bench_models.h (16
//     hybrid layers of hidden 1024, 128 experts of width 512, 8 used, a
//     shared expert) through the decode benchmark's child (bench_decode.h),
//     with the pool size, CPU cap, KV cache type and cache fill as
//     arguments. Counters as the dense decode's (`bw_ratio`: every weight
//     byte and cached key and value a token reads, over its time, against
//     the stream), plus `experts_MB` (routed-expert bytes a token reads) and
//     `stage_ratio` (those bytes over the host expert stage's time, against
//     the stream). One line, e.g. the Q4_K_M model on all cores:
//       build/bench/moe_decode_bench --benchmark_filter='BM_MoeModelDecode/1/0/0/0/0/'
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_decode.h"
#include "bench_files.h"
#include "quant/cpu_features.h"
#include "quant/quantize_kquants.h"
#include "quant/simd_common.h"
#include "support/gguf_writer.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tt = tembrisol::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr uint32_t kLayers = 8;
constexpr uint32_t kHidden = 2048;
constexpr uint32_t kExperts = 128;
constexpr uint32_t kUsed = 8;
constexpr uint32_t kExpertWidth = 768;
constexpr uint32_t kTypeQ8_0 = 8;
constexpr uint32_t kTypeQ4K = 12;
constexpr uint64_t kQ4KBlockBytes = 144;
// One expert's gate, up or down slice.
constexpr uint64_t kSliceBytes = uint64_t{kHidden} * kExpertWidth / 256 * kQ4KBlockBytes;
constexpr uint64_t kTokenExpertBytes = uint64_t{kLayers} * kUsed * 3 * kSliceBytes;

const char* const kRoles[3] = {"ffn_gate_exps", "ffn_up_exps", "ffn_down_exps"};

tt::TinyModelSpec model_spec() {
  tt::TinyModelSpec s = tt::tiny_qwen35_moe();
  s.hidden = kHidden;
  s.layers.clear();
  for (uint32_t l = 0; l < kLayers; ++l) {
    s.layers.push_back(l % 4 == 3 ? tt::TinyLayer::Attention : tt::TinyLayer::Delta);
  }
  s.full_attention_interval = 4;
  s.vocab = 4096;
  s.context = 4096;
  s.heads = 16;
  s.kv_heads = 2;
  s.head_dim = 128;
  s.rope_dims = 64;
  s.delta_key_heads = 8;
  s.delta_value_heads = 16;
  s.delta_head_dim = 128;
  s.experts = kExperts;
  s.experts_used = kUsed;
  s.expert_ffn = kExpertWidth;
  s.shared_ffn = 512;
  s.matrix_type = kTypeQ8_0;  // the dense matrices; the routed experts are Q4_K
  for (uint32_t l = 0; l < kLayers; ++l) {
    for (const char* role : kRoles) s.omit.insert("blk." + std::to_string(l) + "." + role + ".weight");
  }
  return s;
}

// One expert slice of each role quantized from random values at the scale
// the model's other matrices have (1 / sqrt(fan-in)); every expert copies its
// role's blocks and draws new 4-bit codes, so experts differ while their
// block scales stay sensible.
std::vector<uint8_t> template_slice(int role, std::mt19937& rng) {
  const uint64_t count = uint64_t{kHidden} * kExpertWidth;
  const float spread = 1.0f / std::sqrt(static_cast<float>(role == 2 ? kExpertWidth : kHidden));
  std::uniform_real_distribution<float> pick(-spread, spread);
  std::vector<float> values(count);
  for (float& v : values) v = pick(rng);
  std::vector<uint8_t> out(kSliceBytes);
  tv::quantize_to_q4k(values.data(), count, out.data());
  return out;
}

std::string model_path() { return tembrisol::bench::bench_folder() + "/tembrisol-moe-decode-bench-v2.gguf"; }

// Writes the model unless a complete copy is there already.
std::string ensure_model() {
  const std::string path = model_path();
  tt::GgufWriter w = tt::tiny_model_writer(model_spec());
  // The routed experts go after the other tensors, written by hand below.
  const std::vector<uint8_t> without = w.bytes();
  uint64_t offset = (without.size() - w.data_start() + 4095) / 4096 * 4096;
  std::vector<uint64_t> offsets;
  for (uint32_t l = 0; l < kLayers; ++l) {
    for (int role = 0; role < 3; ++role) {
      const std::vector<uint64_t> dims = role == 2 ? std::vector<uint64_t>{kExpertWidth, kHidden, kExperts}
                                                   : std::vector<uint64_t>{kHidden, kExpertWidth, kExperts};
      w.tensor("blk." + std::to_string(l) + "." + kRoles[role] + ".weight", dims, kTypeQ4K, {}, offset);
      offsets.push_back(offset);
      offset += kSliceBytes * kExperts;
    }
  }
  const std::vector<uint8_t> head = w.bytes();
  const uint64_t total = w.data_start() + offset;
  if (tembrisol::bench::file_size(path) == total) return path;

  std::fprintf(stderr, "writing %s (%.2f GiB)\n", path.c_str(), static_cast<double>(total) / (1u << 30));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  std::mt19937 rng(7);
  std::vector<uint8_t> templates[3];
  for (int role = 0; role < 3; ++role) templates[role] = template_slice(role, rng);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<uint8_t> slice(kSliceBytes);
  uint64_t at = head.size();
  size_t index = 0;
  for (uint32_t l = 0; l < kLayers; ++l) {
    for (int role = 0; role < 3; ++role, ++index) {
      const uint64_t start = w.data_start() + offsets[index];
      if (at < start) {
        const std::vector<char> pad(start - at, 0);
        out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
        at = start;
      }
      for (uint32_t e = 0; e < kExperts; ++e) {
        slice = templates[role];
        for (uint64_t b = 0; b < kSliceBytes / kQ4KBlockBytes; ++b) {
          uint8_t* codes = slice.data() + b * kQ4KBlockBytes + 16;  // after d, dmin and the 12 scale bytes
          for (int i = 0; i < 128; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(codes + i, &state, 8);
          }
        }
        out.write(reinterpret_cast<const char*>(slice.data()), static_cast<std::streamsize>(slice.size()));
        at += slice.size();
      }
    }
  }
  out.close();
  if (!out || tembrisol::bench::file_size(path) != total) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    std::remove(path.c_str());
    return "";
  }
  return path;
}

// ---- Streaming read over the worker pool, as the memory-bound kernels split
// their work.

TEMBRISOL_AVX512 uint64_t stream_avx512(const uint8_t* p, size_t n) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 256 <= n; i += 256) {
    a0 = _mm512_add_epi64(a0, _mm512_load_si512(p + i));
    a1 = _mm512_add_epi64(a1, _mm512_load_si512(p + i + 64));
    a2 = _mm512_add_epi64(a2, _mm512_load_si512(p + i + 128));
    a3 = _mm512_add_epi64(a3, _mm512_load_si512(p + i + 192));
  }
  return static_cast<uint64_t>(
      _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3))));
}

TEMBRISOL_AVX2 uint64_t stream_avx2(const uint8_t* p, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 128 <= n; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

uint64_t stream_range(const uint8_t* p, size_t n) {
  const uint32_t word = tv::cpu_probed_features();
  if ((word & tv::kCpuAvx512) != 0) return stream_avx512(p, n);
  if ((word & tv::kCpuAvx2) != 0) return stream_avx2(p, n);
  uint64_t total = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    total += v;
  }
  return total;
}

// `bytes` from `first` on (wrapping inside the buffer), in 64 pieces over the
// pool.
struct StreamBuffer {
  uint8_t* data = nullptr;
  size_t size = size_t{1} << 30;
  size_t next = 0;
  StreamBuffer() {
    data = static_cast<uint8_t*>(std::aligned_alloc(64, size));
    uint64_t state = 0x243F6A8885A308D3ull;
    for (size_t i = 0; i < size; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(data + i, &state, 8);
    }
  }
  ~StreamBuffer() { std::free(data); }
  uint64_t read(size_t bytes) {
    const size_t piece = (bytes / 64 + 255) / 256 * 256;
    uint64_t sums[64] = {};
    const size_t start = next;
    tv::parallel_for_each(64, [&](int64_t k) {
      const size_t first = (start + static_cast<size_t>(k) * piece) % (size - piece);
      sums[k] = stream_range(data + first / 256 * 256, piece);
    });
    next = (start + 64 * piece) % size;
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    return total;
  }
};

void BM_MoeDecode(benchmark::State& state) {
  setenv("TEMBRISOL_TIMING", "1", 1);
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  const std::string path = ensure_model();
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
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 4096;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    return;
  }
  StreamBuffer buffer;
  int token = 1;
  // Warm-up: the mapping's pages are touched (after 64 tokens nearly every
  // expert of every layer has been read once).
  for (int i = 0; i < 64; ++i) {
    if (tembrisol_v2_qwen_runtime_decode(rt, token, &token) != 0) {
      state.SkipWithError(tembrisol_v2_last_error());
      break;
    }
  }
  RuntimeInfo before{};
  tembrisol_v2_qwen_runtime_info(rt, &before);
  double decode_seconds = 0.0, stream_seconds = 0.0;
  uint64_t sink = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (tembrisol_v2_qwen_runtime_decode(rt, token, &token) != 0) {
      state.SkipWithError(tembrisol_v2_last_error());
      break;
    }
    decode_seconds += seconds_since(start);
    const Clock::time_point stream_start = Clock::now();
    sink += buffer.read(kTokenExpertBytes);
    stream_seconds += seconds_since(stream_start);
  }
  benchmark::DoNotOptimize(sink);
  RuntimeInfo after{};
  tembrisol_v2_qwen_runtime_info(rt, &after);
  const double tokens = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(kTokenExpertBytes) * tokens;
  const double stage_seconds = static_cast<double>(after.cpu_expert_ns - before.cpu_expert_ns) * 1e-9;
  const double stream_rate = bytes / stream_seconds;
  state.counters["ms_per_token"] = decode_seconds / tokens * 1e3;
  state.counters["experts_GBps"] = bytes / decode_seconds / 1e9;
  state.counters["stage_GBps"] = stage_seconds > 0 ? bytes / stage_seconds / 1e9 : 0.0;
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["bw_ratio"] = bytes / decode_seconds / stream_rate;
  state.counters["stage_ratio"] = stage_seconds > 0 ? bytes / stage_seconds / stream_rate : 0.0;
  state.counters["threads"] = tv::cpu_pool_size();
  state.counters["expert_MiB_per_token"] = static_cast<double>(kTokenExpertBytes) / (1u << 20);
  if (std::getenv("TEMBRISOL_CPU_PROFILE") != nullptr) tembrisol_cpu_profile_dump();
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

// Tokens timed (TEMBRISOL_BENCH_TOKENS, default 200; the context holds 4096).
const int kTokens = [] {
  const char* v = std::getenv("TEMBRISOL_BENCH_TOKENS");
  const int n = v != nullptr ? std::atoi(v) : 200;
  return std::clamp(n, 1, 4000);
}();

BENCHMARK(BM_MoeDecode)->Iterations(kTokens)->Unit(benchmark::kMillisecond)->UseRealTime();

tembrisol::bench::ModelShape moe_shape_of(int64_t index) {
  namespace tb = tembrisol::bench;
  switch (index) {
    case 0: return tb::qwen35_moe_shape(tb::kGgmlQ8_0);
    case 1: return tb::qwen35_moe_shape(tb::kGgmlQ4_K, true);
    default: return tb::qwen35_moe_shape(tb::kGgmlQ4_K);
  }
}

// Args: model (0 Q8_0, 1 Q4_K_M, 2 Q4_K), threads (0: the pool's default),
// CPU cap (0 the machine's, 1 AVX2, 2 AVX2 with AVX-VNNI), KV cache type,
// prompt tokens cached first.
void BM_MoeModelDecode(benchmark::State& state) {
  namespace tb = tembrisol::bench;
  const tb::ModelShape shape = moe_shape_of(state.range(0));
  tb::DecodeSetup setup;
  setup.threads = static_cast<int>(state.range(1));
  setup.cap = state.range(2);
  setup.cache = static_cast<uint32_t>(state.range(3));
  setup.fill = static_cast<int>(state.range(4));
  state.SetLabel(shape.name + (setup.cap != 0 ? std::string(" ") + tb::cap_name(setup.cap) : "") + " " +
                 tb::cache_name(setup.cache));
  const std::string path = tb::model_path_or_skip(state, shape);
  if (path.empty()) return;
  const std::string filter = tb::instance_filter(
      "BM_MoeModelDecode", {state.range(0), state.range(1), state.range(2), state.range(3), state.range(4)});
  tb::DecodeFigures f;
  for (auto _ : state) {
    f = tb::run_decode_child(path, shape, setup, filter);
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.decode_seconds / std::max(1, f.tokens));
  }
  tb::decode_counters(state, shape, setup, f);
  const double expert_bytes = static_cast<double>(tb::decode_routed_expert_bytes(shape));
  const double stream_rate = f.stream_bytes / f.stream_seconds;
  state.counters["experts_MB"] = expert_bytes / 1e6;
  if (f.expert_seconds > 0.0) {
    state.counters["stage_ratio"] = expert_bytes * f.tokens / f.expert_seconds / stream_rate;
  }
}

void moe_model_args(benchmark::internal::Benchmark* b) {
  for (int model = 0; model <= 1; ++model) {
    for (int threads : {1, 2, 4, 0}) b->Args({model, threads, 0, TEMBRISOL_KV_F32, 0});
  }
  for (int cap : {1, 2}) {
    for (int model = 0; model <= 1; ++model) {
      for (int threads : {1, 0}) b->Args({model, threads, cap, TEMBRISOL_KV_F32, 0});
    }
  }
}

BENCHMARK(BM_MoeModelDecode)->Apply(moe_model_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
