// Random-weight Qwen-family GGUF files of real model shapes for the speed
// benchmarks. The weights are random quantized blocks written straight to
// disk (no float weights, no quantizer pass), so even an 8B-shaped file is
// written in seconds and never held in memory whole. Tensor names, dimension
// order and metadata keys are those of the Qwen3.5 GGUF files the runtime
// binds. Values are scaled so that activations stay finite over every layer
// (weights near 1 / sqrt(fan-in), norm weights near 1); the text they produce
// is meaningless.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quant/quantize_kquants.h"

namespace tembrisol::bench {

// The first largest logit: the next token of a benchmark's greedy loop.
inline uint32_t greedy_token(const std::vector<float>& logits) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

// GGML type ids the writer produces.
inline constexpr uint32_t kGgmlF32 = 0;
inline constexpr uint32_t kGgmlQ8_0 = 8;
inline constexpr uint32_t kGgmlQ2_K = 10;
inline constexpr uint32_t kGgmlQ3_K = 11;
inline constexpr uint32_t kGgmlQ4_K = 12;
inline constexpr uint32_t kGgmlQ5_K = 13;
inline constexpr uint32_t kGgmlQ6_K = 14;

struct ModelShape {
  std::string name;  // file stem and benchmark label
  uint32_t hidden = 1024;
  uint32_t layers = 28;
  // 1: every layer attention; 4: three DeltaNet layers, then one attention.
  uint32_t attention_interval = 1;
  uint32_t heads = 16;
  uint32_t kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ffn = 3072;
  uint32_t vocab = 151669;
  uint32_t context = 4096;
  // Gated DeltaNet layers.
  uint32_t delta_key_heads = 16;
  uint32_t delta_value_heads = 16;
  uint32_t delta_head_dim = 128;
  uint32_t conv_kernel = 4;
  // Type of every matrix (projections, embedding table, LM head).
  uint32_t matrix_type = kGgmlQ8_0;
  // When set, the type of the FFN down projections and the LM head instead
  // (a "K_M"-style mix keeps these in a wider type).
  uint32_t wide_type = 0;
  // Mixture of experts (experts > 0): every layer's FFN is a router over
  // `experts` routed experts of width `expert_ffn`, `experts_used` of them
  // per token, and a shared expert of width `shared_ffn`.
  uint32_t experts = 0;
  uint32_t experts_used = 0;
  uint32_t expert_ffn = 0;
  uint32_t shared_ffn = 0;
};

// The shapes the issue of the benchmarks names.
inline ModelShape qwen3_06b_shape(uint32_t type) {
  ModelShape s;
  s.name = std::string("qwen3-0.6b-") + (type == kGgmlQ8_0 ? "q8_0" : "q4_k");
  s.matrix_type = type;
  return s;
}

inline ModelShape qwen35_hybrid_shape(uint32_t type) {
  ModelShape s = qwen3_06b_shape(type);
  s.name = std::string("qwen35-hybrid-") + (type == kGgmlQ8_0 ? "q8_0" : "q4_k");
  s.attention_interval = 4;
  return s;
}

// The Q4_K model with its FFN down projections and LM head in Q6_K, the mix
// most Q4_K files ship.
inline ModelShape qwen3_06b_q4k_mixed_shape() {
  ModelShape s = qwen3_06b_shape(kGgmlQ4_K);
  s.name = "qwen3-0.6b-q4_k_m";
  s.wide_type = kGgmlQ6_K;
  return s;
}

// A Qwen3.5-MoE-shaped model: 16 hybrid layers (three DeltaNet layers to one
// attention layer) of hidden 1024, 128 routed experts of width 512 with 8
// used per token, a shared expert of 512. `mixed`: Q4_K with the FFN down
// projections (routed and shared) and the LM head in Q6_K.
inline ModelShape qwen35_moe_shape(uint32_t type, bool mixed = false) {
  ModelShape s;
  s.name = std::string("qwen35-moe-") + (type == kGgmlQ8_0 ? "q8_0" : mixed ? "q4_k_m" : "q4_k");
  s.layers = 16;
  s.attention_interval = 4;
  s.kv_heads = 2;
  s.matrix_type = type;
  s.wide_type = mixed ? kGgmlQ6_K : 0;
  s.experts = 128;
  s.experts_used = 8;
  s.expert_ffn = 512;
  s.shared_ffn = 512;
  return s;
}

inline ModelShape qwen3_8b_shape() {
  ModelShape s;
  s.name = "qwen3-8b-q4_k";
  s.hidden = 4096;
  s.layers = 36;
  s.heads = 32;
  s.kv_heads = 8;
  s.ffn = 12288;
  s.delta_key_heads = 16;
  s.delta_value_heads = 32;
  s.matrix_type = kGgmlQ4_K;
  return s;
}

struct BenchTensor {
  std::string name;
  std::vector<uint64_t> dims;  // innermost first
  uint32_t type = kGgmlF32;
  float centre = 0.0f;  // f32 vectors: values in centre +- spread
  float spread = 0.0f;  // matrices: the target standard deviation
  uint64_t bytes = 0;
  uint64_t offset = 0;  // from the data start
};

inline uint64_t type_bytes(uint32_t type, uint64_t values) {
  switch (type) {
    case kGgmlQ8_0: return values / 32 * 34;
    case kGgmlQ2_K: return values / 256 * 84;
    case kGgmlQ3_K: return values / 256 * 110;
    case kGgmlQ4_K: return values / 256 * 144;
    case kGgmlQ5_K: return values / 256 * 176;
    case kGgmlQ6_K: return values / 256 * 210;
    default: return values * 4;
  }
}

inline bool is_attention_layer(const ModelShape& s, uint32_t layer) {
  return s.attention_interval <= 1 || (layer + 1) % s.attention_interval == 0;
}

// Every tensor of the model in file order.
inline std::vector<BenchTensor> model_tensors(const ModelShape& s) {
  std::vector<BenchTensor> list;
  const uint64_t H = s.hidden;
  auto matrix = [&](const std::string& name, uint64_t columns, uint64_t rows) {
    const bool wide = s.wide_type != 0 && (name == "output.weight" || name.find("ffn_down") != std::string::npos);
    list.push_back({name, {columns, rows}, wide ? s.wide_type : s.matrix_type, 0.0f,
                    1.0f / std::sqrt(static_cast<float>(columns))});
  };
  auto vec = [&](const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    list.push_back({name, std::move(dims), kGgmlF32, centre, spread});
  };
  matrix("token_embd.weight", H, s.vocab);
  vec("output_norm.weight", {H}, 1.0f, 0.1f);
  matrix("output.weight", H, s.vocab);
  for (uint32_t n = 0; n < s.layers; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    vec(p + "attn_norm.weight", {H}, 1.0f, 0.1f);
    if (is_attention_layer(s, n)) {
      const uint64_t D = s.head_dim;
      matrix(p + "attn_q.weight", H, 2ull * s.heads * D);  // query and its output gate
      matrix(p + "attn_k.weight", H, s.kv_heads * D);
      matrix(p + "attn_v.weight", H, s.kv_heads * D);
      matrix(p + "attn_output.weight", s.heads * D, H);
      vec(p + "attn_q_norm.weight", {D}, 1.0f, 0.1f);
      vec(p + "attn_k_norm.weight", {D}, 1.0f, 0.1f);
    } else {
      const uint64_t d = s.delta_head_dim, kh = s.delta_key_heads, vh = s.delta_value_heads;
      const uint64_t channels = 2 * kh * d + vh * d;
      matrix(p + "attn_qkv.weight", H, channels);
      matrix(p + "attn_gate.weight", H, vh * d);
      matrix(p + "ssm_out.weight", vh * d, H);
      matrix(p + "ssm_alpha.weight", H, vh);
      matrix(p + "ssm_beta.weight", H, vh);
      vec(p + "ssm_conv1d.weight", {s.conv_kernel, channels}, 0.0f, 0.3f);
      vec(p + "ssm_dt.bias", {vh}, 0.0f, 0.5f);
      vec(p + "ssm_a", {vh}, -0.5f, 0.4f);
      vec(p + "ssm_norm.weight", {d}, 1.0f, 0.1f);
    }
    vec(p + "post_attention_norm.weight", {H}, 1.0f, 0.1f);
    if (s.experts == 0) {
      matrix(p + "ffn_gate.weight", H, s.ffn);
      matrix(p + "ffn_up.weight", H, s.ffn);
      matrix(p + "ffn_down.weight", s.ffn, H);
      continue;
    }
    // The router is stored in f32, as in the published files.
    vec(p + "ffn_gate_inp.weight", {H, s.experts}, 0.0f, 2.0f / std::sqrt(static_cast<float>(H)));
    matrix(p + "ffn_gate_exps.weight", H, s.expert_ffn);
    list.back().dims.push_back(s.experts);
    matrix(p + "ffn_up_exps.weight", H, s.expert_ffn);
    list.back().dims.push_back(s.experts);
    matrix(p + "ffn_down_exps.weight", s.expert_ffn, H);
    list.back().dims.push_back(s.experts);
    matrix(p + "ffn_gate_shexp.weight", H, s.shared_ffn);
    matrix(p + "ffn_up_shexp.weight", H, s.shared_ffn);
    matrix(p + "ffn_down_shexp.weight", s.shared_ffn, H);
    vec(p + "ffn_gate_inp_shexp.weight", {H, 1}, 0.0f, 1.0f / std::sqrt(static_cast<float>(H)));
  }
  for (BenchTensor& t : list) {
    uint64_t count = 1;
    for (uint64_t d : t.dims) count *= d;
    t.bytes = type_bytes(t.type, count);
  }
  return list;
}

inline bool is_routed_experts(const BenchTensor& t) { return t.dims.size() == 3; }

// Bytes one decoded token reads from the weights: every matrix and vector
// once, except the token table, of which it reads one row, and the routed
// experts, of which it reads the used ones.
inline uint64_t decode_weight_bytes(const ModelShape& s) {
  uint64_t total = 0;
  for (const BenchTensor& t : model_tensors(s)) {
    if (t.name == "token_embd.weight") {
      total += t.bytes / s.vocab;
    } else if (is_routed_experts(t)) {
      total += t.bytes / s.experts * s.experts_used;
    } else {
      total += t.bytes;
    }
  }
  return total;
}

// The routed experts' share of decode_weight_bytes.
inline uint64_t decode_routed_expert_bytes(const ModelShape& s) {
  uint64_t total = 0;
  for (const BenchTensor& t : model_tensors(s)) {
    if (is_routed_experts(t)) total += t.bytes / s.experts * s.experts_used;
  }
  return total;
}

// Multiply-adds of the weight products per prompt token (the LM head runs
// once per chunk, so it is left out).
inline double prompt_macs_per_token(const ModelShape& s) {
  double total = 0.0;
  for (const BenchTensor& t : model_tensors(s)) {
    if (t.dims.size() >= 2 && t.type != kGgmlF32 && t.name != "token_embd.weight" && t.name != "output.weight") {
      const double used = is_routed_experts(t) ? s.experts_used : 1.0;
      total += static_cast<double>(t.dims[0]) * static_cast<double>(t.dims[1]) * used;
    }
  }
  return total;
}

namespace detail {

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

inline void put_half(uint8_t* p, float v) {
  const uint16_t h = v2::half_from_float(v);
  std::memcpy(p, &h, 2);
}

// Random blocks of `type` whose values have roughly `sd` as their standard
// deviation and mean 0.
inline void fill_blocks(uint32_t type, uint8_t* out, uint64_t bytes, float sd, Rng& rng) {
  const auto random_bytes = [&](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = rng.next();
      std::memcpy(p + i, &r, n - i < 8 ? n - i : 8);
    }
  };
  if (type == kGgmlQ8_0) {
    for (uint64_t b = 0; b + 34 <= bytes; b += 34) {
      put_half(out + b, sd / 73.0f);  // uniform codes in [-128, 127] have sd ~73.6
      random_bytes(out + b + 2, 32);
    }
  } else if (type == kGgmlQ4_K) {
    // value = d * scale * q - dmin * min, scales and minima 6-bit in 32..63
    // and 0..31; dmin chosen so that the mean is near 0.
    for (uint64_t b = 0; b + 144 <= bytes; b += 144) {
      uint8_t* block = out + b;
      const float d = sd / (47.5f * 4.6f);
      put_half(block, d);
      put_half(block + 2, d * 47.5f * 7.5f / 15.5f);
      uint8_t scales[8], mins[8];
      for (int k = 0; k < 8; ++k) {
        const uint64_t r = rng.next();
        scales[k] = static_cast<uint8_t>(32 + (r & 31));
        mins[k] = static_cast<uint8_t>((r >> 8) & 31);
      }
      uint8_t* q = block + 4;
      for (int k = 0; k < 4; ++k) {
        q[k] = static_cast<uint8_t>((scales[k] & 63) | ((scales[k + 4] >> 4) << 6));
        q[k + 4] = static_cast<uint8_t>((mins[k] & 63) | ((mins[k + 4] >> 4) << 6));
        q[k + 8] = static_cast<uint8_t>((scales[k + 4] & 15) | ((mins[k + 4] & 15) << 4));
      }
      random_bytes(block + 16, 128);
    }
  } else if (type == kGgmlQ6_K) {
    // value = d * scale * (q - 32), q uniform 0..63 (sd ~18.5), scales 16..47.
    for (uint64_t b = 0; b + 210 <= bytes; b += 210) {
      uint8_t* block = out + b;
      random_bytes(block, 192);
      for (int k = 0; k < 16; ++k) block[192 + k] = static_cast<uint8_t>(16 + (rng.next() & 31));
      put_half(block + 208, sd / (31.5f * 18.5f));
    }
  } else if (type == kGgmlQ2_K) {
    // value = d * (s & 15) * q - dmin * (s >> 4), q uniform 0..3 (sd ~1.1).
    for (uint64_t b = 0; b + 84 <= bytes; b += 84) {
      uint8_t* block = out + b;
      random_bytes(block, 80);
      put_half(block + 80, sd / (7.5f * 1.1f));
      put_half(block + 82, sd / (7.5f * 1.1f) * 1.5f);
    }
  } else if (type == kGgmlQ3_K) {
    // value = d * (scale - 32) * (q - 4), q uniform 0..7 (sd ~2.3).
    for (uint64_t b = 0; b + 110 <= bytes; b += 110) {
      uint8_t* block = out + b;
      random_bytes(block, 108);
      put_half(block + 108, sd / (18.5f * 2.3f));
    }
  } else if (type == kGgmlQ5_K) {
    // As Q4_K with a fifth code bit: q uniform 0..31 (sd ~9.2).
    for (uint64_t b = 0; b + 176 <= bytes; b += 176) {
      uint8_t* block = out + b;
      random_bytes(block + 4, 172);
      const float d = sd / (31.5f * 9.2f);
      put_half(block, d);
      put_half(block + 2, d * 15.5f);
    }
  } else {
    throw std::runtime_error("bench model: no random blocks for this type");
  }
}

struct Sink {
  std::FILE* file;
  void raw(const void* p, size_t n) {
    if (n != 0 && std::fwrite(p, 1, n, file) != n) throw std::runtime_error("bench model: short write");
  }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void str(const std::string& s) {
    u64(s.size());
    raw(s.data(), s.size());
  }
  void key(const std::string& k, uint32_t type) {
    str(k);
    u32(type);
  }
};

}  // namespace detail

inline constexpr uint64_t kBenchAlignment = 64;

// Writes the model to path (through a temporary name, renamed at the end).
inline void write_bench_model(const ModelShape& s, const std::string& path) {
  using detail::Sink;
  std::vector<BenchTensor> tensors = model_tensors(s);
  uint64_t offset = 0;
  for (BenchTensor& t : tensors) {
    t.offset = offset;
    offset = (offset + t.bytes + kBenchAlignment - 1) / kBenchAlignment * kBenchAlignment;
  }
  const std::string temporary = path + ".part" + std::to_string(::getpid());
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("bench model: cannot create " + temporary);
  Sink out{file};
  try {
    const std::string architecture = s.experts != 0 ? "qwen35moe" : "qwen35";
    const std::string a = architecture + ".";
    constexpr uint32_t kU32 = 4, kF32 = 6, kStr = 8, kArr = 9;
    struct U32Key {
      std::string key;
      uint32_t value;
    };
    std::vector<U32Key> u32_keys = {
        {"general.alignment", static_cast<uint32_t>(kBenchAlignment)},
        {a + "block_count", s.layers},
        {a + "context_length", s.context},
        {a + "embedding_length", s.hidden},
        {a + "attention.head_count", s.heads},
        {a + "attention.head_count_kv", s.kv_heads},
        {a + "attention.key_length", s.head_dim},
        {a + "attention.value_length", s.head_dim},
        {a + "rope.dimension_count", s.head_dim},
        {a + "ssm.conv_kernel", s.conv_kernel},
        {a + "ssm.state_size", s.delta_head_dim},
        {a + "ssm.group_count", s.delta_key_heads},
        {a + "ssm.time_step_rank", s.delta_value_heads},
        {a + "ssm.inner_size", s.delta_value_heads * s.delta_head_dim},
        {a + "full_attention_interval", s.attention_interval},
        {a + "feed_forward_length", s.ffn},
    };
    if (s.experts != 0) {
      u32_keys.push_back({a + "expert_count", s.experts});
      u32_keys.push_back({a + "expert_used_count", s.experts_used});
      u32_keys.push_back({a + "expert_feed_forward_length", s.expert_ffn});
      u32_keys.push_back({a + "expert_shared_feed_forward_length", s.shared_ffn});
    }
    out.raw("GGUF", 4);
    out.u32(3);
    out.u64(tensors.size());
    out.u64(u32_keys.size() + 6);
    out.key("general.architecture", kStr);
    out.str(architecture);
    out.key("general.name", kStr);
    out.str(s.name);
    for (const U32Key& k : u32_keys) {
      out.key(k.key, kU32);
      out.u32(k.value);
    }
    out.key(a + "rope.freq_base", kF32);
    out.f32(1000000.0f);
    out.key(a + "attention.layer_norm_rms_epsilon", kF32);
    out.f32(1e-6f);
    out.key("tokenizer.ggml.model", kStr);
    out.str("gpt2");
    out.key("tokenizer.ggml.tokens", kArr);
    out.u32(kStr);
    out.u64(s.vocab);
    for (uint32_t i = 0; i < s.vocab; ++i) out.str("t" + std::to_string(i));
    for (const BenchTensor& t : tensors) {
      out.str(t.name);
      out.u32(static_cast<uint32_t>(t.dims.size()));
      for (uint64_t d : t.dims) out.u64(d);
      out.u32(t.type);
      out.u64(t.offset);
    }
    long position = std::ftell(file);
    const std::vector<uint8_t> zeros(kBenchAlignment, 0);
    const uint64_t header = static_cast<uint64_t>(position);
    out.raw(zeros.data(), (kBenchAlignment - header % kBenchAlignment) % kBenchAlignment);
    detail::Rng rng{0x5EED0000ull ^ s.hidden ^ (static_cast<uint64_t>(s.matrix_type) << 32)};
    std::vector<uint8_t> buffer;
    uint64_t written = 0;
    for (const BenchTensor& t : tensors) {
      out.raw(zeros.data(), t.offset - written);
      written = t.offset;
      if (t.type == kGgmlF32) {
        std::vector<float> values(t.bytes / 4);
        for (float& v : values) v = t.centre + t.spread * static_cast<float>(2.0 * rng.unit() - 1.0);
        out.raw(values.data(), t.bytes);
      } else {
        // Whole rows at a time, about 16 MiB per write.
        const uint64_t row_bytes = type_bytes(t.type, t.dims[0]);
        const uint64_t rows_per_piece = std::max<uint64_t>(1, (16ull << 20) / row_bytes);
        for (uint64_t done = 0; done < t.bytes;) {
          const uint64_t n = std::min(t.bytes - done, rows_per_piece * row_bytes);
          buffer.resize(n);
          detail::fill_blocks(t.type, buffer.data(), n, t.spread, rng);
          out.raw(buffer.data(), n);
          done += n;
        }
      }
      written += t.bytes;
    }
    if (std::fclose(file) != 0) throw std::runtime_error("bench model: cannot finish " + temporary);
  } catch (...) {
    std::fclose(file);
    std::remove(temporary.c_str());
    throw;
  }
  std::filesystem::rename(temporary, path);
}

// The model's file in the benchmark folder (TEMBRISOL_BENCH_DIR, else the
// system's temporary folder), written on first use and kept for later runs.
inline std::string bench_model_path(const ModelShape& s) {
  const char* dir = std::getenv("TEMBRISOL_BENCH_DIR");
  const std::filesystem::path folder =
      dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "tembrisol-bench";
  std::filesystem::create_directories(folder);
  // The version tag changes whenever the writer's output does.
  const std::string path = (folder / (s.name + ".v1.gguf")).string();
  if (!std::filesystem::exists(path)) write_bench_model(s, path);
  return path;
}

// bench_model_path for a benchmark instance: empty, with the instance
// skipped for the reason, when the file cannot be written.
inline std::string model_path_or_skip(benchmark::State& state, const ModelShape& s) {
  try {
    return bench_model_path(s);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return {};
  }
}

// MemAvailable of /proc/meminfo in bytes (0 when unreadable).
inline uint64_t available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit) {
    if (key == "MemAvailable:") return value * 1024;
  }
  return 0;
}

}  // namespace tembrisol::bench
