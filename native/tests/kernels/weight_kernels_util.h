// Random weight matrices in the GGML block layouts, their host decode, Q8
// activations and launches of emulated corpus entries, for the weight-kernel
// tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "quant/block_formats.h"
#include "quant/ggml_types.h"
#include "quant/row_kernels.h"
#include "quant/small_floats.h"

namespace weight_test {

namespace tv = tembrisol::v2;
using tv::GgmlType;

// Bytes on a 64-byte boundary, as device allocations are.
struct Bytes {
  std::unique_ptr<std::uint8_t[], void (*)(void*)> data{nullptr, &std::free};
  std::size_t size = 0;
  explicit Bytes(std::size_t n) : size(n) {
    data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64 + 64)));
    std::memset(data.get(), 0, (n + 63) / 64 * 64 + 64);
  }
  std::uint8_t* get() const { return data.get(); }
};

struct TypeLayout {
  GgmlType type;
  int values;  // per block
  int bytes;   // per block
  std::vector<int> half_fields;  // byte offsets of f16 scales inside a block
};

inline TypeLayout layout_of(GgmlType t) {
  switch (t) {
    case GgmlType::F32: return {t, 1, 4, {}};
    case GgmlType::BF16: return {t, 1, 2, {}};
    case GgmlType::Q4_0: return {t, 32, 18, {0}};
    case GgmlType::Q8_0: return {t, 32, 34, {0}};
    case GgmlType::Q2_0: return {t, 64, 18, {0}};
    case GgmlType::Q2_K: return {t, 256, 84, {80, 82}};
    case GgmlType::Q3_K: return {t, 256, 110, {108}};
    case GgmlType::Q4_K: return {t, 256, 144, {0, 2}};
    case GgmlType::Q5_K: return {t, 256, 176, {0, 2}};
    case GgmlType::Q6_K: return {t, 256, 210, {208}};
    case GgmlType::IQ2_XXS: return {t, 256, 66, {0}};
    case GgmlType::IQ2_XS: return {t, 256, 74, {0}};
    case GgmlType::IQ2_S: return {t, 256, 82, {0}};
    case GgmlType::IQ3_XXS: return {t, 256, 98, {0}};
    case GgmlType::IQ3_S: return {t, 256, 110, {0}};
    case GgmlType::IQ1_S: return {t, 256, 50, {0}};
    case GgmlType::IQ4_NL: return {t, 32, 18, {0}};
    case GgmlType::IQ4_XS: return {t, 256, 136, {0}};
    case GgmlType::IQ1_M: return {t, 256, 56, {}};  // its scale is spread over four words
    default: ADD_FAILURE() << "no layout"; return {t, 1, 1, {}};
  }
}

// IQ1_M keeps its f16 super-block scale in the top nibbles of its four scale
// words (bytes 48..55), word 0 holding the lowest nibble.
inline void set_iq1m_scale(std::uint8_t* block, std::uint16_t bits) {
  for (int w = 0; w < 4; ++w) {
    std::uint16_t word;
    std::memcpy(&word, block + 48 + 2 * w, 2);
    word = static_cast<std::uint16_t>((word & 0x0fff) | (((bits >> (4 * w)) & 15) << 12));
    std::memcpy(block + 48 + 2 * w, &word, 2);
  }
}

// A matrix of `elements` values: random code bytes, f16 scales drawn from
// [2^-9, 2^-6] so dots stay of order one; floats for F32 and BF16.
inline Bytes random_matrix(GgmlType t, std::int64_t elements, unsigned seed) {
  const TypeLayout l = layout_of(t);
  const std::int64_t blocks = (elements + l.values - 1) / l.values;
  Bytes m(static_cast<std::size_t>(blocks * l.bytes));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(1.0f / 512.0f, 1.0f / 64.0f);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  if (t == GgmlType::F32) {
    for (std::int64_t i = 0; i < elements; ++i) {
      const float v = normal(rng);
      std::memcpy(m.get() + 4 * i, &v, 4);
    }
    return m;
  }
  if (t == GgmlType::BF16) {
    for (std::int64_t i = 0; i < elements; ++i) {
      const std::uint16_t b = tv::f32_to_bf16_bits(normal(rng));
      std::memcpy(m.get() + 2 * i, &b, 2);
    }
    return m;
  }
  for (std::size_t i = 0; i < m.size; ++i) m.get()[i] = static_cast<std::uint8_t>(byte(rng));
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (int field : l.half_fields) {
      const std::uint16_t h = tv::f32_to_half_bits(scale(rng));
      std::memcpy(m.get() + b * l.bytes + field, &h, 2);
    }
    if (t == GgmlType::IQ1_M) set_iq1m_scale(m.get() + b * l.bytes, tv::f32_to_half_bits(scale(rng)));
  }
  return m;
}

// Host decode of the whole matrix as one stream of elements.
inline std::vector<float> host_decode(GgmlType t, const Bytes& m, std::int64_t elements) {
  std::vector<float> out(static_cast<std::size_t>(elements));
  if (t == GgmlType::Q4_0) {
    tv::decode_row_scalar(m.get(), t, static_cast<std::int32_t>(elements), 0, out.data());
    return out;
  }
  if (t == GgmlType::IQ1_S) {  // not among the host's tensor-value types
    for (std::int64_t i = 0; i < elements; ++i) out[i] = tv::qwen_iq1s_value(m.get(), static_cast<std::uint64_t>(i));
    return out;
  }
  for (std::int64_t i = 0; i < elements; ++i) out[i] = tv::qwen_tensor_value(m.get(), t, static_cast<std::uint64_t>(i));
  return out;
}

inline std::vector<float> random_vector(std::size_t n, unsigned seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Q8 activations of `rows` rows of n values: codes row after row, scales of
// row r at r * scale_stride. Quantized by the corpus kernel the runtimes use.
struct Q8Rows {
  Bytes codes;
  std::vector<std::uint16_t> scales;
  int n = 0, rows = 0, scale_stride = 0;
  Q8Rows(const std::vector<float>& x, int n_, int rows_)
      : codes(static_cast<std::size_t>(n_) * rows_), n(n_), rows(rows_), scale_stride(2 * n_ / 32) {
    scales.assign(static_cast<std::size_t>(scale_stride) * rows, 0);
    for (int r = 0; r < rows; ++r) {
      const float* in = x.data() + static_cast<std::size_t>(r) * n;
      signed char* out = reinterpret_cast<signed char*>(codes.get()) + static_cast<std::size_t>(r) * n;
      std::uint16_t* sc = scales.data() + static_cast<std::size_t>(r) * scale_stride;
      int elements = n;
      void* args[] = {&in, &out, &sc, &elements};
      EXPECT_EQ(tv::launch_cpu_kernel("quantize_q8_blocks", n / 32, 1, 32, 0, nullptr, args), 0);
    }
  }
  const signed char* row_codes(int r) const {
    return reinterpret_cast<const signed char*>(codes.get()) + static_cast<std::size_t>(r) * n;
  }
  const std::uint16_t* row_scales(int r) const { return scales.data() + static_cast<std::size_t>(r) * scale_stride; }
  // The activation value the kernels see.
  double value(int r, int i) const {
    return static_cast<double>(row_codes(r)[i]) * tv::qwen_half_value(row_scales(r)[i / 32]);
  }
};

// Launches the corpus kernel itself (never a native override of the name).
inline int launch_corpus(const char* name, unsigned gx, unsigned gy, unsigned threads, void** args,
                         unsigned shared_bytes = 0) {
  tv::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  if (!tv::find_emulated_kernel(name, &entry, &fibers)) {
    ADD_FAILURE() << "no emulated kernel " << name;
    return -2;
  }
  return tv::launch_emulated_entry(entry, fibers != 0, gx, gy, threads, shared_bytes, args);
}

// Reference dot of matrix row `row` (element addressing) with x, in double;
// also the sum of |terms|, the scale of the float rounding the kernels may show.
struct RefDot {
  double value = 0.0;
  double magnitude = 0.0;
};
inline RefDot reference_dot(const std::vector<float>& w, std::int64_t row, int n, const double* x) {
  RefDot d;
  for (int i = 0; i < n; ++i) {
    const double term = static_cast<double>(w[static_cast<std::size_t>(row * n + i)]) * x[i];
    d.value += term;
    d.magnitude += std::fabs(term);
  }
  return d;
}

}  // namespace weight_test

namespace weight_test {

// Device address table of a set of matrices, as the expert kernels take it.
inline std::vector<unsigned long long> address_table(const std::vector<const Bytes*>& matrices) {
  std::vector<unsigned long long> table;
  for (const Bytes* m : matrices) table.push_back(reinterpret_cast<unsigned long long>(m->get()));
  return table;
}

// An NVFP4 matrix of `elements` values (a multiple of 64): random codes, scale
// bytes of either sign from the subnormals up to 2^-3, so dots stay of order one.
inline Bytes random_nvfp4_matrix(std::int64_t elements, unsigned seed) {
  const std::int64_t blocks = elements / 64;
  Bytes m(static_cast<std::size_t>(blocks * 36));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> scale(0, 0x27);
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = m.get() + 36 * b;
    for (int s = 0; s < 4; ++s) block[s] = static_cast<std::uint8_t>(scale(rng) | (byte(rng) < 32 ? 0x80 : 0));
    for (int k = 4; k < 36; ++k) block[k] = static_cast<std::uint8_t>(byte(rng));
  }
  return m;
}

// SiLU as the expert kernels define it: the clamp applies inside the exponent only.
inline double expert_silu_reference(double x) { return x / (1.0 + std::exp(-std::min(80.0, std::max(-80.0, x)))); }

// A kernel's SwiGLU of a gate and an up row against the reference dots, with
// the float rounding of both sums (`tolerance` of their sums of |terms|)
// carried through the SiLU and the product.
inline void expect_expert_swiglu(float got, const RefDot& gate, const RefDot& up, double tolerance,
                                 const std::string& what) {
  const double want = expert_silu_reference(gate.value) * up.value;
  const double slack =
      tolerance * (1.2 * gate.magnitude * std::fabs(up.value) + (std::fabs(gate.value) + 0.3) * up.magnitude) + 1e-6;
  EXPECT_NEAR(got, want, slack) << what;
}

}  // namespace weight_test
