// Tiny mixture-of-experts models whose expert stacks have any host weight
// type, and plain references of the host expert paths: every expert row
// decoded by the scalar row decoder, sums in double.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/model.h"
#include "quant/ggml_types.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"
#include "quant/row_kernels.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/native_runtime.h"
#include "runtime/runtime_test_util.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

// Stacks are sized by typed_bytes as count / block_values whole blocks, so hidden x width x
// experts should be a multiple of each stack type's block size, or the tail values are dropped.
struct ExpertModelSpec {
  uint32_t hidden = 256;
  uint32_t width = 256;  // expert FFN width
  uint32_t shared_width = 32;
  uint32_t experts = 4;
  // Number of experts each token is routed to, written into the model as experts_used; it should
  // not exceed experts.
  uint32_t used = 2;
  v2::GgmlType gate = v2::GgmlType::Q8_0;
  v2::GgmlType up = v2::GgmlType::Q8_0;
  v2::GgmlType down = v2::GgmlType::Q8_0;
  // One value per expert each; empty: no scale tensor.
  std::vector<float> gate_scale, up_scale, down_scale;
  uint32_t seed = 7;
};

// Adds a fixed step to state and returns a scrambled 64-bit value, so the same seed always yields
// the same sequence and every test model is reproducible.
inline uint64_t mix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline std::vector<float> random_values(uint64_t count, float spread, uint64_t seed) {
  std::vector<float> v(count);
  uint64_t state = seed;
  // The top 53 bits times 2^-53 give a double in [0, 1), mapped to [-1, 1) and scaled; spread
  // 0.0625 gives values in [-0.0625, 0.0625).
  for (float& x : v) x = spread * static_cast<float>(2.0 * (static_cast<double>(mix64(state) >> 11) * 0x1.0p-53) - 1.0);
  return v;
}

// count values of type t: quantized from random values where a quantizer
// exists, else random block bytes whose leading f16 scale is set to a sane
// value (every IQ block starts with it).
inline std::vector<uint8_t> typed_bytes(v2::GgmlType t, uint64_t count, float spread, uint64_t seed) {
  using v2::GgmlType;
  const v2::GgmlTypeTraits* traits = v2::ggml_type_traits(t);
  // For Q8_0 (32 values in 34 bytes, as the projection test's q8 tensor uses), 65,536 values give
  // 2,048 blocks and 69,632 bytes.
  const uint64_t bytes = count / traits->block_values * traits->block_bytes;
  std::vector<uint8_t> out(bytes);
  // The float values are drawn for every type, although the random-byte paths below ignore them.
  const std::vector<float> v = random_values(count, spread, seed);
  switch (t) {
    case GgmlType::F32:
      std::memcpy(out.data(), v.data(), bytes);
      return out;
    case GgmlType::Q8_0:
      v2::quantize_to_q80(v.data(), count, out.data());
      return out;
    case GgmlType::Q2_K:
      v2::quantize_to_q2k(v.data(), count, out.data());
      return out;
    case GgmlType::Q3_K:
      v2::quantize_to_q3k(v.data(), count, out.data());
      return out;
    case GgmlType::Q4_K:
      v2::quantize_to_q4k(v.data(), count, out.data());
      return out;
    case GgmlType::Q5_K:
      v2::quantize_to_q5k(v.data(), count, out.data());
      return out;
    case GgmlType::Q6_K:
      v2::quantize_to_q6k(v.data(), count, out.data());
      return out;
    case GgmlType::NVFP4: {
      // Four E4M3 scales (one per 16 values) of about spread / 3, then
      // random E2M1 codes (magnitudes up to 6).
      uint64_t state = seed ^ 0x2545F4914F6CDD1Dull;
      // An NVFP4 block here is four E4M3 scale bytes followed by code bytes up to block_bytes.
      for (uint64_t block = 0; block < bytes / traits->block_bytes; ++block) {
        uint8_t* b = out.data() + block * traits->block_bytes;
        for (int k = 0; k < 4; ++k) {
          // The scale lies between spread / 3 x 0.5 and spread / 3 x 1.49; for spread 0.0625 that
          // is about 0.0104 to 0.031 before E4M3 rounding.
          const float d = spread / 3.0f * (0.5f + static_cast<float>(mix64(state) % 100) / 100.0f);
          b[k] = v2::f32_to_e4m3(d);
        }
        // Each remaining byte packs random E2M1 codes, so magnitudes are spread over the whole
        // code range.
        for (uint32_t k = 4; k < traits->block_bytes; ++k) b[k] = static_cast<uint8_t>(mix64(state));
      }
      return out;
    }
    // Types without a quantizer above fall through to random bytes with a patched scale.
    default:
      break;
  }
  // The seed is mixed with a different constant from the NVFP4 path and from random_values, so
  // these bytes do not repeat the float stream.
  uint64_t state = seed ^ 0x5bd1e995ull;
  // Every byte is filled first; the loop below then overwrites only the two leading bytes of each
  // block.
  for (uint8_t& b : out) b = static_cast<uint8_t>(mix64(state));
  for (uint64_t block = 0; block < bytes / traits->block_bytes; ++block) {
    // The scale lies in spread x [0.05, 0.149]; for spread 0.0625 that is 0.003125 to about
    // 0.0093.
    const float d = spread * (0.05f + 0.1f * static_cast<float>(mix64(state) % 100) / 100.0f);
    const uint16_t h = v2::half_from_float(d);
    // The f16 scale is copied in host byte order into the first two bytes of the block.
    std::memcpy(out.data() + block * traits->block_bytes, &h, 2);
  }
  return out;
}

// Raw float bytes for the per-expert scale tensors, which are written with type code 0.
inline std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// A one-layer (attention) qwen35moe model with the requested expert stacks.
inline std::string write_expert_model(const ExpertModelSpec& e, const std::string& name) {
  TinyModelSpec s = tiny_qwen35_moe();
  s.layers = {TinyLayer::Attention};
  s.full_attention_interval = 1;
  s.hidden = e.hidden;
  s.expert_ffn = e.width;
  s.shared_ffn = e.shared_width;
  s.experts = e.experts;
  s.experts_used = e.used;
  // Type code 0 for the remaining matrices, the same code the F32 scale tensors use.
  s.matrix_type = 0;
  s.seed = e.seed;
  const char* stacks[3] = {"blk.0.ffn_gate_exps.weight", "blk.0.ffn_up_exps.weight", "blk.0.ffn_down_exps.weight"};
  // The three stacks are omitted from the generated model and written below with the requested
  // types instead.
  for (const char* n : stacks) s.omit.insert(n);
  GgufWriter w = tiny_model_writer(s);
  // Gate and up stacks hold F rows of H values per expert; the down stack holds H rows of F
  // values, hence the swapped first two dimensions.
  const uint64_t H = e.hidden, F = e.width, E = e.experts;
  // A spread of 1 / sqrt(fan-in) keeps the dot sums near unit size; H = 256 gives 0.0625.
  const float gate_spread = 1.0f / std::sqrt(static_cast<float>(H));
  const float down_spread = 1.0f / std::sqrt(static_cast<float>(F));
  // Seeds +1, +2 and +3 keep the three stacks different while staying reproducible from one spec
  // seed.
  w.tensor(stacks[0], {H, F, E}, static_cast<uint32_t>(e.gate),
           typed_bytes(e.gate, H * F * E, gate_spread, e.seed + 1));
  w.tensor(stacks[1], {H, F, E}, static_cast<uint32_t>(e.up), typed_bytes(e.up, H * F * E, gate_spread, e.seed + 2));
  w.tensor(stacks[2], {F, H, E}, static_cast<uint32_t>(e.down),
           typed_bytes(e.down, F * H * E, down_spread, e.seed + 3));
  // Each scale tensor is written only when given, as one float per expert, so its vector must hold
  // exactly experts values.
  if (!e.gate_scale.empty()) w.tensor("blk.0.ffn_gate_exps.scale", {E}, 0, float_bytes(e.gate_scale));
  if (!e.up_scale.empty()) w.tensor("blk.0.ffn_up_exps.scale", {E}, 0, float_bytes(e.up_scale));
  if (!e.down_scale.empty()) w.tensor("blk.0.ffn_down_exps.scale", {E}, 0, float_bytes(e.down_scale));
  // The same name overwrites the earlier file in the temp folder.
  const std::string path = temp_dir() + "/" + name;
  w.write(path);
  return path;
}

// A created (not prepared) runtime over an expert model.
struct ExpertRuntime {
  // model is declared before rt, so the model file is opened before the runtime is created on it.
  OwnedModel model;
  OwnedRuntime rt;
  explicit ExpertRuntime(const ExpertModelSpec& spec, const std::string& name = "experts.gguf")
      : model(write_expert_model(spec, name)) {
    RuntimeOptions o = zero_options();
    o.moe_device = 1;
    // On a failed open no runtime is created and rt stays empty, so callers should check
    // model.model before calling runtime().
    if (model.model != nullptr) {
      EXPECT_EQ(create_runtime(model.model, &o, rt), "");
    }
  }
  NativeRuntime& runtime() { return *rt; }
  // The expert model has one layer, so layer 0 is the only plan; at() throws if creation failed.
  const v2::LayerPlan& plan() { return rt->layers.at(0); }
};

inline double silu_ref(double g) {
  // The exponent is clamped to plus or minus 80 so std::exp cannot overflow; for g = -100 the
  // result is -100 / (1 + e^80), about zero.
  const double c = g < -80 ? -80 : (g > 80 ? 80 : g);
  return g / (1.0 + std::exp(-c));
}

// Decodes row r of n columns with the scalar decoder and sums its products with x in double.
inline double row_dot_ref(const uint8_t* matrix, v2::GgmlType t, int32_t n, uint64_t r, const float* x) {
  std::vector<float> row(static_cast<size_t>(n));
  v2::decode_row_scalar(matrix, t, n, r, row.data());
  double s = 0;
  for (int32_t c = 0; c < n; ++c) s += static_cast<double>(row[static_cast<size_t>(c)]) * x[c];
  return s;
}

// out[i] = sum over the routes of w x sd x (down row i . silu(sg g) x su u),
// the scale vectors given per expert (empty: 1).
inline std::vector<double> moe_token_reference(const v2::RoutedExpertTensors& x, const std::vector<int32_t>& ids,
                                               const std::vector<float>& weights, const float* input,
                                               const std::vector<float>& gate_scale = {},
                                               const std::vector<float>& up_scale = {},
                                               const std::vector<float>& down_scale = {}) {
  const int32_t H = x.hidden, F = x.width;
  std::vector<double> out(static_cast<size_t>(H), 0.0);
  // h is reused for every route and fully overwritten before the down pass reads it.
  std::vector<float> h(static_cast<size_t>(F));
  for (size_t j = 0; j < ids.size(); ++j) {
    // Each id indexes the scale vectors directly, so ids must be below the expert count whenever
    // scales are given.
    const uint32_t e = static_cast<uint32_t>(ids[j]);
    const double sg = gate_scale.empty() ? 1.0 : gate_scale[e];
    const double su = up_scale.empty() ? 1.0 : up_scale[e];
    const double sd = down_scale.empty() ? 1.0 : down_scale[e];
    for (int32_t r = 0; r < F; ++r) {
      const double g =
          row_dot_ref(x.slice(v2::kExpertGate, e), x.type[v2::kExpertGate], H, static_cast<uint64_t>(r), input);
      const double u =
          row_dot_ref(x.slice(v2::kExpertUp, e), x.type[v2::kExpertUp], H, static_cast<uint64_t>(r), input);
      // The intermediate value is rounded to float before the down pass, as h is a float vector.
      h[static_cast<size_t>(r)] = static_cast<float>(silu_ref(sg * g) * su * u);
    }
    for (int32_t i = 0; i < H; ++i) {
      // The down scale multiplies the routing weight, so a route with weight 0.5 and down scale 2
      // adds its down row at full size.
      out[static_cast<size_t>(i)] +=
          weights[j] * sd *
          row_dot_ref(x.slice(v2::kExpertDown, e), x.type[v2::kExpertDown], F, static_cast<uint64_t>(i), h.data());
    }
  }
  return out;
}

// Largest |a - b| over the largest |b| (1e-30 at least).
inline double relative_error(const float* a, const std::vector<double>& b) {
  // The 1e-30 floor keeps an all-zero reference from dividing by zero.
  double worst = 0, scale = 1e-30;
  for (size_t i = 0; i < b.size(); ++i) {
    worst = std::max(worst, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  // For a = {1.0, 2.1} and b = {1, 2}, the result is 0.1 / 2 = 0.05.
  return worst / scale;
}

}  // namespace tembrisol::test
