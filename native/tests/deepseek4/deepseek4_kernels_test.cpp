// The DeepSeek4 kernels run as emulated corpus entries against the host
// decode of random blocks in double, and the device product by type on the
// CPU backend against the host row dots.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "deepseek4/device_kernels.h"
#include "kernels/weight_kernels_util.h"
#include "tembrisol.h"

namespace {

using namespace weight_test;

constexpr float kUntouched = 123.0f;
constexpr double kTolerance = 2e-5;  // of the sum of |terms|

std::vector<float> matvec(const char* name, const Bytes& m, const std::vector<float>& x, int n, int rows,
                          int group_rows = 0) {
  std::vector<float> out(static_cast<size_t>(rows) + 8, kUntouched);
  const unsigned char* p = m.get();
  const float* v = x.data();
  float* o = out.data();
  int nn = n, size = rows, groups = group_rows;
  void* plain[] = {&p, &v, &o, &nn, &size};
  void* grouped[] = {&p, &v, &o, &nn, &size, &groups};
  EXPECT_EQ(launch_corpus(name, static_cast<unsigned>((rows + 7) / 8), 1, 256, group_rows > 0 ? grouped : plain), 0)
      << name;
  return out;
}

// The three row kernels over inputs of several block counts: Q8_0 over 5
// blocks (a four-block step and a single one), 3 and 1; Q6_K over 3 (a pair
// and an odd block); IQ1_S over 2 (group headers with and without the
// negative shift). Nine rows leave the second block half empty: nothing is
// written past them.
TEST(Deepseek4Kernels, RowProductsMatchTheHostDecode) {
  struct Case {
    const char* kernel;
    GgmlType type;
    int n;
  };
  const Case cases[] = {{"ds4_q8_matvec", GgmlType::Q8_0, 160},  {"ds4_q8_matvec", GgmlType::Q8_0, 96},
                        {"ds4_q8_matvec", GgmlType::Q8_0, 32},   {"ds4_q6k_matvec", GgmlType::Q6_K, 768},
                        {"ds4_q6k_matvec", GgmlType::Q6_K, 256}, {"ds4_iq1s_matvec", GgmlType::IQ1_S, 512}};
  const int rows = 9;
  for (const Case& c : cases) {
    const std::int64_t elements = static_cast<std::int64_t>(rows) * c.n;
    const Bytes m = random_matrix(c.type, elements, 71);
    const std::vector<float> w = host_decode(c.type, m, elements);
    const std::vector<float> x = random_vector(static_cast<size_t>(c.n), 72);
    const std::vector<double> xd(x.begin(), x.end());
    const std::vector<float> got = matvec(c.kernel, m, x, c.n, rows);
    for (int r = 0; r < rows; ++r) {
      const RefDot ref = reference_dot(w, r, c.n, xd.data());
      EXPECT_NEAR(got[r], ref.value, kTolerance * ref.magnitude) << c.kernel << " n " << c.n << " row " << r;
    }
    for (int r = rows; r < rows + 8; ++r) EXPECT_EQ(got[r], kUntouched) << c.kernel;
  }
  // Rows shorter than a block are empty sums, and a Q6_K row that is not
  // whole blocks is not read at all: 0 everywhere.
  const Bytes m = random_matrix(GgmlType::Q6_K, 256 * 9, 73);
  const std::vector<float> x = random_vector(300, 74);
  for (const auto& [kernel, n] : {std::pair{"ds4_q6k_matvec", 300}, std::pair{"ds4_q8_matvec", 16},
                                  std::pair{"ds4_iq1s_matvec", 200}}) {
    const std::vector<float> got = matvec(kernel, m, x, n, rows);
    for (int r = 0; r < rows; ++r) EXPECT_EQ(got[r], 0.0f) << kernel << " row " << r;
  }
}

// Row r of the grouped Q8_0 product reads the input slice r / group_rows.
TEST(Deepseek4Kernels, GroupedQ8RowsReadTheirGroupsSlice) {
  const int n = 64, rows = 12;
  const Bytes m = random_matrix(GgmlType::Q8_0, static_cast<std::int64_t>(rows) * n, 75);
  const std::vector<float> w = host_decode(GgmlType::Q8_0, m, static_cast<std::int64_t>(rows) * n);
  for (int group_rows : {1, 4}) {
    const std::vector<float> x = random_vector(static_cast<size_t>(n) * (rows / group_rows), 76);
    const std::vector<float> got = matvec("ds4_q8_grouped_matvec", m, x, n, rows, group_rows);
    for (int r = 0; r < rows; ++r) {
      const std::vector<double> slice(x.begin() + static_cast<long>(r / group_rows) * n,
                                      x.begin() + static_cast<long>(r / group_rows + 1) * n);
      const RefDot ref = reference_dot(w, r, n, slice.data());
      EXPECT_NEAR(got[r], ref.value, kTolerance * ref.magnitude) << "group rows " << group_rows << " row " << r;
    }
  }
}

double clamped_swiglu(double g, double u, double limit) {
  g = std::min(std::max(g, -limit), limit);
  u = std::min(std::max(u, -limit), limit);
  return g / (1.0 + std::exp(-g)) * u;
}

// Grid (rows, experts) over IQ1_S gate and up matrices named by address
// tables; the limit clamps both dots before the SwiGLU. A grid wider than
// the rows writes nothing more.
TEST(Deepseek4Kernels, GroupedIq1sSwigluMatchesTheHostDecode) {
  const int n = 512, rows = 5, experts = 2;
  const std::int64_t elements = static_cast<std::int64_t>(rows) * n;
  std::vector<Bytes> gates, ups;
  std::vector<std::vector<float>> gate_w, up_w;
  for (int e = 0; e < experts; ++e) {
    gates.push_back(random_matrix(GgmlType::IQ1_S, elements, 80 + e));
    ups.push_back(random_matrix(GgmlType::IQ1_S, elements, 90 + e));
    gate_w.push_back(host_decode(GgmlType::IQ1_S, gates.back(), elements));
    up_w.push_back(host_decode(GgmlType::IQ1_S, ups.back(), elements));
  }
  const std::vector<unsigned long long> gate_table = address_table({&gates[0], &gates[1]});
  const std::vector<unsigned long long> up_table = address_table({&ups[0], &ups[1]});
  const std::vector<float> x = random_vector(n, 77);
  const std::vector<double> xd(x.begin(), x.end());
  for (float limit : {10.0f, 0.05f}) {
    std::vector<float> out(static_cast<size_t>(experts) * rows + 4, kUntouched);
    const unsigned long long* g = gate_table.data();
    const unsigned long long* u = up_table.data();
    const float* v = x.data();
    float* o = out.data();
    int nn = n, size = rows, count = experts;
    float lim = limit;
    void* args[] = {&g, &u, &v, &o, &nn, &size, &count, &lim};
    ASSERT_EQ(launch_corpus("ds4_iq1s_grouped_swiglu", rows + 2, experts, 256, args), 0);
    for (int e = 0; e < experts; ++e) {
      for (int r = 0; r < rows; ++r) {
        const RefDot gate = reference_dot(gate_w[e], r, n, xd.data());
        const RefDot up = reference_dot(up_w[e], r, n, xd.data());
        const double slack = kTolerance * (gate.magnitude * std::fabs(up.value) + 2.0 * up.magnitude) + 1e-6;
        EXPECT_NEAR(out[static_cast<size_t>(e) * rows + r], clamped_swiglu(gate.value, up.value, limit), slack)
            << "limit " << limit << " expert " << e << " row " << r;
      }
    }
    for (size_t i = static_cast<size_t>(experts) * rows; i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched);
  }
}

TEST(Deepseek4Kernels, ClampedSwigluClampsBothInputs) {
  const std::vector<float> gate = {0.5f, -3.0f, 40.0f, -40.0f, 2.0f};
  const std::vector<float> up = {2.0f, 1.5f, 30.0f, 1.0f, -25.0f};
  std::vector<float> out(gate.size() + 3, kUntouched);
  const float* g = gate.data();
  const float* u = up.data();
  float* o = out.data();
  int size = static_cast<int>(gate.size());
  float limit = 10.0f;
  void* args[] = {&g, &u, &o, &size, &limit};
  ASSERT_EQ(launch_corpus("ds4_clamped_swiglu", 1, 1, 256, args), 0);
  for (size_t i = 0; i < gate.size(); ++i) EXPECT_NEAR(out[i], clamped_swiglu(gate[i], up[i], 10.0), 1e-5) << i;
  for (size_t i = gate.size(); i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched);
}

// Every weight type the runtime may hold on the device goes to a kernel
// giving the host's products: the DeepSeek4 kernels for Q8_0, Q6_K and
// IQ1_S, the shared ones for the rest (BF16 with its rows and columns the
// other way round). A type without a product launches nothing.
TEST(Deepseek4Kernels, DeviceProductByTypeOnTheCpuBackend) {
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  char error[256] = "";
  ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error), 0) << error;
  const int n = 512, rows = 9;
  const std::vector<float> x = random_vector(n, 78);
  const std::vector<double> xd(x.begin(), x.end());
  for (GgmlType type : {GgmlType::F32, GgmlType::F16, GgmlType::BF16, GgmlType::Q4_0, GgmlType::Q8_0,
                        GgmlType::Q4_K, GgmlType::Q6_K, GgmlType::IQ3_XXS, GgmlType::IQ1_S}) {
    const std::int64_t elements = static_cast<std::int64_t>(rows) * n;
    const Bytes m = type == GgmlType::F16 ? Bytes(static_cast<size_t>(elements) * 2) : random_matrix(type, elements, 79);
    if (type == GgmlType::F16) {
      const std::vector<float> f = random_vector(static_cast<size_t>(elements), 80, 0.05f);
      for (std::int64_t i = 0; i < elements; ++i) {
        const std::uint16_t h = tv::f32_to_half_bits(f[static_cast<size_t>(i)]);
        std::memcpy(m.get() + 2 * i, &h, 2);
      }
    }
    std::vector<float> w(static_cast<size_t>(elements));
    for (int r = 0; r < rows; ++r) tv::decode_row_scalar(m.get(), type, n, static_cast<std::uint64_t>(r), w.data() + r * n);
    std::vector<float> out(rows + 8, kUntouched);
    ASSERT_EQ(tv::ds4_device_matvec_by_type(static_cast<int32_t>(type), m.get(), x.data(), out.data(), n, rows, nullptr), 0)
        << tv::ggml_type_name(type);
    for (int r = 0; r < rows; ++r) {
      const RefDot ref = reference_dot(w, r, n, xd.data());
      // Q8-activation paths of the shared products round the activations.
      EXPECT_NEAR(out[r], ref.value, 1e-2 * ref.magnitude) << tv::ggml_type_name(type) << " row " << r;
    }
    for (int r = rows; r < rows + 8; ++r) EXPECT_EQ(out[r], kUntouched) << tv::ggml_type_name(type);
  }
  std::vector<float> out(rows, kUntouched);
  const Bytes m = random_matrix(GgmlType::Q8_0, static_cast<std::int64_t>(rows) * n, 81);
  EXPECT_EQ(tv::ds4_device_matvec_by_type(3, m.get(), x.data(), out.data(), n, rows, nullptr), -1);  // Q4_1
  EXPECT_EQ(out[0], kUntouched);
  tembrisol_backend_select(0);
}

}  // namespace
