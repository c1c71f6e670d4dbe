// The diffusion transformer's element and row kernels as emulated corpus
// entries against straight loops in double: bf16 rounding and slot order,
// the elementwise forms (with grids smaller than the data, so the
// grid-stride loops matter), the modulation vector, layer and head norms,
// both ropes, the row softmax and the transpose.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "diff_test_util.h"

namespace {

using corpus_test::normal_values;
using diff_test::expect_tail;
using diff_test::kSentinel;
using diff_test::launch;
using diff_test::with_tail;

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Each row pairs a kernel name with whether its emulated entry should report a nonzero fiber
// count; the listed kernels are the ones marked as synchronising.
TEST(DiffElementKernels, EveryKernelHasAnEntryAndFibersWhereItSynchronises) {
  const struct {
    const char* name;
    bool fibers;
  } rows[] = {
      {"diff_add_bias_rows", false},       {"diff_scale_columns", false},
      {"diff_gated_add_rows", false},      {"diff_silu_mul", false},
      {"diff_silu_rows", false},           {"diff_modulation_prepare", false},
      {"diff_fill_rows", false},           {"diff_layer_norm_rows", true},
      {"diff_head_rms_norm", true},        {"diff_rope_axes_rows", false},
      {"diff_rope_half_rows", false},      {"diff_softmax_rows", true},
      {"diff_transpose", true},            {"diff_pack_rows_bf16", false},
      {"diff_attention_rows", true},       {"diff_pack_attention_bf16", false},
      {"diff_flash_attention_bf16", true}, {"diff_conv2d", true},
      {"diff_conv2d_bf16", true},          {"diff_q8_bf16_gemm", true},
      {"diff_group_norm_stats", true},     {"diff_group_norm_finalize", false},
      {"diff_group_norm_apply", true},     {"qi_channel_rms_stats", false},
      {"qi_channel_rms_apply", true},      {"diff_to_hwc_bf16", true},
      {"diff_upsample_nearest_2x", false}, {"diff_upsample_nearest_2x_hwc_bf16", false},
      {"qi_dup_up_add", false},
  };
  for (const auto& row : rows) {
    tembrisol::v2::KernelEntryFn entry = nullptr;
    // The starting value is nonzero, so a row that expects no fibers passes only if the lookup
    // writes zero here.
    std::uint64_t fibers = 7;
    ASSERT_TRUE(tembrisol::v2::find_emulated_kernel(row.name, &entry, &fibers)) << row.name;
    // Only zero versus nonzero is compared, so the exact fiber count each entry reports is free to
    // change.
    EXPECT_EQ(fibers != 0, row.fibers) << row.name;
  }
}

TEST(DiffElementKernels, Bf16RoundsToNearestEvenInSlotOrder) {
  // Row 0: columns 0..15 hold 0..15, so the words come out in slot order.
  // Row 1: rounding cases in columns 0..7 and their expected words.
  const int width = 16;
  // Row 1 starts as zeros; only its first 8 columns receive rounding cases, and the rest are
  // checked only through the tail.
  std::vector<float> input(2 * width, 0.0f);
  for (int c = 0; c < 16; ++c) input[c] = static_cast<float>(c);
  const struct {
    float value;
    std::uint16_t word;
  } cases[] = {
      {1.0f + std::ldexp(1.0f, -8), 0x3F80},      // halfway, lower neighbour even
      {1.0f + 3 * std::ldexp(1.0f, -8), 0x3F82},  // halfway, upper neighbour even: 1 + 2^-6
      {1.0f + 5 * std::ldexp(1.0f, -9), 0x3F81},  // above halfway rounds up
      {-(1.0f + std::ldexp(1.0f, -8)), 0xBF80},
      {INFINITY, 0x7F80},
      {-INFINITY, 0xFF80},
      {corpus_test::float_of(0x7FC12345u), 0x7FC1},  // a NaN keeps its top half
      {corpus_test::float_of(0x7F7FFFFFu), 0x7F80},  // the largest float rounds to infinity
  };
  for (int c = 0; c < 8; ++c) input[width + c] = cases[c].value;
  // The 8 words past the 2 x 16 packed words keep the sentinel, so any write beyond the packed
  // data shows up in the last loop.
  std::vector<std::uint16_t> output(2 * width + 8, diff_test::kWordSentinel);
  // One block packs both rows; the element count is passed as long long, the type the entry reads
  // for that argument.
  ASSERT_EQ(launch("diff_pack_rows_bf16", 1, 1, 256, (const float*)input.data(), output.data(), width,
                   (long long)(2 * width)),
            0);
  // Slot s holds column order[s]. For example, slot 2 holds column 8 and slot 4 holds column 2, so
  // each four-word group takes two adjacent columns from the first half and then the matching two
  // from the second half.
  const int order[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (int slot = 0; slot < 16; ++slot) {
    EXPECT_EQ(diff_test::bf16_value(output[slot]), static_cast<float>(order[slot])) << "slot " << slot;
  }
  for (int c = 0; c < 8; ++c) {
    // hwc_index gives the word position of row 1, column c, so the rounding cases are found
    // through the same slot order the first loop checks.
    EXPECT_EQ(output[diff_test::hwc_index(1, width, c)], cases[c].word) << "case " << c;
  }
  for (std::size_t i = 2 * width; i < output.size(); ++i) EXPECT_EQ(output[i], diff_test::kWordSentinel);
}

// Grid 2 x 256 gives 512 threads over 2,100 elements, so each thread handles up to five elements
// through the grid-stride loop.
TEST(DiffElementKernels, ElementwiseFormsOverTwoBlocks) {
  // 3 x 700 elements over two blocks of 256: each thread walks several.
  const int width = 700;
  const long long n = 3 * width;
  const std::vector<float> a = normal_values(n, 1), b = normal_values(n, 2);
  const std::vector<float> column = normal_values(width, 3);
  const unsigned grid = 2;

  // The tail from with_tail lets expect_tail confirm that no write lands at or past element n.
  std::vector<float> out = with_tail(std::vector<float>(n, 0.0f));
  ASSERT_EQ(launch("diff_add_bias_rows", grid, 1, 256, a.data(), column.data(), out.data(), width, n), 0);
  std::vector<float> in_place = with_tail(a);
  // The same buffer is both input and output; the const cast makes the argument types match the
  // out-of-place call, so both runs use the same signature.
  ASSERT_EQ(launch("diff_add_bias_rows", grid, 1, 256, (const float*)in_place.data(), column.data(), in_place.data(),
                   width, n),
            0);
  for (long long i = 0; i < n; ++i) {
    // Exact equality holds because each element is one float add, and the reference does that add
    // in float too.
    ASSERT_EQ(out[i], a[i] + column[i % width]) << i;
    ASSERT_EQ(in_place[i], out[i]) << i;
  }
  expect_tail(out, n, "add bias");
  expect_tail(in_place, n, "add bias in place");

  std::vector<float> scaled = with_tail(a);
  ASSERT_EQ(launch("diff_scale_columns", grid, 1, 256, scaled.data(), column.data(), width, n), 0);
  // Each column has its own scale, so element i is multiplied by column[i % width]; for example,
  // element 703 uses column[3].
  for (long long i = 0; i < n; ++i) ASSERT_EQ(scaled[i], a[i] * column[i % width]) << i;
  expect_tail(scaled, n, "scale columns");

  // A null gate is a plain residual add; a gate multiplies column by column.
  for (const bool gated : {false, true}) {
    std::vector<float> x = with_tail(a);
    ASSERT_EQ(launch("diff_gated_add_rows", grid, 1, 256, x.data(), b.data(),
                     gated ? column.data() : static_cast<const float*>(nullptr), width, n),
              0);
    // With a null gate the factor is 1, which leaves a plain residual add of b.
    for (long long i = 0; i < n; ++i) ASSERT_EQ(x[i], a[i] + (gated ? column[i % width] : 1.0f) * b[i]) << i;
    expect_tail(x, n, "gated add");
  }

  std::vector<float> product = with_tail(std::vector<float>(n, 0.0f));
  ASSERT_EQ(launch("diff_silu_mul", grid, 1, 256, a.data(), b.data(), product.data(), n), 0);
  std::vector<float> activated = with_tail(a);
  // A single block of 256 threads covers all 2,100 elements, about nine per thread, so the stride
  // loop is exercised harder than in the two-block runs.
  ASSERT_EQ(launch("diff_silu_rows", 1u, 1, 256, activated.data(), n), 0);
  for (long long i = 0; i < n; ++i) {
    ASSERT_NEAR(product[i], silu(a[i]) * b[i], 1e-6 * (1 + std::fabs(silu(a[i]) * b[i]))) << i;
    ASSERT_NEAR(activated[i], silu(a[i]), 1e-6 * (1 + std::fabs(a[i]))) << i;
  }
  expect_tail(product, n, "silu mul");
  expect_tail(activated, n, "silu rows");

  // The pad token over rows 1 .. 2 of four; rows 0 and 3 stay.
  std::vector<float> rows = with_tail(std::vector<float>(4 * width, 7.0f));
  // First row 1 and count 2 overwrite rows 1 and 2 with the column vector. The 7.0 in rows 0 and 3
  // shows that nothing outside that range is written.
  ASSERT_EQ(launch("diff_fill_rows", grid, 1, 256, rows.data(), column.data(), 1, 2, width), 0);
  for (int i = 0; i < 4 * width; ++i) {
    const int r = i / width;
    ASSERT_EQ(rows[i], r == 1 || r == 2 ? column[i % width] : 7.0f) << i;
  }
  expect_tail(rows, 4 * width, "fill rows");
}

TEST(DiffElementKernels, ModulationTouchesExactlyFourWidths) {
  const int width = 300;  // 1,200 values: the last block is partial
  const std::vector<float> m = normal_values(4 * width, 4, 2.0f);
  std::vector<float> v = with_tail(m, 400);
  // For 1,200 values the grid is (1,200 + 255) / 256 = 5 blocks, so the last block has 1,200 -
  // 1,024 = 176 live threads. The tail adds 400 more floats that must stay unchanged.
  ASSERT_EQ(launch("diff_modulation_prepare", (4 * width + 255) / 256, 1, 256, v.data(), width), 0);
  for (int i = 0; i < 4 * width; ++i) {
    // Of the four width-long slices, slices 1 and 3 become tanh gates, while slices 0 and 2 become
    // 1 + m.
    const bool gate = (i / width) % 2 == 1;
    ASSERT_FLOAT_EQ(v[i], gate ? std::tanh(m[i]) : 1.0f + m[i]) << i;
  }
  expect_tail(v, 4 * width, "modulation");
}

TEST(DiffElementKernels, LayerNormIsCentredTwoPass) {
  // A mean of 1,000 with unit spread: E[x^2] - mean^2 in float would miss
  // the variance by about half of it; the centred form keeps it.
  const int width = 1000, rows = 3;
  std::vector<float> input = normal_values(rows * width, 5);
  for (float& x : input) x += 1000.0f;
  std::vector<float> output = with_tail(std::vector<float>(rows * width, 0.0f));
  // The grid has one block per row; the final argument is the epsilon added to the variance.
  ASSERT_EQ(launch("diff_layer_norm_rows", rows, 1, 256, (const float*)input.data(), output.data(), width, rows,
                   1e-6f),
            0);
  for (int r = 0; r < rows; ++r) {
    double mean = 0, square = 0;
    for (int i = 0; i < width; ++i) mean += input[r * width + i];
    mean /= width;
    // The reference squares deviations from the double mean, which is the centred form the comment
    // above requires.
    for (int i = 0; i < width; ++i) square += (input[r * width + i] - mean) * (input[r * width + i] - mean);
    const double inverse = 1.0 / std::sqrt(square / width + 1e-6);
    for (int i = 0; i < width; ++i) {
      // The 1e-3 tolerance allows for float rounding of inputs near 1,000, where one float step is
      // about 6e-5.
      ASSERT_NEAR(output[r * width + i], (input[r * width + i] - mean) * inverse, 1e-3) << r << " " << i;
    }
  }
  expect_tail(output, rows * width, "layer norm");
}

TEST(DiffElementKernels, HeadRmsNormInsideFusedRows) {
  // The k section of fused [3][heads][head_dim] rows with 5 floats of extra
  // stride: only those vectors change. head_dim 40 leaves lanes 8..31 a
  // single element.
  const int heads = 3, head_dim = 40, rows = 5;
  // For example, row_stride is 3 * 3 * 40 + 5 = 365 and offset is 120, so the k section covers
  // elements 120 .. 239 of each row.
  const int row_stride = 3 * heads * head_dim + 5, offset = heads * head_dim;
  const std::vector<float> x0 = normal_values(rows * row_stride, 6, 3.0f);
  const std::vector<float> weight = normal_values(head_dim, 7);
  std::vector<float> x = with_tail(x0);
  // The 15 head vectors (5 rows x 3 heads) are spread over (15 + 7) / 8 = 3 blocks.
  ASSERT_EQ(launch("diff_head_rms_norm", (rows * heads + 7) / 8, 1, 256, x.data(), weight.data(), heads, head_dim,
                   rows, row_stride, offset, 1e-6f),
            0);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < row_stride; ++i) {
      const std::size_t at = static_cast<std::size_t>(r) * row_stride + i;
      // Because offset equals heads * head_dim, 2 * offset ends the k section; q, v and the 5
      // padding floats must come back bit-identical.
      if (i < offset || i >= 2 * offset) {
        ASSERT_EQ(x[at], x0[at]) << "row " << r << " element " << i;
        continue;
      }
      // base is the start of the head vector holding i. For example, i = 175 gives 120 + 55 / 40 *
      // 40 = 160, which is head 1.
      const int base = offset + (i - offset) / head_dim * head_dim;
      double square = 0;
      for (int d = 0; d < head_dim; ++d) square += double(x0[r * row_stride + base + d]) * x0[r * row_stride + base + d];
      const double want = x0[at] / std::sqrt(square / head_dim + 1e-6) * weight[(i - offset) % head_dim];
      ASSERT_NEAR(x[at], want, 1e-5 * (1 + std::fabs(want))) << "row " << r << " element " << i;
    }
  }
  expect_tail(x, rows * row_stride, "head rms norm");
}

TEST(DiffElementKernels, MultiAxisRopeRotatesAdjacentPairsOfQAndK) {
  const int heads = 2, head_dim = 16, rows = 4;
  // Each row holds 96 floats: q at 0 .. 31, k at 32 .. 63, and v at 64 .. 95.
  const int row_width = 3 * heads * head_dim;
  struct Case {
    int axis_dim0, axis_dim1;
  };
  // 4 + 6 leaves 6 dimensions to axis 2; 8 + 8 leaves none, and axis 2's
  // positions (INT_MIN here) are then never read.
  for (const Case c : {Case{4, 6}, Case{8, 8}}) {
    const std::vector<float> x0 = normal_values(rows * row_width, 8);
    // Each row has three positions, one per axis. Row 0 is all zero, so its angles are zero and it
    // must stay unchanged.
    std::vector<int> positions = {0, 0, 0, 3, 17, 250, 1, 2, 3, 1000, 5, 9};
    if (c.axis_dim0 + c.axis_dim1 == head_dim) {
      for (int r = 0; r < rows; ++r) positions[r * 3 + 2] = INT_MIN;
    }
    std::vector<double> frequencies(head_dim / 2);
    const int dims[3] = {c.axis_dim0, c.axis_dim1, head_dim - c.axis_dim0 - c.axis_dim1};
    // This loop hands out the pairs to the axes in order. For {4, 6} the dims are {4, 6, 6}: pairs
    // 0-1 go to axis 0, pairs 2-4 to axis 1, and pairs 5-7 to axis 2. For {8, 8}, pairs 0-3 go to
    // axis 0, pairs 4-7 go to axis 1, and axis 2 gets no pairs.
    for (int pair = 0, axis = 0, j = 0; pair < head_dim / 2; ++pair, ++j) {
      while (j >= dims[axis] / 2) {
        j = 0;
        ++axis;
      }
      // Within its axis, pair j gets 256^(-2j / dim), so the first pair of every axis has
      // frequency 1.
      frequencies[pair] = std::pow(256.0, -2.0 * j / dims[axis]);
    }
    std::vector<float> x = with_tail(x0);
    ASSERT_EQ(launch("diff_rope_axes_rows", rows, 2, 256, x.data(), (const int*)positions.data(),
                     (const double*)frequencies.data(), heads, head_dim, rows, c.axis_dim0, c.axis_dim1),
              0);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < row_width; ++i) {
        const std::size_t at = static_cast<std::size_t>(r) * row_width + i;
        if (i >= 2 * heads * head_dim || r == 0) {  // v, and row 0 at position 0, stay as they were
          ASSERT_EQ(x[at], x0[at]) << r << " " << i;
          continue;
        }
        const int pair = (i % head_dim) / 2;
        // This is the same axis split as the frequency loop, worked out from the pair index of the
        // element inside its head.
        const int axis = pair < c.axis_dim0 / 2 ? 0 : (pair < (c.axis_dim0 + c.axis_dim1) / 2 ? 1 : 2);
        // The float product of position and frequency is rounded to float before sin and cos are
        // taken in double.
        const double angle = static_cast<float>(positions[r * 3 + axis] * frequencies[pair]);
        // An even element is the real part of its pair, and an odd element reads its partner one
        // place back.
        const double re = x0[at - (i & 1)], im = x0[at - (i & 1) + 1];
        const double want = (i & 1) ? re * std::sin(angle) + im * std::cos(angle)
                                    : re * std::cos(angle) - im * std::sin(angle);
        ASSERT_NEAR(x[at], want, 2e-5 * (1 + std::fabs(want))) << r << " " << i;
      }
    }
    expect_tail(x, rows * row_width, "rope axes");
  }
}

TEST(DiffElementKernels, RotateHalfRopeOnStridedRows) {
  // row_stride is 16 + 7 = 23, so the heads occupy elements 3 .. 18. The first 3 floats and the
  // last 4 floats of each row must not change.
  const int heads = 2, head_dim = 8, rows = 3, offset = 3, row_stride = heads * head_dim + 7;
  const std::vector<float> x0 = normal_values(rows * row_stride, 9);
  const std::vector<int> positions = {0, 5, 123};
  std::vector<double> frequencies(head_dim / 2);
  for (int j = 0; j < head_dim / 2; ++j) frequencies[j] = std::pow(1.0e6, -2.0 * j / head_dim);
  std::vector<float> x = with_tail(x0);
  ASSERT_EQ(launch("diff_rope_half_rows", rows, 1, 256, x.data(), positions.data(),
                   (const double*)frequencies.data(), heads, head_dim, rows, row_stride, offset),
            0);
  const int half = head_dim / 2;
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < row_stride; ++i) {
      const std::size_t at = static_cast<std::size_t>(r) * row_stride + i;
      const int local = i - offset;
      if (local < 0 || local >= heads * head_dim || r == 0) {
        ASSERT_EQ(x[at], x0[at]) << r << " " << i;
        continue;
      }
      // An element at dimension d of its head rotates with the element half a head away. For
      // example, local 13 is head 1, dim 5, so j = 1, and it pairs with dim 1 of the same head.
      const int j = local % head_dim % half;
      const std::size_t head_at = at - local % head_dim;
      const double angle = static_cast<float>(positions[r] * frequencies[j]);
      // first always comes from the lower half and second from the upper half, whichever of the
      // two this element is.
      const double first = x0[head_at + j], second = x0[head_at + j + half];
      const double want = local % head_dim < half ? first * std::cos(angle) - second * std::sin(angle)
                                                  : second * std::cos(angle) + first * std::sin(angle);
      ASSERT_NEAR(x[at], want, 2e-5 * (1 + std::fabs(want))) << r << " " << i;
    }
  }
  expect_tail(x, rows * row_stride, "rope half");
}

TEST(DiffElementKernels, SoftmaxRows) {
  // A random row of 1,000, seven equal values (fewer than the threads), and a
  // row holding 1e30, which must give 1 there and 0 elsewhere.
  const int width = 1000;
  std::vector<float> x = normal_values(3 * width, 10, 4.0f);
  for (int i = 0; i < 7; ++i) x[width + i] = 2.5f;
  x[2 * width + 321] = 1e30f;
  const std::vector<float> x0 = x;
  // Row 1 is only 7 wide: run it alone.
  std::vector<float> first = with_tail(std::vector<float>(x0.begin(), x0.begin() + width));
  std::vector<float> short_row = with_tail(std::vector<float>(x0.begin() + width, x0.begin() + width + 7));
  std::vector<float> huge = with_tail(std::vector<float>(x0.begin() + 2 * width, x0.end()));
  // Each launch is one block of 256 threads over a single row; the last argument is the row count.
  ASSERT_EQ(launch("diff_softmax_rows", 1, 1, 256, first.data(), width, 1), 0);
  ASSERT_EQ(launch("diff_softmax_rows", 1, 1, 256, short_row.data(), 7, 1), 0);
  ASSERT_EQ(launch("diff_softmax_rows", 1, 1, 256, huge.data(), width, 1), 0);
  double max = -1e300, sum = 0;
  for (int i = 0; i < width; ++i) max = std::max<double>(max, x0[i]);
  for (int i = 0; i < width; ++i) sum += std::exp(x0[i] - max);
  for (int i = 0; i < width; ++i) ASSERT_NEAR(first[i], std::exp(x0[i] - max) / sum, 1e-6) << i;
  // Seven equal values normalise to exactly 1/7 each, even though most of the threads have no
  // element.
  for (int i = 0; i < 7; ++i) ASSERT_FLOAT_EQ(short_row[i], 1.0f / 7) << i;
  // After subtracting the 1e30 maximum, every other exponent underflows to exactly zero, so exact
  // equality is expected.
  for (int i = 0; i < width; ++i) ASSERT_EQ(huge[i], i == 321 ? 1.0f : 0.0f) << i;
  expect_tail(first, width, "softmax");
  expect_tail(short_row, 7, "softmax short");
  expect_tail(huge, width, "softmax huge");
}

TEST(DiffElementKernels, TransposeWritesOnlyTheValidPartOfEdgeTiles) {
  // With 32 x 32 tiles, the last column tile is 70 - 64 = 6 wide and the last row tile is 45 - 32
  // = 13 tall.
  const int rows = 45, columns = 70;  // 2 x 3 tiles, the last of each partial
  const std::vector<float> input = normal_values(rows * columns, 11);
  // The 2,000-float tail catches any write that an edge tile makes beyond the 3,150 valid outputs.
  std::vector<float> output = with_tail(std::vector<float>(rows * columns, 0.0f), 2000);
  ASSERT_EQ(launch("diff_transpose", (columns + 31) / 32, (rows + 31) / 32, 256, input.data(), output.data(), rows,
                   columns),
            0);
  for (int r = 0; r < rows; ++r) {
    // The output is columns x rows, so input (r, c) moves to output row c, column r.
    for (int c = 0; c < columns; ++c) ASSERT_EQ(output[c * rows + r], input[r * columns + c]) << r << " " << c;
  }
  expect_tail(output, rows * columns, "transpose");
}

}  // namespace
