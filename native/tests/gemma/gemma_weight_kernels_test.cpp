// The Gemma 4 weight kernels on the CPU backend against host evaluations of
// their arithmetic: the warp-row dot (lane-strided partials folded by
// shuffle-down) reproduced bit for bit, the expert paths against each other,
// the greedy head's logit order, the Q8 quantizer's rounding and the Q4_0 x Q8
// tile against an integer reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/weight_kernels_util.h"
#include "quant/logit_order.h"
#include "quant/small_floats.h"

namespace {

using namespace weight_test;

// Lane 0 of a warp after lane l summed w[i] x x[i] for i = l, l + 32, ... and
// the partials were folded by shuffle-down 16, 8, 4, 2, 1.
float warp_row_dot(const float* w, const float* x, int n) {
  // Lanes with no index below n keep their zero partial, so a row shorter than 32 still folds
  // correctly.
  float p[32] = {};
  for (int lane = 0; lane < 32; ++lane) {
    // Each lane adds its products in ascending index order, one rounding per step. With n = 96
    // lane l sums w[l]x[l], w[l+32]x[l+32] and w[l+64]x[l+64]; the order matters because results
    // are compared bit for bit.
    for (int i = lane; i < n; i += 32) p[lane] += w[i] * x[i];
  }
  // The fold at offset 16 adds lanes 16..31 into lanes 0..15, then 8, 4, 2, 1. Only lanes below 32
  // - offset receive a value, and only lane 0's final sum is returned.
  for (int offset = 16; offset > 0; offset >>= 1) {
    for (int lane = 0; lane + offset < 32; ++lane) p[lane] += p[lane + offset];
  }
  return p[0];
}

// Compares exact bit patterns, so +0 and -0 differ and a NaN can equal itself. A plain float ==
// would blur both.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Tanh form of GELU, evaluated in float as the host reference for the GEGLU kernels.
float gelu(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); }

// Pairs a random Q4_0 encoding (the kernel input) with its host decode (the reference floats).
// Both cover rows x cols values in row-major order.
struct Q40Matrix {
  Bytes bytes;
  std::vector<float> values;
  int rows, cols;
  Q40Matrix(int rows_, int cols_, unsigned seed)
      : bytes(random_matrix(GgmlType::Q4_0, static_cast<int64_t>(rows_) * cols_, seed)),
        values(host_decode(GgmlType::Q4_0, bytes, static_cast<int64_t>(rows_) * cols_)),
        rows(rows_),
        cols(cols_) {}
  // Row r of the decoded floats: cols values starting at r x cols.
  const float* row(int r) const { return values.data() + static_cast<size_t>(r) * cols; }
  const unsigned char* data() const { return bytes.get(); }
};

// Each 256-thread block holds 8 warps, one output row per warp. 52 rows therefore need (52 + 7) /
// 8 = 7 blocks, or 56 warps.
TEST(GemmaWeightKernels, MatvecAndRowsTwinRepeatTheWarpRowDot) {
  // 52 rows: the tail block's last four warps are idle and write nothing.
  const int rows = 52, cols = 96;
  Q40Matrix m(rows, cols, 11);
  const int tokens = 3;
  // Both strides exceed the row and column counts, so the rows kernel must honour them. The gaps
  // left in the output can then be checked.
  const long long in_stride = 100, out_stride = 60;
  std::vector<float> x = random_vector(static_cast<size_t>(in_stride) * tokens, 12);
  // -7 is a sentinel. Any slot a kernel should not write must still hold it afterwards.
  std::vector<float> one(rows + 4, -7.0f), many(static_cast<size_t>(out_stride) * tokens, -7.0f);
  const unsigned char* w = m.data();
  const float* xv = x.data();
  float* out = one.data();
  int n = cols, o = rows, t = tokens;
  // Each launch argument is the address of a variable, listed in the kernel's parameter order.
  void* a1[] = {&w, &xv, &out, &n, &o};
  ASSERT_EQ(launch_corpus("gemma_q4_0_matvec", (rows + 7) / 8, 1, 256, a1), 0);
  float* outs = many.data();
  void* a2[] = {&w, &xv, &outs, &n, &o, &t, const_cast<long long*>(&in_stride), const_cast<long long*>(&out_stride)};
  // The grid's second dimension is the token count, one token per y block.
  ASSERT_EQ(launch_corpus("gemma_q4_0_matvec_rows", (rows + 7) / 8, tokens, 256, a2), 0);
  for (int r = 0; r < rows; ++r) {
    // The one-token kernel read token 0 of x, so it must give exactly the host warp fold of that
    // row.
    EXPECT_EQ(bits(one[r]), bits(warp_row_dot(m.row(r), x.data(), cols))) << r;
    for (int k = 0; k < tokens; ++k) {
      // Token k's input starts k x in_stride floats into x.
      const float expected = warp_row_dot(m.row(r), x.data() + k * in_stride, cols);
      EXPECT_EQ(bits(many[k * out_stride + r]), bits(expected)) << r << " token " << k;
    }
  }
  // The four rows past the end belong to the idle warps of the last block and must be unwritten.
  for (int r = rows; r < rows + 4; ++r) EXPECT_EQ(one[r], -7.0f);
  for (int k = 0; k < tokens; ++k) EXPECT_EQ(many[k * out_stride + rows], -7.0f);
}

TEST(GemmaWeightKernels, GegluOneTokenRowsAndGroupedAgree) {
  const int inter = 20, hidden = 64;
  Q40Matrix gate(inter, hidden, 21), up(inter, hidden, 22);
  // The fused gate-up matrix of an expert: gate rows, then up rows.
  Bytes fused(static_cast<size_t>(2 * inter * hidden / 32 * 18));
  // A Q4_0 block is 18 bytes per 32 values, so each 20 x 64 matrix is 720 bytes. Gate goes first,
  // then up at offset gate.bytes.size.
  std::memcpy(fused.get(), gate.data(), gate.bytes.size);
  std::memcpy(fused.get() + gate.bytes.size, up.data(), up.bytes.size);
  std::vector<float> x = random_vector(hidden, 23);
  std::vector<float> expected(inter);
  for (int r = 0; r < inter; ++r) {
    // Reference: GELU of the gate row's warp dot times the up row's warp dot, each folded in warp
    // order.
    expected[r] = gelu(warp_row_dot(gate.row(r), x.data(), hidden)) * warp_row_dot(up.row(r), x.data(), hidden);
  }
  std::vector<float> out(inter, 0.0f);
  const unsigned char* g = gate.data();
  const unsigned char* u = up.data();
  const float* xv = x.data();
  float* o = out.data();
  int n = hidden, m = inter;
  void* a1[] = {&g, &u, &xv, &o, &n, &m};
  ASSERT_EQ(launch_corpus("gemma_q4_0_geglu", (inter + 7) / 8, 1, 256, a1), 0);
  for (int r = 0; r < inter; ++r) EXPECT_EQ(bits(out[r]), bits(expected[r])) << r;

  // Two tokens with output stride 24, four more than inter, so each token's output row has room to
  // spare.
  std::vector<float> rows_out(2 * 24, 0.0f);
  std::vector<float> xs(2 * hidden);
  // Token 0's input stays zero. Only token 1, which carries x, is checked against the one-token
  // result.
  std::copy(x.begin(), x.end(), xs.begin() + hidden);  // token 1 carries x
  const float* xsv = xs.data();
  float* ro = rows_out.data();
  int rows = 2;
  long long in_stride = hidden, out_stride = 24;
  void* a2[] = {&g, &u, &xsv, &ro, &n, &m, &rows, &in_stride, &out_stride};
  ASSERT_EQ(launch_corpus("gemma_q4_0_geglu_rows", (inter + 7) / 8, 2, 256, a2), 0);
  // Token 1's outputs start at out_stride = 24.
  for (int r = 0; r < inter; ++r) EXPECT_EQ(bits(rows_out[24 + r]), bits(expected[r])) << r;

  // Two selected experts, the fused matrix listed twice: both ranks give the
  // one-token result.
  std::vector<unsigned long long> table = {reinterpret_cast<unsigned long long>(fused.get()),
                                           reinterpret_cast<unsigned long long>(fused.get())};
  // The grouped kernel writes expert rank e at e x inter and reads each rank's fused gate-up
  // matrix through the address table.
  std::vector<float> grouped(2 * inter, 0.0f);
  const unsigned long long* tv_ = table.data();
  float* go = grouped.data();
  int experts = 2;
  void* a3[] = {&tv_, &xv, &go, &n, &m, &experts};
  // The y dimension is the number of experts, one rank per y block.
  ASSERT_EQ(launch_corpus("gemma_q4_0_grouped_geglu", (inter + 7) / 8, 2, 256, a3), 0);
  for (int e = 0; e < 2; ++e) {
    for (int r = 0; r < inter; ++r) EXPECT_EQ(bits(grouped[e * inter + r]), bits(expected[r]));
  }
}

// The resident-layer kernels give the bits of the grouped kernels when the
// grouped weights are (routing weight x expert scale), and both add to the
// output they are given.
TEST(GemmaWeightKernels, PinnedExpertsEqualGroupedExperts) {
  const int experts = 4, inter = 32, hidden = 40, top_k = 3;
  // gate_up_bytes = 2 x 32 x 40 / 32 x 18 = 1440 and down_bytes = 40 x 32 / 32 x 18 = 720.
  const size_t gate_up_bytes = 2 * inter * hidden / 32 * 18, down_bytes = hidden * inter / 32 * 18;
  // Slot size is gate-up plus down plus a 4-byte float scale, rounded up to 256: 2164 becomes
  // 2304.
  const size_t slot = (gate_up_bytes + down_bytes + 4 + 255) / 256 * 256;
  Bytes layer(slot * experts);
  std::vector<Bytes> gate_ups, downs;
  const float scales[experts] = {0.75f, 1.25f, 0.5f, 1.5f};
  for (int e = 0; e < experts; ++e) {
    gate_ups.push_back(random_matrix(GgmlType::Q4_0, 2 * inter * hidden, 100 + e));
    downs.push_back(random_matrix(GgmlType::Q4_0, hidden * inter, 200 + e));
    // Layout of each slot: fused gate-up matrix, then the down matrix, then the expert's float
    // scale.
    std::memcpy(layer.get() + e * slot, gate_ups[e].get(), gate_up_bytes);
    std::memcpy(layer.get() + e * slot + gate_up_bytes, downs[e].get(), down_bytes);
    std::memcpy(layer.get() + e * slot + gate_up_bytes + down_bytes, &scales[e], 4);
  }
  // The selection is deliberately unsorted, so the kernels must index by rank and not by expert
  // number.
  const int selected[top_k] = {2, 0, 3};
  const float routing[top_k] = {0.5f, 0.3f, 0.2f};
  std::vector<float> x = random_vector(hidden, 31);

  unsigned long long base = reinterpret_cast<unsigned long long>(layer.get());
  unsigned long long slot_bytes = slot, down_offset = gate_up_bytes, scale_offset = gate_up_bytes + down_bytes;
  const int* sel = selected;
  const float* xv = x.data();
  std::vector<float> act_p(top_k * inter), act_g(top_k * inter);
  float* ap = act_p.data();
  int n = hidden, m = inter, k = top_k, h = hidden;
  // The pinned kernel gets only the layer base, the slot size and the expert indices. It finds
  // each gate-up matrix at base + index x slot_bytes.
  void* a1[] = {&base, &slot_bytes, &sel, &xv, &ap, &n, &m, &k};
  ASSERT_EQ(launch_corpus("gemma_q4_0_pinned_geglu", (inter + 7) / 8, top_k, 256, a1), 0);
  std::vector<unsigned long long> gate_table, down_table;
  std::vector<float> weights;
  for (int r = 0; r < top_k; ++r) {
    gate_table.push_back(reinterpret_cast<unsigned long long>(gate_ups[selected[r]].get()));
    down_table.push_back(reinterpret_cast<unsigned long long>(downs[selected[r]].get()));
    // The grouped path is given routing x scale as one weight. The pinned path gets the routing
    // weights and reads the scale from the slot itself.
    weights.push_back(routing[r] * scales[selected[r]]);
  }
  const unsigned long long* gt = gate_table.data();
  const unsigned long long* dt = down_table.data();
  float* ag = act_g.data();
  void* a2[] = {&gt, &xv, &ag, &n, &m, &k};
  ASSERT_EQ(launch_corpus("gemma_q4_0_grouped_geglu", (inter + 7) / 8, top_k, 256, a2), 0);
  // ASSERT stops here on the first mismatch, because the accumulation step below relies on the two
  // activations being equal.
  for (size_t i = 0; i < act_p.size(); ++i) ASSERT_EQ(bits(act_p[i]), bits(act_g[i])) << i;

  std::vector<float> start = random_vector(hidden, 32);
  // Both outputs start from the same nonzero values, so the check also proves the kernels add
  // rather than overwrite.
  std::vector<float> out_p = start, out_g = start;
  float* op = out_p.data();
  float* og = out_g.data();
  const float* rw = routing;
  const float* gw = weights.data();
  const float* apc = act_p.data();
  void* a3[] = {&base, &slot_bytes, &down_offset, &scale_offset, &sel, &apc, &op, &rw, &m, &h, &k};
  // One block row per 8 hidden outputs: (40 + 7) / 8 = 5 blocks. The pinned kernel takes the down
  // matrix and scale at their offsets inside each selected slot.
  ASSERT_EQ(launch_corpus("gemma_q4_0_pinned_accumulate", (hidden + 7) / 8, 1, 256, a3), 0);
  void* a4[] = {&dt, &apc, &og, &gw, &m, &h, &k};
  ASSERT_EQ(launch_corpus("gemma_q4_0_grouped_accumulate", (hidden + 7) / 8, 1, 256, a4), 0);
  for (int r = 0; r < hidden; ++r) {
    ASSERT_EQ(bits(out_p[r]), bits(out_g[r])) << r;
    float total = 0.0f;
    for (int e = 0; e < top_k; ++e) {
      // Reference for output r: each rank's weight times the warp dot of down row r with that
      // rank's activation. Ranks are summed in order first, then added to the start value once.
      const std::vector<float> down = host_decode(GgmlType::Q4_0, downs[selected[e]], hidden * inter);
      total += weights[e] * warp_row_dot(down.data() + r * inter, act_g.data() + e * inter, inter);
    }
    // Bit equality means the grouped kernel must use this exact order: sum the experts, then add
    // to the existing output.
    EXPECT_EQ(bits(out_g[r]), bits(start[r] + total)) << r;
  }

  // No experts: the output stays as it was.
  std::vector<float> untouched = start;
  float* ut = untouched.data();
  // An expert count of zero must leave the output exactly as it was given.
  int none = 0;
  void* a5[] = {&dt, &apc, &ut, &gw, &m, &h, &none};
  ASSERT_EQ(launch_corpus("gemma_q4_0_grouped_accumulate", (hidden + 7) / 8, 1, 256, a5), 0);
  EXPECT_EQ(untouched, start);
}

TEST(GemmaWeightKernels, EmbeddingScalesTheDecodedRow) {
  const int vocab = 5, hidden = 320;  // more than one block of 256 threads
  Q40Matrix table(vocab, hidden, 41);
  std::vector<float> out(hidden, 0.0f);
  const unsigned char* t = table.data();
  float* o = out.data();
  int token = 3, h = hidden;
  // The embedding is scaled by sqrt(hidden), here sqrt(320).
  float scale = std::sqrt(static_cast<float>(hidden));
  void* args[] = {&t, &o, &token, &h, &scale};
  // 320 columns need two 256-thread blocks, so the second block covers only 64 columns.
  ASSERT_EQ(launch_corpus("gemma_q4_0_embedding", (hidden + 255) / 256, 1, 256, args), 0);
  // Exact equality: each output is the decoded value times the scale, one multiplication.
  for (int d = 0; d < hidden; ++d) EXPECT_EQ(out[d], table.row(token)[d] * scale) << d;
}

// Greedy head: ties to the lower token; a NaN row ranks below every number
// (the sign-bit rule, not "sum >= 0", which ranks a positive NaN above every
// negative logit); a winner word that was not reset keeps its stale key.
TEST(GemmaWeightKernels, LmArgmaxRanksInTheLibraryLogitOrder) {
  const int vocab = 19, hidden = 64, blocks = hidden / 32;
  // Every weight of row r is -1 x s_r against an all-ones input: logit
  // -64 s_r. Rows 5 and 12 share the smallest scale (a tie); row 2's scale
  // is NaN.
  Bytes head(static_cast<size_t>(vocab) * blocks * 18);
  for (int r = 0; r < vocab; ++r) {
    // Logit is -64 x scale, so the smallest scale wins. Rows 5 and 12 share 0.001, and every other
    // row's scale is at least 0.01.
    const float s = (r == 5 || r == 12) ? 0.001f : 0.01f * static_cast<float>(r + 1);
    const uint16_t bits = r == 2 ? uint16_t{0x7E00} : tembrisol::v2::f32_to_half_bits(s);
    for (int b = 0; b < blocks; ++b) {
      // Blocks are stored row-major, 18 bytes each: a 2-byte half scale, then 16 bytes of nibbles.
      uint8_t* block = head.get() + (static_cast<size_t>(r) * blocks + b) * 18;
      std::memcpy(block, &bits, 2);
      std::memset(block + 2, 0x77, 16);  // nibbles 7: value -1
    }
  }
  std::vector<float> x(hidden, 1.0f);
  // The result word holds the ranking key in its high 32 bits and the complemented token in its
  // low 32 bits. Because a lower token complements to a larger value, a tie resolves to the lower
  // token.
  unsigned long long winner = 0;
  const unsigned char* w = head.get();
  const float* xv = x.data();
  unsigned long long* wp = &winner;
  int h = hidden, v = vocab;
  void* args[] = {&w, &xv, &wp, &h, &v};
  ASSERT_EQ(launch_corpus("gemma_q4_0_lm_argmax", (vocab + 7) / 8, 1, 256, args), 0);
  // Undoing the complement must give token 5, the lower of the tied pair, not 12 and not NaN row
  // 2.
  EXPECT_EQ(~static_cast<uint32_t>(winner & 0xffffffffull), 5u);
  const std::vector<float> decoded = host_decode(GgmlType::Q4_0, head, static_cast<int64_t>(vocab) * hidden);
  // The winning logit is recomputed on the host in warp order. It is about -64 x 0.001, rounded
  // through the half scale, so it is negative.
  const float best = warp_row_dot(decoded.data() + 5 * hidden, x.data(), hidden);
  EXPECT_LT(best, 0.0f);
  // The high word must be the library's order key for that negative logit.
  EXPECT_EQ(static_cast<uint32_t>(winner >> 32), tembrisol::v2::logit_order_bits(best));

  // An all-ones word is the largest possible value, so no row's word can displace it and it must
  // survive the launch unchanged.
  winner = ~0ull;
  ASSERT_EQ(launch_corpus("gemma_q4_0_lm_argmax", (vocab + 7) / 8, 1, 256, args), 0);
  EXPECT_EQ(winner, ~0ull);
}

TEST(GemmaWeightKernels, RouterRowsMatchTheOneTokenRouter) {
  const int experts = 13, hidden = 68;
  std::vector<float> matrix = random_vector(static_cast<size_t>(experts) * hidden, 61);
  // Row 1 of the vectors starts on a 16-byte boundary (float4 path); a copy at
  // an odd offset takes the single-column path.
  std::vector<float> storage(4 + 3 * hidden + 1);
  // Rounds the storage pointer up to the next 16-byte boundary. The four extra floats in storage
  // leave room for that shift.
  float* aligned = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t{15});
  std::vector<float> x = random_vector(hidden, 62);
  // Row 1 starts 68 floats (272 bytes) after the aligned base, so it is still 16-byte aligned. Row
  // 0 keeps the zeros from construction.
  std::memcpy(aligned + hidden, x.data(), hidden * 4);  // stride hidden (68: rows stay aligned)
  std::vector<float> one(experts), rows_out(2 * experts, 0.0f), odd_out(experts);
  const float* mv = matrix.data();
  const float* xv = aligned + hidden;
  float* o = one.data();
  int n = hidden, e = experts;
  void* a1[] = {&mv, &xv, &o, &n, &e};
  // The one-token warp kernel is the reference for the aligned rows path.
  ASSERT_EQ(launch_corpus("qwen_f32_matvec_warp", (experts + 7) / 8, 1, 256, a1), 0);
  const float* vs = aligned;
  float* ro = rows_out.data();
  int rows = 2;
  long long in_stride = hidden, out_stride = experts;
  void* a2[] = {&mv, &vs, &ro, &n, &e, &rows, &in_stride, &out_stride};
  ASSERT_EQ(launch_corpus("gemma_f32_matvec_rows", (experts + 7) / 8, 2, 256, a2), 0);
  // Offset by one float (4 bytes), so the input is not 16-byte aligned.
  std::vector<float> misaligned(hidden + 1);
  std::memcpy(misaligned.data() + 1, x.data(), hidden * 4);
  const float* mx = misaligned.data() + 1;
  float* oo = odd_out.data();
  int single = 1;
  void* a3[] = {&mv, &mx, &oo, &n, &e, &single, &in_stride, &out_stride};
  ASSERT_EQ(launch_corpus("gemma_f32_matvec_rows", (experts + 7) / 8, 1, 256, a3), 0);
  for (int r = 0; r < experts; ++r) {
    // The aligned rows path must equal the one-token kernel bit for bit.
    EXPECT_EQ(bits(rows_out[experts + r]), bits(one[r])) << r;
    // The single-column path must reproduce the host warp fold exactly. Against the float4-path
    // result it only needs to be close, since the summation orders differ.
    EXPECT_EQ(bits(odd_out[r]), bits(warp_row_dot(matrix.data() + r * hidden, x.data(), hidden)));
    EXPECT_NEAR(odd_out[r], one[r], 1e-5f * (1.0f + std::fabs(one[r])));
  }
}

TEST(GemmaWeightKernels, QuantizeRowsRoundsAndScalesEachBlock) {
  const int elements = 96, rows = 2;
  const long long stride = 100;
  std::vector<float> in(static_cast<size_t>(stride) * rows, 0.0f);
  // Row 0, block 0: all zero. Block 1: largest magnitude -6.35 (scale 0.05),
  // 0.025 is half a step (rounds to the even 0), 0.075 rounds to 2.
  in[32] = -6.35f;
  in[33] = 0.025f;
  in[34] = 0.075f;
  std::vector<float> r1 = random_vector(elements, 71);
  std::copy(r1.begin(), r1.end(), in.begin() + stride);
  // 99 lies outside the code range ±127, so any unwritten code stands out.
  std::vector<signed char> codes(elements * rows, 99);
  std::vector<uint16_t> scales(elements / 32 * rows, 0);
  const float* iv = in.data();
  signed char* cv = codes.data();
  uint16_t* sv = scales.data();
  int n = elements, r = rows;
  void* args[] = {&iv, const_cast<long long*>(&stride), &cv, &sv, &n, &r};
  // One 32-thread block per 32-value group: 96 / 32 = 3 groups across, and 2 rows deep.
  ASSERT_EQ(launch_corpus("gemma_quantize_q8_rows", elements / 32, rows, 32, args), 0);
  // An all-zero group stores scale 1.0 with all-zero codes.
  EXPECT_EQ(tembrisol::v2::qwen_half_value(scales[0]), 1.0f);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(codes[i], 0);
  const float scale = 6.35f / 127.0f;
  EXPECT_EQ(scales[1], tembrisol::v2::f32_to_half_bits(scale));
  // The largest magnitude always maps to ±127.
  EXPECT_EQ(codes[32], -127);
  EXPECT_EQ(codes[33], static_cast<signed char>(std::nearbyint(0.025f / scale)));
  EXPECT_EQ(codes[34], static_cast<signed char>(std::nearbyint(0.075f / scale)));
  for (int b = 0; b < elements / 32; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(r1[b * 32 + i]));
    const float s = amax / 127.0f;
    // Row 1's scales follow row 0's three, starting at elements / 32.
    EXPECT_EQ(scales[elements / 32 + b], tembrisol::v2::f32_to_half_bits(s));
    for (int i = 0; i < 32; ++i) {
      const int q = static_cast<int>(std::nearbyint(r1[b * 32 + i] / s));
      // Codes are rounded to nearest and clamped to the range ±127.
      EXPECT_EQ(codes[elements + b * 32 + i], std::max(-127, std::min(127, q)));
    }
  }
}

// The tile kernel against an integer evaluation of the same sums, with a
// ragged tile in both directions: 37 output rows and 11 tokens.
TEST(GemmaWeightKernels, MmqTileEqualsTheIntegerReference) {
  const int out_rows = 37, inputs = 96, tokens = 11;
  const long long out_stride = 40;
  Bytes w = random_matrix(GgmlType::Q4_0, static_cast<int64_t>(out_rows) * inputs, 81);
  std::vector<signed char> codes(static_cast<size_t>(tokens) * inputs);
  std::vector<uint16_t> scales(static_cast<size_t>(tokens) * inputs / 32);
  std::mt19937 rng(82);
  std::uniform_int_distribution<int> code(-127, 127);
  std::uniform_real_distribution<float> sd(0.001f, 0.05f);
  for (auto& c : codes) c = static_cast<signed char>(code(rng));
  for (auto& s : scales) s = tembrisol::v2::f32_to_half_bits(sd(rng));
  // An extra token row plus columns 37..39 of every row keep -3, catching writes outside the 37 x
  // 11 result.
  std::vector<float> out(static_cast<size_t>(out_stride) * (tokens + 1), -3.0f);
  const unsigned char* wp = w.get();
  const signed char* cp = codes.data();
  const uint16_t* sp = scales.data();
  float* op = out.data();
  int n = inputs, m = out_rows, t = tokens;
  void* args[] = {&wp, &cp, &sp, &op, &n, &m, &t, const_cast<long long*>(&out_stride)};
  // Tiles cover 32 rows by 8 tokens: (37 + 31) / 32 = 2 row tiles and (11 + 7) / 8 = 2 token
  // tiles, both ragged.
  ASSERT_EQ(launch_corpus("gemma_q4_0_q8_mmq_rows", (out_rows + 31) / 32, (tokens + 7) / 8, 256, args), 0);
  const int kblocks = inputs / 32;
  for (int tok = 0; tok < tokens; ++tok) {
    for (int o = 0; o < out_rows; ++o) {
      float total = 0.0f;
      for (int k = 0; k < kblocks; ++k) {
        // Weight block k of output row o, 18 bytes from the row-major block grid.
        const uint8_t* block = w.get() + (static_cast<size_t>(o) * kblocks + k) * 18;
        uint16_t wd;
        std::memcpy(&wd, block, 2);
        int dot = 0;
        for (int j = 0; j < 32; ++j) {
          // Value j < 16 is the low nibble of byte j, and value j ≥ 16 is the high nibble of byte
          // j - 16. Each is offset by 8, giving a range of -8..7.
          const int nib = j < 16 ? (block[2 + j] & 15) : (block[2 + j - 16] >> 4);
          dot += (nib - 8) * codes[static_cast<size_t>(tok) * inputs + 32 * k + j];
        }
        // Each block adds weight scale x activation scale x its integer dot, in ascending block
        // order. Bit equality requires the kernel to follow the same order.
        total += tembrisol::v2::qwen_half_value(wd) * tembrisol::v2::qwen_half_value(scales[tok * kblocks + k]) *
                 static_cast<float>(dot);
      }
      EXPECT_EQ(bits(out[tok * out_stride + o]), bits(total)) << tok << " " << o;
    }
    for (int o = out_rows; o < out_stride; ++o) EXPECT_EQ(out[tok * out_stride + o], -3.0f);
  }
  // The extra token row past the last token must remain untouched.
  for (int o = 0; o < out_stride; ++o) EXPECT_EQ(out[tokens * out_stride + o], -3.0f);
}

TEST(GemmaWeightKernels, GegluCombineRowsWritesGeluTimesUp) {
  const int inter = 300, rows = 2;
  std::vector<float> g = random_vector(static_cast<size_t>(inter) * rows * 2, 91, 2.0f);
  std::vector<float> u = random_vector(static_cast<size_t>(inter) * rows * 2, 92);
  std::vector<float> out(static_cast<size_t>(inter) * rows * 2, 0.0f);
  const float* gp = g.data();
  const float* up = u.data();
  float* op = out.data();
  int n = inter, r = rows;
  // Gate and output rows are 2 x inter apart and up rows are inter apart. Only the first inter
  // entries of each row are written and checked.
  long long gs = 2 * inter, us = inter, os = 2 * inter;
  void* args[] = {&gp, &up, &op, &n, &r, &gs, &us, &os};
  // Blocks of 256 columns: (300 + 255) / 256 = 2 blocks across, times 2 rows.
  ASSERT_EQ(launch_corpus("gemma_geglu_combine_rows", (inter + 255) / 256, rows, 256, args), 0);
  for (int row = 0; row < rows; ++row) {
    for (int i = 0; i < inter; ++i) {
      // The combine must match the host GELU times up exactly, with no rounding differences
      // allowed.
      EXPECT_EQ(out[row * os + i], gelu(g[row * gs + i]) * u[row * us + i]);
    }
  }
}

}  // namespace
