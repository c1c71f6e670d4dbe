/*
 * Implements the host arithmetic for Bailing weight rows. A per-type block table sizes each row, a
 * type switch picks a decoder or a portable dot, and bailing_row_kernel chooses between portable,
 * AVX2 and AVX-512 dots from the CPU feature word and the row width. That chosen BailingRowKernel
 * is then carried through several products: quarter-item matrix-vector products, batched products,
 * and block products that group input vectors by 8 or 4. Each product splits its work across the
 * pool once it reaches kBailingParallelWeights weights. Decoding a whole matrix and a
 * double-accumulated RMS norm complete the host path.
 */
#include "bailing/weight_rows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Shared by the size, decode and dot paths, so a type outside the accepted table throws with its
// numeric id instead of producing a size or a value.
[[noreturn]] void unsupported(GgmlType type) {
  throw std::runtime_error("bailing: unsupported weight type " + std::to_string(static_cast<int32_t>(type)));
}

// Bytes per block and values per block of the accepted types.
bool block_shape(GgmlType type, uint64_t& bytes, uint64_t& values) {
  // Returns false for any type not listed, which every caller turns into unsupported(). For
  // example, Q6_K is 210 bytes per 256 values, so a 4096-wide row is 16 blocks, or 3360 bytes.
  switch (type) {
    case GgmlType::F32: bytes = 4, values = 1; return true;
    case GgmlType::F16: case GgmlType::BF16: bytes = 2, values = 1; return true;
    case GgmlType::Q4_0: case GgmlType::IQ4_NL: bytes = 18, values = 32; return true;
    case GgmlType::Q4_1: bytes = 20, values = 32; return true;
    case GgmlType::Q5_0: bytes = 22, values = 32; return true;
    case GgmlType::Q5_1: bytes = 24, values = 32; return true;
    case GgmlType::Q8_0: bytes = 34, values = 32; return true;
    case GgmlType::MXFP4: bytes = 17, values = 32; return true;
    case GgmlType::NVFP4: bytes = 36, values = 64; return true;
    case GgmlType::Q2_0: bytes = 18, values = 64; return true;
    case GgmlType::Q2_K: bytes = 84, values = 256; return true;
    case GgmlType::Q3_K: case GgmlType::IQ3_S: bytes = 110, values = 256; return true;
    case GgmlType::Q4_K: bytes = 144, values = 256; return true;
    case GgmlType::Q5_K: bytes = 176, values = 256; return true;
    case GgmlType::Q6_K: bytes = 210, values = 256; return true;
    case GgmlType::IQ2_XXS: bytes = 66, values = 256; return true;
    case GgmlType::IQ2_XS: bytes = 74, values = 256; return true;
    case GgmlType::IQ3_XXS: bytes = 98, values = 256; return true;
    case GgmlType::IQ1_S: bytes = 50, values = 256; return true;
    case GgmlType::IQ2_S: bytes = 82, values = 256; return true;
    case GgmlType::IQ4_XS: bytes = 136, values = 256; return true;
    case GgmlType::IQ1_M: bytes = 56, values = 256; return true;
    default: return false;
  }
}

// Types whose portable dot decodes each value and sums in element order.
bool element_order_dot(GgmlType type) {
  // Only these types may take the decode-then-sum fallback at the end of bailing_row_dot. Any
  // other type without a dedicated dot there throws.
  switch (type) {
    case GgmlType::F32: case GgmlType::F16: case GgmlType::BF16: case GgmlType::Q4_0: case GgmlType::Q4_1:
    case GgmlType::Q5_0: case GgmlType::Q5_1: case GgmlType::MXFP4: case GgmlType::NVFP4: case GgmlType::Q2_0:
      return true;
    default: return false;
  }
}

// The types for which kind 2 is chosen. A type outside this set falls to the AVX2 set or the
// portable dot, even on an AVX-512 CPU.
bool in_avx512_set(GgmlType t) {
  switch (t) {
    case GgmlType::F16: case GgmlType::Q8_0: case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K:
    case GgmlType::Q5_K: case GgmlType::Q6_K: case GgmlType::IQ2_XS: case GgmlType::BF16: case GgmlType::NVFP4:
      return true;
    default: return false;
  }
}

// The types for which kind 1 is chosen. This set is wider than the AVX-512 one: IQ2_XXS, IQ3_XXS,
// IQ2_S and IQ4_XS get kind 1 even when both features are present.
bool in_avx2_set(GgmlType t) {
  switch (t) {
    case GgmlType::F16: case GgmlType::Q8_0: case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K:
    case GgmlType::Q5_K: case GgmlType::Q6_K: case GgmlType::IQ2_XXS: case GgmlType::IQ2_XS:
    case GgmlType::IQ3_XXS: case GgmlType::IQ2_S: case GgmlType::IQ4_XS: case GgmlType::BF16: case GgmlType::NVFP4:
      return true;
    default: return false;
  }
}

// The only types for which bailing_block_groups forms groups of 4 or 8. bailing_kernel_rows_dot
// also takes its several-rows-a-pass path for them, except F16 and BF16.
bool multi_vector_type(GgmlType t) {
  switch (t) {
    case GgmlType::F16: case GgmlType::Q8_0: case GgmlType::Q4_K: case GgmlType::Q5_K: case GgmlType::Q6_K:
    case GgmlType::BF16:
      return true;
    default: return false;
  }
}

// One buffer per thread, which grows and never shrinks, so repeated fallback dots on pool threads
// do not allocate per row. It may be longer than width; only the first width values are used.
std::vector<float>& decode_scratch(uint64_t width) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < width) scratch.resize(width);
  return scratch;
}

}  // namespace

// Values per block and bytes per block both come from the table, giving the number of whole blocks
// times the bytes of one block.
uint64_t bailing_row_bytes(GgmlType type, uint64_t width) {
  uint64_t bytes = 0, values = 0;
  if (!block_shape(type, bytes, values)) unsupported(type);
  return bytes * (width / values);
}

void bailing_dequantize_row(const uint8_t* row, GgmlType type, uint64_t width, float* out) {
  float (*reader)(const void*, uint64_t) noexcept = nullptr;
  // Q4_1, Q5_0 and Q5_1 are read one value at a time through their per-value readers. Every other
  // type is checked against the block table first, so an unaccepted type throws before
  // decode_row_scalar is reached.
  switch (type) {
    case GgmlType::Q4_1: reader = qwen_q4_1_value; break;
    case GgmlType::Q5_0: reader = qwen_q5_0_value; break;
    case GgmlType::Q5_1: reader = qwen_q5_1_value; break;
    default: {
      uint64_t bytes = 0, values = 0;
      if (!block_shape(type, bytes, values)) unsupported(type);
      decode_row_scalar(row, type, static_cast<int32_t>(width), 0, out);
      return;
    }
  }
  for (uint64_t i = 0; i < width; ++i) out[i] = reader(row, i);
}

float bailing_row_dot(const uint8_t* row, GgmlType type, const float* x, uint64_t width) {
  const auto n = static_cast<int32_t>(width);
  // Q8_0 and Q4_K to Q6_K use double-accumulating dots, and the other K and IQ types use their
  // scalar dots. Everything else falls through to the decode-and-sum path below.
  switch (type) {
    case GgmlType::Q8_0: return q80_row_dot_double(row, x, width);
    case GgmlType::Q4_K: return q4k_row_dot_double(row, x, width);
    case GgmlType::Q5_K: return q5k_row_dot_double(row, x, width);
    case GgmlType::Q6_K: return q6k_row_dot_double(row, x, width);
    case GgmlType::Q2_K: return q2k_row_dot_scalar(row, x, n, 0);
    case GgmlType::Q3_K: return q3k_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ4_NL: return iq4nl_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ2_XXS: return iq2xxs_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ2_XS: return iq2xs_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ3_XXS: return iq3xxs_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ1_S: return iq1s_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ3_S: return iq3s_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ2_S: return iq2s_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ4_XS: return iq4xs_row_dot_scalar(row, x, n, 0);
    case GgmlType::IQ1_M: return iq1m_row_dot_scalar(row, x, n, 0);
    default: break;
  }
  // A type with neither a dedicated dot nor element-order decoding throws here, before the scratch
  // buffer is touched.
  if (!element_order_dot(type)) unsupported(type);
  std::vector<float>& values = decode_scratch(width);
  bailing_dequantize_row(row, type, width, values.data());
  // Float sum in index order over the decoded values, matching the element order these types
  // promise.
  float sum = 0.0f;
  for (uint64_t i = 0; i < width; ++i) sum += values[i] * x[i];
  return sum;
}

BailingRowKernel bailing_row_kernel(GgmlType type, uint64_t width) {
  // Same choice, made with the running CPU's feature word.
  return bailing_row_kernel(type, width, tembrisol_cpu_features());
}

BailingRowKernel bailing_row_kernel(GgmlType type, uint64_t width, uint32_t features) {
  BailingRowKernel k;
  k.type = type;
  k.row_bytes = bailing_row_bytes(type, width);
  // F32 always stays kind 0. Its dots go through bailing_row_dot or, in bailing_kernel_rows_dot,
  // through f32_ordered_dots.
  if (type == GgmlType::F32) return k;
  // SIMD needs whole super-blocks: F16 and BF16 accept any width, NVFP4 a multiple of 64, and
  // every other type a multiple of 256. For example, Q4_K at width 4000 stays portable because
  // 4000 % 256 = 160.
  bool qualifies;
  if (type == GgmlType::F16 || type == GgmlType::BF16) {
    qualifies = true;
  } else if (type == GgmlType::NVFP4) {
    qualifies = width % 64 == 0;
  } else {
    qualifies = width % 256 == 0;
  }
  if (!qualifies) return k;
  // AVX-512 is preferred when both the feature and the type allow it, then AVX2. Otherwise kind
  // stays 0 and row_bytes alone serves the portable dot.
  if ((features & kCpuAvx512) && in_avx512_set(type)) {
    k.kind = 2;
  } else if ((features & kCpuAvx2) && in_avx2_set(type)) {
    k.kind = 1;
  }
  return k;
}

float bailing_kernel_row_dot(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                             uint64_t r) {
  const int n = static_cast<int>(width);
  // The SIMD kernels take the matrix base and the row index and locate the row themselves. Only
  // the portable path needs the byte offset r * row_bytes computed here.
  if (kernel.kind == 2) return row_dot_avx512(data, kernel.type, x, n, r);
  if (kernel.kind == 1) return row_dot_avx2(data, kernel.type, x, n, r);
  return bailing_row_dot(data + r * kernel.row_bytes, kernel.type, x, width);
}

void bailing_kernel_rows_dot(const BailingRowKernel& kernel, const uint8_t* const* rows, const float* x,
                             uint64_t width, int count, float* out) {
  const int n = static_cast<int>(width);
  if (kernel.type == GgmlType::F32) {
    // The element-order sums of bailing_row_dot, the rows' chains side by side.
    const float* rows_f32[4];
    // Each output is zeroed before f32_ordered_dots runs the rows' sums side by side.
    for (int i = 0; i < count; ++i) {
      rows_f32[i] = reinterpret_cast<const float*>(rows[i]);
      out[i] = 0.0f;
    }
    return f32_ordered_dots(rows_f32, count, x, static_cast<int64_t>(width), out);
  }
  // F16 and BF16 count as multi-vector types for block products, but here they go one row at a
  // time.
  if (multi_vector_type(kernel.type) && kernel.type != GgmlType::F16 && kernel.type != GgmlType::BF16) {
    // The same kernels as one row at a time, several rows a pass.
    if (kernel.kind == 2) return rows_at_dot_avx512(rows, kernel.type, x, n, count, out);
    if (kernel.kind == 1) return rows_at_dot_avx2(rows, kernel.type, x, n, count, out);
  }
  // Every remaining case, including a kind 0 kernel, dots each row alone. The index passed is 0
  // because each address already points at its own row.
  for (int i = 0; i < count; ++i) {
    if (kernel.kind == 2) {
      out[i] = row_dot_avx512(rows[i], kernel.type, x, n, 0);
    } else if (kernel.kind == 1) {
      out[i] = row_dot_avx2(rows[i], kernel.type, x, n, 0);
    } else {
      out[i] = bailing_row_dot(rows[i], kernel.type, x, width);
    }
  }
}

// Ceiling of rows / 4, so each item covers at most four rows; for example, 10 rows give 3 items.
uint64_t bailing_quarter_items(uint64_t rows) { return (rows + 3) / 4; }

void bailing_quarter_dot(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                         uint64_t rows, uint64_t item, float* out) {
  const uint64_t q = bailing_quarter_items(rows);
  const uint8_t* at[4] = {};
  uint64_t index[4] = {};
  int count = 0;
  // Item g takes rows g, g+q, g+2q and g+3q that are below rows. With rows = 10 and q = 3, item 0
  // takes 0, 3, 6, 9 and item 2 takes 2, 5, 8. Because 4q is at least rows, each row falls in
  // exactly one item, so items can run in parallel without overlapping writes.
  for (uint64_t r = item; r < rows && count < 4; r += q) {
    index[count] = r;
    at[count++] = data + r * kernel.row_bytes;
  }
  float results[4];
  bailing_kernel_rows_dot(kernel, at, x, width, count, results);
  // Results are scattered back through the saved row indices, because out is indexed by matrix
  // row, not by position within the item.
  for (int j = 0; j < count; ++j) out[index[j]] = results[j];
}

BailingProduct bailing_product(const BailingWeightView& view, const float* x, uint64_t width, uint64_t rows,
                               float* out) {
  // Resolves the kernel once, so a batch does not repeat the choice per row.
  return BailingProduct{view.data, bailing_row_kernel(view.type, width), x, width, rows, out};
}

void bailing_products_host(const BailingProduct* products, size_t count) {
  // First item of each product over the batch. A token's MoE stage passes
  // two products per chosen expert plus the shared expert's: 64 keeps the
  // common top-k in one team.
  constexpr size_t kMost = 64;
  uint64_t firsts[kMost];
  // Batches above 64 are cut into chunks of at most 64, each forked on its own, so firsts never
  // needs more than kMost entries.
  if (count > kMost) {
    for (size_t i = 0; i < count; i += kMost) bailing_products_host(products + i, std::min(kMost, count - i));
    return;
  }
  // firsts[i] is the global index of product i's first quarter item. work sums rows times width
  // over the whole batch and decides between running serially and using the pool.
  uint64_t items = 0, work = 0;
  for (size_t i = 0; i < count; ++i) {
    firsts[i] = items;
    items += bailing_quarter_items(products[i].rows);
    work += products[i].rows * products[i].width;
  }
  // Maps a global item back to its product by scanning firsts downward from the last product. With
  // firsts = {0, 3, 5}, g = 4 stops at k = 1 and runs local item 1 of that product.
  auto item = [&](uint64_t g) {
    size_t k = count - 1;
    while (firsts[k] > g) --k;
    const BailingProduct& p = products[k];
    bailing_quarter_dot(p.kernel, p.data, p.x, p.width, p.rows, g - firsts[k], p.out);
  };
  // The threshold tests the whole batch's weights rather than each product's, so many small
  // products still share one fork.
  if (work < kBailingParallelWeights) {
    for (uint64_t g = 0; g < items; ++g) item(g);
    return;
  }
  bailing_parallel(static_cast<int64_t>(items), [&](int64_t g) { item(static_cast<uint64_t>(g)); });
}

void bailing_matvec_host(const BailingWeightView& view, const float* x, uint64_t width, uint64_t rows, float* out) {
  // Chooses the kernel on every call; callers that already hold a kernel use bailing_matvec_kernel
  // instead.
  bailing_matvec_kernel(bailing_row_kernel(view.type, width), view.data, x, width, rows, out);
}

void bailing_matvec_kernel(const BailingRowKernel& kernel, const uint8_t* data, const float* x, uint64_t width,
                           uint64_t rows, float* out) {
  const uint64_t items = bailing_quarter_items(rows);
  // Matrices under 65536 weights stay on the calling thread; for example, 128 rows of width 256 is
  // 32768 weights.
  if (width * rows < kBailingParallelWeights) {
    for (uint64_t g = 0; g < items; ++g) bailing_quarter_dot(kernel, data, x, width, rows, g, out);
    return;
  }
  bailing_parallel(static_cast<int64_t>(items), [&](int64_t g) {
    bailing_quarter_dot(kernel, data, x, width, rows, static_cast<uint64_t>(g), out);
  });
}

std::vector<int> bailing_block_groups(const BailingRowKernel& kernel, uint64_t count) {
  std::vector<int> groups;
  uint64_t j = 0;
  // Groups are formed greedily from the front: eights only for an AVX-512 kernel, then fours, then
  // ones for what remains. AVX-512 Q6_K with count 13 gives 8, 4, 1, while AVX2 gives 4, 4, 4, 1.
  // A kind 0 kernel or a type outside multi_vector_type gets all ones.
  if (kernel.kind != 0 && multi_vector_type(kernel.type)) {
    if (kernel.kind == 2 && count >= 8) {
      for (; j + 8 <= count; j += 8) groups.push_back(8);
    }
    for (; j + 4 <= count; j += 4) groups.push_back(4);
  }
  for (; j < count; ++j) groups.push_back(1);
  return groups;
}

void bailing_matmul_rows_host(const BailingWeightView& view, const float* x, uint64_t count, uint64_t width,
                              uint64_t rows, float* out) {
  // A single input vector takes the quarter-item matrix-vector path instead of block groups.
  if (count == 1) return bailing_matvec_host(view, x, width, rows, out);
  bailing_matmul_rows_kernel(bailing_row_kernel(view.type, width), view.data, x, count, width, rows, out);
}

void bailing_matmul_rows_kernel(const BailingRowKernel& kernel, const uint8_t* data, const float* x,
                                uint64_t count, uint64_t width, uint64_t rows, float* out) {
  // The groups are fixed once per product, and every weight row walks the same sequence of them.
  const std::vector<int> groups = bailing_block_groups(kernel, count);
  const int n = static_cast<int>(width);
  // One task per weight row: all count input vectors are dotted with row r, writing column r of
  // the vector-major output at out[j * rows + r].
  auto one_row = [&](uint64_t r) {
    uint64_t j = 0;
    for (int g : groups) {
      if (g == 1) {
        out[j * rows + r] = bailing_kernel_row_dot(kernel, data, x + j * width, width, r);
      } else {
        const float* vectors[8];
        float results[8];
        for (int i = 0; i < g; ++i) vectors[i] = x + (j + i) * width;
        // A group of 8 only arises for kind 2, so the eight-vector kernel is always AVX-512. A
        // group of 4 uses the kernel's own instruction set.
        if (g == 8) {
          row_dot_x8_avx512(data, kernel.type, vectors, n, r, results);
        } else if (kernel.kind == 2) {
          row_dot_x4_avx512(data, kernel.type, vectors, n, r, results);
        } else {
          row_dot_x4_avx2(data, kernel.type, vectors, n, r, results);
        }
        for (int i = 0; i < g; ++i) out[(j + i) * rows + r] = results[i];
      }
      j += static_cast<uint64_t>(g);
    }
  };
  // Inside another product's team this runs on the calling thread (the pool
  // takes no nested jobs).
  if (width * rows < kBailingParallelWeights) {
    for (uint64_t r = 0; r < rows; ++r) one_row(r);
    return;
  }
  // Work is split by weight row, so each thread writes its own columns of out.
  bailing_parallel(static_cast<int64_t>(rows), [&](int64_t r) { one_row(static_cast<uint64_t>(r)); });
}

void bailing_dequantize_rows(const BailingWeightView& view, uint64_t width, uint64_t count, float* out) {
  const uint64_t row_bytes = bailing_row_bytes(view.type, width);
  // Rows sit row_bytes apart in the source and are decoded into consecutive strides of width
  // floats.
  for (uint64_t i = 0; i < count; ++i) bailing_dequantize_row(view.data + i * row_bytes, view.type, width, out + i * width);
}

void bailing_rms_norm_host(const float* x, const float* gain, uint64_t n, float epsilon, float* out) {
  // Returning on n = 0 keeps the mean from dividing by zero.
  if (n == 0) return;
  double sum = 0.0;
  // Squares are summed in double, and the mean is converted back to float before epsilon is added.
  // For x = {3, 4}, the mean is 12.5 and the scale is 1/sqrt(12.5 + epsilon).
  for (uint64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  const float inverse = 1.0f / std::sqrt(mean + epsilon);
  // Each element is read before its own index is written, which is why out may be x.
  for (uint64_t i = 0; i < n; ++i) out[i] = gain != nullptr ? inverse * x[i] * gain[i] : inverse * x[i];
}

}  // namespace tembrisol::v2
