/*
 * Tests the host matrix-vector product calls of the model API by writing a GGUF file with Q4_K,
 * F32, I32 and Q8_0 tensors and opening it as a model. The first test checks plain, grouped and
 * expert products against a double-precision dot that decodes each stored element. The second test
 * feeds each call bad arguments and checks that it returns -1, leaves the exact message in the
 * last-error text, and never touches the output buffer. Fixture keeps the written bytes so the
 * reference decodes the same quantized values the model reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "quant/quantize_kquants.h"
#include "support/gguf_writer.h"
#include "support/test_paths.h"
#include "tembrisol.h"

using tembrisol::test::GgufWriter;
using tembrisol::test::temp_dir;
using tembrisol::v2::GgmlType;

namespace {

// Tensor type codes given to the writer for each tensor's type field.
constexpr uint32_t kF32 = 0, kQ8_0 = 8, kQ4_K = 12, kI32 = 26;
// 512 is a multiple of 256, so q4k's block count has no remainder, and a multiple of 32 for the
// Q8_0 buffer of 512/32 blocks of 34 bytes per row.
constexpr int kCols = 512;

// Same seed gives the same values, and each tensor uses its own seed so no two tensors match.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

// Each float becomes its 4 bytes in host order, the layout of an F32 tensor.
std::vector<uint8_t> as_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Each 256-element block packs into 144 bytes, so the size must be a multiple of 256; 512*6 floats
// make 12 blocks, or 1728 bytes.
std::vector<uint8_t> q4k(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() / 256 * 144);
  tembrisol::v2::quantize_to_q4k(v.data(), v.size(), b.data());
  return b;
}

struct Fixture {
  TembrisolV2Model* model = nullptr;
  std::vector<uint8_t> dense, experts, grouped;
  ~Fixture() { tembrisol_v2_model_close(model); }
};

// The row r of a stored tensor dotted with x in double precision, decoding
// every element through the element readers.
double reference_dot(const std::vector<uint8_t>& data, GgmlType t, const float* x, int cols,
                     uint64_t r) {
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) {
    // Rows are stored with columns innermost, so element (r, c) is at flat index r*cols + c.
    sum += double(tembrisol::v2::qwen_tensor_value(data.data(), t, r * cols + c)) * double(x[c]);
  }
  return sum;
}

void open_fixture(Fixture& f) {
  f.dense = q4k(random_floats(kCols * 6, 1));
  f.grouped = as_bytes(random_floats(kCols * 16, 2));
  f.experts = q4k(random_floats(kCols * 4 * 3, 3));
  GgufWriter w;
  // Shapes list the innermost dimension first: {kCols, 6} is 6 rows of 512 columns, and experts is
  // 3 experts of 4 rows each. ids is zero-filled and exists only to be refused as undecodable.
  w.str("general.architecture", "qwen3")
      .tensor("dense.weight", {kCols, 6}, kQ4_K, f.dense)
      .tensor("grouped.weight", {kCols, 16}, kF32, f.grouped)
      .tensor("experts.weight", {kCols, 4, 3}, kQ4_K, f.experts)
      .tensor("ids", {kCols, 2}, kI32, std::vector<uint8_t>(kCols * 8, 0))
      .tensor("q8.weight", {kCols, 2}, kQ8_0, std::vector<uint8_t>(kCols / 32 * 34 * 2, 0));
  const std::string path = temp_dir() + "/m.gguf";
  w.write(path);
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &f.model), 0) << tembrisol_v2_last_error();
}

void expect_close(float got, double want, const float* x, int cols) {
  double scale = 0.0;
  for (int c = 0; c < cols; ++c) scale += std::fabs(x[c]);
  // The tolerance grows with the sum of |x|; for 512 inputs of 1.0 it is 1e-5*512 + 1e-6, about
  // 0.00512.
  EXPECT_NEAR(got, want, 1e-5 * scale + 1e-6);
}

}  // namespace

TEST(HostMatvec, ProductsEqualADoublePrecisionReference) {
  Fixture f;
  open_fixture(f);
  // Holds two input vectors; the plain and expert products read only the first, the grouped
  // product reads both.
  const std::vector<float> x = random_floats(kCols * 2, 9);

  // Prefilled with -1 so a row the call leaves unwritten is unlikely to match its reference.
  std::vector<float> y(6, -1.0f);
  ASSERT_EQ(tembrisol_v2_matvec(f.model, "dense.weight", x.data(), kCols, y.data(), 6), 0)
      << tembrisol_v2_last_error();
  for (int i = 0; i < 6; ++i) {
    expect_close(y[i], reference_dot(f.dense, GgmlType::Q4_K, x.data(), kCols, i), x.data(), kCols);
  }

  // Two groups of 8 rows: group 1 reads its input at x + cols and writes
  // rows 8 to 15.
  std::vector<float> g(16, -1.0f);
  ASSERT_EQ(tembrisol_v2_grouped_matvec(f.model, "grouped.weight", x.data(), kCols, g.data(), 8, 2), 0)
      << tembrisol_v2_last_error();
  for (int r = 0; r < 16; ++r) {
    const float* input = x.data() + (r / 8) * kCols;
    expect_close(g[r], reference_dot(f.grouped, GgmlType::F32, input, kCols, r), input, kCols);
  }

  std::vector<float> e(4, -1.0f);
  // Expert 2 with 4 rows each starts at flat row 2*4 = 8, which is why the reference reads rows 8
  // + i.
  ASSERT_EQ(tembrisol_v2_expert_matvec(f.model, "experts.weight", 2, x.data(), kCols, e.data(), 4), 0)
      << tembrisol_v2_last_error();
  for (int i = 0; i < 4; ++i) {
    expect_close(e[i], reference_dot(f.experts, GgmlType::Q4_K, x.data(), kCols, 8 + i), x.data(), kCols);
  }
}

TEST(HostMatvec, RefusalsNameTheirFaultAndWriteNothing) {
  Fixture f;
  open_fixture(f);
  const std::vector<float> x(kCols * 4, 1.0f);
  // Every refusal shares this buffer of 7.0, checked after all cases to show that no refusal
  // writes output.
  std::vector<float> y(32, 7.0f);
  float* out = y.data();
  const float* in = x.data();
  TembrisolV2Model* m = f.model;
  struct Case {
    std::function<int()> call;
    const char* text;
  };
  // Error texts print the shape innermost first; the grouped case asks 4 rows times 2 groups, 8
  // rows against 16, and expert 3 is refused because the indices run 0 to 2.
  const Case cases[] = {
      {[&] { return tembrisol_v2_matvec(nullptr, "dense.weight", in, kCols, out, 6); }, "matvec arguments are required: the model is null"},
      {[&] { return tembrisol_v2_matvec(m, "dense.weight", nullptr, kCols, out, 6); }, "matvec arguments are required: x is null"},
      {[&] { return tembrisol_v2_matvec(m, "dense", in, kCols, out, 6); }, "tensor not found: dense"},
      {[&] { return tembrisol_v2_matvec(m, "experts.weight", in, kCols, out, 4); }, "matvec needs a 2D tensor: experts.weight is [512, 4, 3] Q4_K"},
      {[&] { return tembrisol_v2_matvec(m, "dense.weight", in, 6, out, kCols); }, "matvec shape does not match the tensor: dense.weight is [512, 6] Q4_K; asked for 512 rows of 6 columns"},
      {[&] { return tembrisol_v2_matvec(m, "dense.weight", in, -kCols, out, 6); }, "matvec shape does not match the tensor: dense.weight is [512, 6] Q4_K; asked for 6 rows of -512 columns"},
      {[&] { return tembrisol_v2_matvec(m, "ids", in, kCols, out, 2); }, "matvec cannot decode this weight type: ids is [512, 2] I32"},
      {[&] { return tembrisol_v2_grouped_matvec(m, "grouped.weight", in, kCols, out, 8, 0); }, "grouped matvec arguments are invalid: groups is not positive"},
      {[&] { return tembrisol_v2_grouped_matvec(m, "grouped.weight", in, kCols, out, 4, 2); }, "grouped matvec shape does not match the tensor: grouped.weight is [512, 16] F32; asked for 8 rows of 512 columns"},
      {[&] { return tembrisol_v2_grouped_matvec(m, "ids", in, kCols, out, 1, 2); }, "grouped matvec cannot decode this weight type: ids is [512, 2] I32"},
      {[&] { return tembrisol_v2_expert_matvec(m, "experts.weight", -1, in, kCols, out, 4); }, "expert matvec arguments are invalid: expert is negative"},
      {[&] { return tembrisol_v2_expert_matvec(m, "experts.weight", 3, in, kCols, out, 4); }, "expert index is out of range: expert 3 of 3 in experts.weight"},
      {[&] { return tembrisol_v2_expert_matvec(m, "dense.weight", 0, in, kCols, out, 6); }, "expert matvec shape does not match the tensor: dense.weight is [512, 6] Q4_K; asked for 6 rows of 512 columns"},
      {[&] { return tembrisol_v2_expert_matvec(m, "missing", 0, in, kCols, out, 6); }, "tensor not found: missing"},
  };
  for (const Case& c : cases) {
    // The error text is read right after each call, so it must describe that call.
    EXPECT_EQ(c.call(), -1) << c.text;
    EXPECT_STREQ(tembrisol_v2_last_error(), c.text);
  }
  for (float v : y) EXPECT_EQ(v, 7.0f);
}
