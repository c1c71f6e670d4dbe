// Quantized matrix-vector and grouped-expert exports. On the CPU backend
// every export must give exactly what launching its kernel by name gives,
// and the host decode's answer up to float rounding; on the fake GPU the
// kernel choice, the grids and the codes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "backend/gpu/gpu_device.h"
#include "kernels/corpus_launch.h"
#include "kernels/weight_kernels_util.h"
#include "ops_test_util.h"
#include "quant/ggml_types.h"
#include "quant/planar_q4.h"

namespace tembrisol::v2::testing {
namespace {

using weight_test::Bytes;
using MatvecExport = int (*)(const void*, const float*, float*, int, int, void*);

// Float results of the same terms summed in another order.
void expect_near_reference(const std::vector<float>& got, const std::vector<double>& want,
                           const std::vector<double>& magnitude, const std::string& what) {
  // Both vectors must have one entry per output row.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-5 * magnitude[i] + 1e-30) << what << " output " << i;
}

// Compares bit patterns rather than float values, so +0 and -0 differ and a NaN equals the same
// NaN.
void expect_bitwise(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(corpus_test::bits_of(a[i]), corpus_test::bits_of(b[i])) << what << " output " << i;
}

// out[r] = row r of the decoded matrix . x, with the magnitudes.
void reference_matvec(const std::vector<float>& w, const std::vector<float>& x, int rows, int columns,
                      std::vector<double>* out, std::vector<double>* magnitude) {
  // x is widened to double so the reference sum carries less rounding than the float kernels.
  std::vector<double> xd(x.begin(), x.end());
  out->assign(rows, 0.0);
  magnitude->assign(rows, 0.0);
  for (int r = 0; r < rows; ++r) {
    // reference_dot gives both the dot product and the sum of its absolute terms, which sets the
    // tolerance.
    const weight_test::RefDot d = weight_test::reference_dot(w, r, columns, xd.data());
    (*out)[r] = d.value;
    (*magnitude)[r] = d.magnitude;
  }
}

// Runs a kernel by name through the launch export with the matvec argument
// list, as a host would.
std::vector<float> launch_matvec_by_name(const char* name, unsigned grid, const void* packed, const float* x, int in,
                                         int out, int outputs = -1) {
  // Outputs start at -7 so an entry the kernel never wrote shows up; outputs sizes y independently
  // of out for the bf16 form, whose argument order differs.
  std::vector<float> y(outputs < 0 ? out : outputs, -7.0f);
  float* yp = y.data();
  // The kernel receives the addresses of these parameters and locals, which live until the launch
  // returns.
  void* args[] = {&packed, &x, &yp, &in, &out};
  // EXPECT rather than ASSERT, so y is still returned after a failed launch.
  EXPECT_EQ(tembrisol_gpu_launch_named(name, grid, 1, 256, 0, nullptr, args), 0) << name;
  return y;
}

struct DenseCase {
  const char* what;
  MatvecExport fn;
  GgmlType type;
  // Takes the kernel name the export must launch, so its result can be compared bit for bit with
  // the by-name launch.
  const char* kernel;  // the kernel the export takes on the CPU backend
  // True for the warp kernels, which launch (out + 7) / 8 blocks; false for bf16_matvec, which
  // launches one block per row.
  bool warp;
};

class CpuMatvecOps : public CpuOpsTest {};

TEST_F(CpuMatvecOps, DenseAndKQuantExportsEqualTheirKernelAndTheHostDecode) {
  const DenseCase cases[] = {
      {"q2k", tembrisol_gpu_q2k_matvec_transposed, GgmlType::Q2_K, "q2k_matvec_transposed_warp", true},
      {"q3k", tembrisol_gpu_q3k_matvec_transposed, GgmlType::Q3_K, "q3k_matvec_transposed_warp", true},
      {"q4k", tembrisol_gpu_q4k_matvec_transposed, GgmlType::Q4_K, "q4k_matvec_transposed_warp", true},
      {"q5k", tembrisol_gpu_q5k_matvec_transposed, GgmlType::Q5_K, "q5k_matvec_transposed_warp", true},
      {"q6k", tembrisol_gpu_q6k_matvec_transposed, GgmlType::Q6_K, "q6k_matvec_transposed_warp", true},
      {"q8", tembrisol_gpu_q8_matvec_transposed, GgmlType::Q8_0, "q8_matvec_transposed_warp", true},
      {"bf16", tembrisol_gpu_bf16_matvec_transposed, GgmlType::BF16, "bf16_matvec", false},
  };
  unsigned seed = 10;
  for (const DenseCase& c : cases) {
    // Row counts of 1, 9 and 13; 9 and 13 are not multiples of 8, so the last warp block covers a
    // partial group of rows.
    for (int out : {1, 9, 13}) {
      // 512 columns is two whole 256-value K-quant blocks per row and sixteen Q8_0 blocks.
      const int in = 512;
      // ++seed gives every case and size its own matrix and vector.
      const Bytes w = weight_test::random_matrix(c.type, static_cast<int64_t>(in) * out, ++seed);
      const std::vector<float> x = weight_test::random_vector(in, ++seed);
      std::vector<float> y(out, -7.0f);
      const std::string what = std::string(c.what) + " rows " + std::to_string(out);
      ASSERT_EQ(c.fn(w.get(), x.data(), y.data(), in, out, nullptr), 0) << what;
      // bf16_matvec counts rows first, so its by-name launch passes (out, in).
      const std::vector<float> named =
          c.warp ? launch_matvec_by_name(c.kernel, (out + 7) / 8, w.get(), x.data(), in, out)
                 : launch_matvec_by_name(c.kernel, out, w.get(), x.data(), out, in, out);
      // Bit-for-bit equality shows the export launched the named kernel with the same arguments.
      expect_bitwise(y, named, what);
      std::vector<double> want, magnitude;
      // The host decode of the same bytes gives the float matrix for the double reference.
      reference_matvec(weight_test::host_decode(c.type, w, static_cast<int64_t>(in) * out), x, out, in, &want,
                       &magnitude);
      expect_near_reference(y, want, magnitude, what);
    }
  }
}

// An IQ matrix of random bytes whose block scales are small halves.
Bytes random_iq_matrix(GgmlType type, int64_t elements, unsigned seed) {
  const GgmlTypeTraits* traits = ggml_type_traits(type);
  // elements must be a whole number of blocks for the byte count to cover them.
  const int64_t blocks = elements / traits->block_values;
  Bytes m(static_cast<size_t>(blocks * traits->block_bytes));
  std::mt19937 rng(seed);
  // All bytes start random, so the grid indices and signs take arbitrary values.
  for (size_t i = 0; i < m.size; ++i) m.get()[i] = static_cast<uint8_t>(rng());
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* block = m.get() + b * traits->block_bytes;
    if (type == GgmlType::IQ1_M) {
      // The scale is spread over the top nibbles of the four scale words:
      // 0x2000 (2^-7).
      for (int k = 0; k < 4; ++k) block[48 + 2 * k + 1] = static_cast<uint8_t>((block[48 + 2 * k + 1] & 0x0F) | (k == 3 ? 0x20 : 0));
    } else {
      // Other IQ types get a half-precision 1/256 in each block's first two bytes, keeping decoded
      // magnitudes small.
      const uint16_t d = f32_to_half_bits(1.0f / 256.0f);
      std::memcpy(block, &d, 2);
    }
  }
  return m;
}

float iq_value(GgmlType type, const Bytes& m, uint64_t i) {
  // IQ1_S has its own decoder; every other type goes through the general tensor decode.
  return type == GgmlType::IQ1_S ? qwen_iq1s_value(m.get(), i) : qwen_tensor_value(m.get(), type, i);
}

TEST_F(CpuMatvecOps, IqExportsRunTheirKernelOrRefuseWhenTheCorpusHasNone) {
  const struct {
    const char* prefix;
    MatvecExport fn;
    GgmlType type;
  } cases[] = {
      {"iq1m", tembrisol_gpu_iq1m_matvec_transposed, GgmlType::IQ1_M},
      {"iq1s", tembrisol_gpu_iq1s_matvec_transposed, GgmlType::IQ1_S},
      {"iq2s", tembrisol_gpu_iq2s_matvec_transposed, GgmlType::IQ2_S},
      {"iq2xs", tembrisol_gpu_iq2xs_matvec_transposed, GgmlType::IQ2_XS},
      {"iq2xxs", tembrisol_gpu_iq2xxs_matvec_transposed, GgmlType::IQ2_XXS},
      {"iq3s", tembrisol_gpu_iq3s_matvec_transposed, GgmlType::IQ3_S},
      {"iq3xxs", tembrisol_gpu_iq3xxs_matvec_transposed, GgmlType::IQ3_XXS},
      {"iq4xs", tembrisol_gpu_iq4xs_matvec_transposed, GgmlType::IQ4_XS},
  };
  unsigned seed = 50;
  for (const auto& c : cases) {
    const int in = 512, out = 9;
    const Bytes w = random_iq_matrix(c.type, static_cast<int64_t>(in) * out, ++seed);
    const std::vector<float> x = weight_test::random_vector(in, ++seed);
    std::vector<float> y(out, -7.0f);
    const std::string warp = std::string(c.prefix) + "_matvec_transposed_warp";
    const std::string plain = std::string(c.prefix) + "_matvec_transposed";
    // The CPU backend may lack either kernel, so the test reads which ones exist before judging
    // the export.
    const bool has_warp = emulated_kernel_index(warp.c_str()) >= 0;
    const bool has_plain = emulated_kernel_index(plain.c_str()) >= 0;
    const int status = c.fn(w.get(), x.data(), y.data(), in, out, nullptr);
    // With neither kernel the export must refuse with -1 and leave the output untouched.
    if (!has_warp && !has_plain) {
      EXPECT_EQ(status, -1) << c.prefix;
      EXPECT_EQ(y[0], -7.0f) << c.prefix;
      continue;
    }
    ASSERT_EQ(status, 0) << c.prefix;
    // The warp kernel is preferred when present, so the bitwise comparison also checks the
    // export's choice of kernel.
    const std::vector<float> named = has_warp
                                         ? launch_matvec_by_name(warp.c_str(), (out + 7) / 8, w.get(), x.data(), in, out)
                                         : launch_matvec_by_name(plain.c_str(), out, w.get(), x.data(), in, out);
    expect_bitwise(y, named, c.prefix);
    std::vector<float> decoded(static_cast<size_t>(in) * out);
    // Element-wise decode of the whole 512 x 9 matrix feeds the same double reference as the dense
    // types.
    for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = iq_value(c.type, w, i);
    std::vector<double> want, magnitude;
    reference_matvec(decoded, x, out, in, &want, &magnitude);
    expect_near_reference(y, want, magnitude, c.prefix);
  }
}

TEST_F(CpuMatvecOps, BadArgumentsAreRefusedAndLeaveTheOutputAlone) {
  const Bytes w = weight_test::random_matrix(GgmlType::Q4_K, 256 * 4, 3);
  const std::vector<float> x(256, 1.0f);
  std::vector<float> y(4, -7.0f);
  const MatvecExport exports[] = {tembrisol_gpu_q4k_matvec_transposed, tembrisol_gpu_q8_matvec_transposed,
                                  tembrisol_gpu_bf16_matvec_transposed, tembrisol_gpu_q4k_matvec_subblock,
                                  tembrisol_gpu_iq2xs_matvec_transposed};
  // Each export refuses null weights, input or output, zero columns, zero rows and negative rows.
  for (MatvecExport fn : exports) {
    EXPECT_EQ(fn(nullptr, x.data(), y.data(), 256, 4, nullptr), -1);
    EXPECT_EQ(fn(w.get(), nullptr, y.data(), 256, 4, nullptr), -1);
    EXPECT_EQ(fn(w.get(), x.data(), nullptr, 256, 4, nullptr), -1);
    EXPECT_EQ(fn(w.get(), x.data(), y.data(), 0, 4, nullptr), -1);
    EXPECT_EQ(fn(w.get(), x.data(), y.data(), 256, 0, nullptr), -1);
    EXPECT_EQ(fn(w.get(), x.data(), y.data(), 256, -3, nullptr), -1);
  }
  // The sub-block matvec also refuses 48 columns, which the standard matvecs accept in other
  // forms; 256 is accepted in SubBlockMatvecNeedsItsKernel.
  EXPECT_EQ(tembrisol_gpu_q4k_matvec_subblock(w.get(), x.data(), y.data(), 48, 4, nullptr), -1);
  // None of the refused calls wrote to y.
  for (float v : y) EXPECT_EQ(v, -7.0f);
}

TEST_F(CpuMatvecOps, SubBlockMatvecNeedsItsKernel) {
  const Bytes w = weight_test::random_matrix(GgmlType::Q4_K, 256 * 3, 4);
  const std::vector<float> x = weight_test::random_vector(256, 5);
  std::vector<float> y(3, -7.0f);
  const int status = tembrisol_gpu_q4k_matvec_subblock(w.get(), x.data(), y.data(), 256, 3, nullptr);
  // Without the sub-block kernel the export is refused.
  if (emulated_kernel_index("bailing_q4k_matvec") < 0) {
    EXPECT_EQ(status, -1);
    return;
  }
  ASSERT_EQ(status, 0);
  // One block per row, 3 rows.
  expect_bitwise(y, launch_matvec_by_name("bailing_q4k_matvec", 3, w.get(), x.data(), 256, 3), "subblock");
}

TEST(OperatorExportsBeforeCompile, RequiredSlotsAndTheMapAreEmpty) {
  // Backend state is reset and backend 1 selected, so no compile has filled the required slots or
  // the kernel map yet.
  reset_gpu_backend_for_testing();
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  const Bytes w = weight_test::random_matrix(GgmlType::Q8_0, 64, 1);
  const std::vector<float> x(32, 1.0f);
  std::vector<float> y(2, -7.0f);
  // Matvec, add and norm exports are all refused before a compile, and none writes its output.
  EXPECT_EQ(tembrisol_gpu_q8_matvec_transposed(w.get(), x.data(), y.data(), 32, 2, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_q4k_matvec_transposed(w.get(), x.data(), y.data(), 32, 2, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_scaled_add(y.data(), x.data(), 1.0f, 2), -1);
  EXPECT_EQ(tembrisol_gpu_rms_norm(x.data(), x.data(), y.data(), 2, 1e-6f, 0), -1);
  EXPECT_EQ(y[0], -7.0f);
  // Backend 0 is restored for the tests that follow.
  tembrisol_backend_select(0);
}

// ---- grouped experts -------------------------------------------------------

struct Experts {
  // matrices owns the bytes; table holds their addresses as 64-bit integers, the form the grouped
  // exports take.
  std::vector<Bytes> matrices;
  std::vector<unsigned long long> table;
  // decoded keeps each expert's float decode for the double reference.
  std::vector<std::vector<float>> decoded;
};

Experts random_experts(GgmlType type, int count, int rows, int columns, unsigned seed) {
  Experts e;
  for (int i = 0; i < count; ++i) {
    const int64_t elements = static_cast<int64_t>(rows) * columns;
    // NVFP4 has its own random generator; the other types use the general one.
    e.matrices.push_back(type == GgmlType::NVFP4 ? weight_test::random_nvfp4_matrix(elements, seed + i)
                                                : weight_test::random_matrix(type, elements, seed + i));
    std::vector<float> d(static_cast<size_t>(elements));
    // Each element is decoded through the same tensor decode the reference relies on elsewhere.
    for (int64_t k = 0; k < elements; ++k) d[k] = qwen_tensor_value(e.matrices.back().get(), type, k);
    e.decoded.push_back(std::move(d));
  }
  // Filled after the loop, so no later push_back can move a matrix whose address is already
  // recorded.
  for (const Bytes& m : e.matrices) e.table.push_back(reinterpret_cast<unsigned long long>(m.get()));
  return e;
}

using AccumulateExport = int (*)(const unsigned long long*, const float*, float*, const float*, int, int, int, void*);
using SwigluExport = int (*)(const unsigned long long*, const unsigned long long*, const float*, float*, int, int, int,
                             void*);

// output[r] (added to) = sum over e of weights[e] * down_e row r . activated_e.
void check_accumulate(AccumulateExport fn, const char* kernel, unsigned grid, const Experts& down, int in, int out,
                      const std::string& what) {
  // The expert count comes from the table, one entry per expert.
  const int experts = static_cast<int>(down.table.size());
  const std::vector<float> activated = weight_test::random_vector(static_cast<size_t>(experts) * in, 91);
  // Three weights, so down must hold at most three experts; every caller passes exactly three.
  const std::vector<float> weights = {0.5f, 0.3f, 0.2f};
  // y starts from random values, so an export that overwrote rather than added would fail.
  const std::vector<float> start = weight_test::random_vector(out, 92);
  std::vector<float> y = start;
  ASSERT_EQ(fn(down.table.data(), activated.data(), y.data(), weights.data(), in, out, experts, nullptr), 0) << what;
  std::vector<float> named = start;
  {
    const unsigned long long* table = down.table.data();
    const float* a = activated.data();
    float* o = named.data();
    const float* wp = weights.data();
    // Named copies so their addresses can go into the argument list.
    int i = in, n = out, e = experts;
    void* args[] = {&table, &a, &o, &wp, &i, &n, &e};
    ASSERT_EQ(tembrisol_gpu_launch_named(kernel, grid, 1, 256, 0, nullptr, args), 0) << kernel;
  }
  expect_bitwise(y, named, what);
  for (int r = 0; r < out; ++r) {
    // The start value is part of both the expected sum and its magnitude.
    double want = start[r], magnitude = std::fabs(start[r]);
    for (int e = 0; e < experts; ++e) {
      for (int c = 0; c < in; ++c) {
        const double term = static_cast<double>(weights[e]) * down.decoded[e][static_cast<size_t>(r) * in + c] *
                            activated[static_cast<size_t>(e) * in + c];
        want += term;
        magnitude += std::fabs(term);
      }
    }
    // 2e-5 times the summed absolute terms, as in the dense matvec checks.
    ASSERT_NEAR(y[r], want, 2e-5 * magnitude) << what << " row " << r;
  }
}

TEST_F(CpuMatvecOps, GroupedAccumulateExportsAddTheRoutedSum) {
  const int in = 256, out = 9;
  const struct {
    AccumulateExport fn;
    GgmlType type;
    const char* kernel;
  } cases[] = {
      {tembrisol_gpu_q4k_grouped_accumulate, GgmlType::Q4_K, "q4k_grouped_accumulate"},
      {tembrisol_gpu_q5k_grouped_accumulate, GgmlType::Q5_K, "q5k_grouped_accumulate"},
      {tembrisol_gpu_q6_grouped_accumulate, GgmlType::Q6_K, "q6k_grouped_accumulate"},
      {tembrisol_gpu_q8_grouped_accumulate, GgmlType::Q8_0, "q8_grouped_accumulate"},
      {tembrisol_gpu_nvfp4_grouped_accumulate, GgmlType::NVFP4, "nvfp4_grouped_accumulate"},
  };
  unsigned seed = 200;
  for (const auto& c : cases) {
    const Experts down = random_experts(c.type, 3, out, in, seed += 10);
    // One block per output row, 9 blocks.
    check_accumulate(c.fn, c.kernel, out, down, in, out, c.kernel);
  }
  // The NVFP4 warp-per-row form: only the first character of the switch counts.
  const Experts down = random_experts(GgmlType::NVFP4, 3, out, in, 300);
  // Both "1" and "10" select the tiled kernel.
  for (const char* value : {"1", "10"}) {
    ScopedEnv tiled("TEMBRISOL_NVFP4_TILED", value);
    check_accumulate(tembrisol_gpu_nvfp4_grouped_accumulate, "nvfp4_grouped_accumulate_tiled", (out + 7) / 8, down,
                     in, out, std::string("tiled ") + value);
  }
  // "0" and the empty string both keep the plain one-block-per-row kernel.
  for (const char* value : {"0", ""}) {
    ScopedEnv plain("TEMBRISOL_NVFP4_TILED", value);
    check_accumulate(tembrisol_gpu_nvfp4_grouped_accumulate, "nvfp4_grouped_accumulate", out, down, in, out,
                     std::string("plain '") + value + "'");
  }
}

// activated[e * out + r] = silu(gate_e row r . x) * (up_e row r . x).
void check_swiglu(SwigluExport fn, const char* kernel, unsigned grid_x, GgmlType type, bool nvfp4_scales,
                  const std::string& what) {
  const int in = 256, out = 9, experts = 3;
  const Experts gate = random_experts(type, experts, out, in, 400);
  const Experts up = random_experts(type, experts, out, in, 500);
  // Input drawn with standard deviation 4, giving gate values large enough for the silu to leave
  // its near-linear range.
  const std::vector<float> x = weight_test::random_vector(in, 93, 4.0f);
  // activated holds experts * out values, expert-major: entry e * 9 + r.
  std::vector<float> activated(static_cast<size_t>(experts) * out, -7.0f);
  ASSERT_EQ(fn(gate.table.data(), up.table.data(), x.data(), activated.data(), in, out, experts, nullptr), 0)
      << what;
  std::vector<float> named(activated.size(), -7.0f);
  {
    const unsigned long long* g = gate.table.data();
    const unsigned long long* u = up.table.data();
    const float* xp = x.data();
    float* a = named.data();
    int i = in, n = out, e = experts;
    const float* no_scales = nullptr;
    // Two null scale pointers fill the kernel's last two arguments.
    void* args[] = {&g, &u, &xp, &a, &i, &n, &e, &no_scales, &no_scales};
    // grid_y is the expert count, so each expert gets its own row of blocks.
    ASSERT_EQ(tembrisol_gpu_launch_named(kernel, grid_x, experts, 256, 0, nullptr, args), 0) << kernel;
  }
  (void)nvfp4_scales;
  expect_bitwise(activated, named, what);
  std::vector<double> xd(x.begin(), x.end());
  for (int e = 0; e < experts; ++e) {
    for (int r = 0; r < out; ++r) {
      const weight_test::RefDot g = weight_test::reference_dot(gate.decoded[e], r, in, xd.data());
      const weight_test::RefDot u = weight_test::reference_dot(up.decoded[e], r, in, xd.data());
      const double want = weight_test::expert_silu_reference(g.value) * u.value;
      // Tolerance scales like the error of a product: 1e-4 times (|u| * the gate's magnitude + |g|
      // * the up magnitude), plus 1e-6 as a floor.
      const double tolerance = 1e-4 * (std::fabs(u.value) * g.magnitude + std::fabs(g.value) * u.magnitude) + 1e-6;
      ASSERT_NEAR(activated[static_cast<size_t>(e) * out + r], want, tolerance) << what << " " << e << "/" << r;
    }
  }
}

TEST_F(CpuMatvecOps, GroupedSwigluExportsStoreEachExpertsActivation) {
  // Plain kernels launch one block per row, 9 blocks.
  check_swiglu(tembrisol_gpu_q5_grouped_swiglu, "q5k_grouped_swiglu", 9, GgmlType::Q5_K, false, "q5k");
  check_swiglu(tembrisol_gpu_nvfp4_grouped_swiglu, "nvfp4_grouped_swiglu", 9, GgmlType::NVFP4, true, "nvfp4");
  // With the switch on, the NVFP4 swiglu takes the tiled kernel on 2 blocks.
  ScopedEnv tiled("TEMBRISOL_NVFP4_TILED", "1");
  check_swiglu(tembrisol_gpu_nvfp4_grouped_swiglu, "nvfp4_grouped_swiglu_tiled", 2, GgmlType::NVFP4, true,
               "nvfp4 tiled");
}

TEST_F(CpuMatvecOps, GroupedExportsRefuseBadArguments) {
  const Experts down = random_experts(GgmlType::Q8_0, 1, 2, 32, 1);
  const std::vector<float> v(64, 1.0f);
  std::vector<float> y(64, -7.0f);
  const unsigned long long* t = down.table.data();
  // Refused: null table, null weights, zero experts, zero columns, null up table and negative
  // rows, each leaving y as it was.
  EXPECT_EQ(tembrisol_gpu_q8_grouped_accumulate(nullptr, v.data(), y.data(), v.data(), 32, 2, 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_q8_grouped_accumulate(t, v.data(), y.data(), nullptr, 32, 2, 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_q8_grouped_accumulate(t, v.data(), y.data(), v.data(), 32, 2, 0, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_nvfp4_grouped_accumulate(t, v.data(), y.data(), v.data(), 0, 2, 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_q5_grouped_swiglu(t, nullptr, v.data(), y.data(), 32, 2, 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_nvfp4_grouped_swiglu(t, t, v.data(), y.data(), 32, -1, 1, nullptr), -1);
  for (float value : y) EXPECT_EQ(value, -7.0f);
}

// ---- PlanarQ4 ----------------------------------------------------------------

struct Planar {
  // Same layout as the delta test's PlanarQ4 matrix, but with smaller scales, [1/512, 1/64].
  Bytes nibbles;
  std::vector<uint16_t> scales;
  Planar(int rows, int columns, unsigned seed)
      : nibbles(static_cast<size_t>(rows) * columns / 2), scales(static_cast<size_t>(rows) * columns / 32) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < nibbles.size; ++i) nibbles.get()[i] = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> scale(1.0f / 512.0f, 1.0f / 64.0f);
    for (uint16_t& s : scales) s = f32_to_half_bits(scale(rng));
  }
};

TEST_F(CpuMatvecOps, PlanarQ4ExportsRunOnTheCpuBackendToo) {
  // 24 x 96 gives 1152 nibble bytes and 72 scales.
  const int rows = 24, columns = 96;
  const Planar m(rows, columns, 7);
  const std::vector<float> x = weight_test::random_vector(columns, 8);
  std::vector<float> y(rows, -7.0f), host(rows, 0.0f), named(rows, -7.0f);
  ASSERT_EQ(tembrisol_gpu_q4_matvec(m.nibbles.get(), m.scales.data(), x.data(), y.data(), nullptr, rows, columns), 0);
  {
    const void* n = m.nibbles.get();
    const uint16_t* s = m.scales.data();
    const float* xp = x.data();
    float* o = named.data();
    int r = rows, c = columns;
    void* args[] = {&n, &s, &xp, &o, &r, &c};
    // One block per row, 24 blocks.
    ASSERT_EQ(tembrisol_gpu_launch_named("q4_matvec", rows, 1, 256, 0, nullptr, args), 0);
  }
  expect_bitwise(y, named, "q4_matvec");
  // The host PlanarQ4 matvec is the reference, held to a relative 1e-4.
  ASSERT_EQ(tembrisol_q4_matvec(m.nibbles.get(), m.scales.data(), x.data(), host.data(), rows, columns), 0);
  for (int r = 0; r < rows; ++r) EXPECT_NEAR(y[r], host[r], 1e-4f * (1.0f + std::fabs(host[r]))) << r;
  // A null nibble pointer and zero rows are both refused.
  EXPECT_EQ(tembrisol_gpu_q4_matvec(nullptr, m.scales.data(), x.data(), y.data(), nullptr, rows, columns), -1);
  EXPECT_EQ(tembrisol_gpu_q4_matvec(m.nibbles.get(), m.scales.data(), x.data(), y.data(), nullptr, 0, columns), -1);
}

TEST_F(CpuMatvecOps, PlanarQ4MoeEqualsTheHostMixture) {
  const int experts = 3, hidden = 64, inter = 32;
  std::vector<Planar> gate_up, down;
  for (int e = 0; e < experts; ++e) {
    gate_up.emplace_back(2 * inter, hidden, 20 + e);
    down.emplace_back(hidden, inter, 40 + e);
  }
  // Device tables are integer addresses and host tables are typed pointers, both to the same
  // matrices.
  std::vector<unsigned long long> gun, gus, dn, ds;
  std::vector<const uint8_t*> hgun, hdn;
  std::vector<const uint16_t*> hgus, hds;
  for (int e = 0; e < experts; ++e) {
    gun.push_back(reinterpret_cast<unsigned long long>(gate_up[e].nibbles.get()));
    gus.push_back(reinterpret_cast<unsigned long long>(gate_up[e].scales.data()));
    dn.push_back(reinterpret_cast<unsigned long long>(down[e].nibbles.get()));
    ds.push_back(reinterpret_cast<unsigned long long>(down[e].scales.data()));
    hgun.push_back(gate_up[e].nibbles.get());
    hgus.push_back(gate_up[e].scales.data());
    hdn.push_back(down[e].nibbles.get());
    hds.push_back(down[e].scales.data());
  }
  // Three experts with weights summing to one.
  const std::vector<float> weights = {0.6f, 0.3f, 0.1f};
  // Input drawn with standard deviation 8, larger than elsewhere.
  const std::vector<float> x = weight_test::random_vector(hidden, 9, 8.0f);
  // intermediate holds experts * inter = 96 floats, one inter-sized slice per expert.
  std::vector<float> intermediate(static_cast<size_t>(experts) * inter), y(hidden, -7.0f), host(hidden);
  int reserved = 0;
  ASSERT_EQ(tembrisol_gpu_q4_moe(gun.data(), gus.data(), dn.data(), ds.data(), weights.data(), x.data(), &reserved,
                                 intermediate.data(), y.data(), nullptr, experts, hidden, inter),
            0);
  ASSERT_EQ(tembrisol_q4_moe(hgun.data(), hgus.data(), hdn.data(), hds.data(), weights.data(), x.data(), host.data(),
                             experts, hidden, inter),
            0);
  for (int i = 0; i < hidden; ++i) EXPECT_NEAR(y[i], host[i], 1e-4f * (1.0f + std::fabs(host[i]))) << i;
  // The reserved pointer is required though never read.
  EXPECT_EQ(tembrisol_gpu_q4_moe(gun.data(), gus.data(), dn.data(), ds.data(), weights.data(), x.data(), nullptr,
                                 intermediate.data(), y.data(), nullptr, experts, hidden, inter),
            -1);
  // Zero experts is refused.
  EXPECT_EQ(tembrisol_gpu_q4_moe(gun.data(), gus.data(), dn.data(), ds.data(), weights.data(), x.data(), &reserved,
                                 intermediate.data(), y.data(), nullptr, 0, hidden, inter),
            -1);
}

// ---- the GPU forms over the fake driver ---------------------------------------

class FakeMatvecOps : public FakeOpsTest {};

TEST_F(FakeMatvecOps, WarpKernelFirstThenTheBlockPerRowKernelThenNone) {
  // Both the warp and the block-per-row kernel are compiled, so the export must choose the warp
  // one.
  compile_gpu({"q4k_matvec_transposed_warp", "q4k_matvec_transposed"});
  const KernelHandle warp = handle_of("q4k_matvec_transposed_warp");
  std::vector<float> buffer(64);
  for (int out : {1, 8, 9}) {
    cu->launch_log_count = 0;
    ASSERT_EQ(tembrisol_gpu_q4k_matvec_transposed(buffer.data(), buffer.data(), buffer.data(), 256, out, nullptr), 0);
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].function, warp);
    // Grids for out 1, 8 and 9 are 1, 1 and 2 blocks of eight rows.
    EXPECT_EQ(launches()[0].grid_x, static_cast<unsigned>((out + 7) / 8)) << out;
    EXPECT_EQ(launches()[0].grid_y, 1u);
    EXPECT_EQ(launches()[0].block_x, 256u);
    // No dynamic shared memory is requested.
    EXPECT_EQ(launches()[0].shared, 0u);
  }
  // Only the block-per-row kernel is compiled now, so the export falls back to one block per row,
  // 9 blocks.
  reset_kernel_map_for_testing();
  compile_gpu({"q4k_matvec_transposed"});
  ASSERT_EQ(tembrisol_gpu_q4k_matvec_transposed(buffer.data(), buffer.data(), buffer.data(), 256, 9, nullptr), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].function, handle_of("q4k_matvec_transposed"));
  EXPECT_EQ(launches()[0].grid_x, 9u);
  reset_kernel_map_for_testing();
  // With neither q4k kernel in the map, the export is refused without any launch.
  compile_gpu();
  EXPECT_EQ(tembrisol_gpu_q4k_matvec_transposed(buffer.data(), buffer.data(), buffer.data(), 256, 9, nullptr), -1);
  EXPECT_EQ(cu->launch_calls, 0);
}

TEST_F(FakeMatvecOps, SlotKernelsGridsAndLaunchFailures) {
  std::vector<float> b(64);
  // Any address serves as a table here, because the kernels are only recorded, not run.
  const unsigned long long* table = reinterpret_cast<const unsigned long long*>(b.data());
  // Before the compile, the q8 export is refused.
  EXPECT_EQ(tembrisol_gpu_q8_matvec_transposed(b.data(), b.data(), b.data(), 32, 9, nullptr), -1);  // no compile yet
  compile_gpu();
  ASSERT_EQ(tembrisol_gpu_q8_matvec_transposed(b.data(), b.data(), b.data(), 32, 9, nullptr), 0);
  ASSERT_EQ(tembrisol_gpu_bf16_matvec_transposed(b.data(), b.data(), b.data(), 32, 9, nullptr), 0);
  ASSERT_EQ(tembrisol_gpu_q6_grouped_accumulate(table, b.data(), b.data(), b.data(), 256, 9, 4, nullptr), 0);
  ASSERT_EQ(tembrisol_gpu_q5_grouped_swiglu(table, table, b.data(), b.data(), 256, 9, 4, nullptr), 0);
  ASSERT_EQ(tembrisol_gpu_nvfp4_grouped_swiglu(table, table, b.data(), b.data(), 256, 9, 4, nullptr), 0);
  ASSERT_EQ(tembrisol_gpu_nvfp4_grouped_accumulate(table, b.data(), b.data(), b.data(), 256, 9, 4, nullptr), 0);
  {
    ScopedEnv tiled("TEMBRISOL_NVFP4_TILED", "1");
    ASSERT_EQ(tembrisol_gpu_nvfp4_grouped_swiglu(table, table, b.data(), b.data(), 256, 9, 4, nullptr), 0);
    ASSERT_EQ(tembrisol_gpu_nvfp4_grouped_accumulate(table, b.data(), b.data(), b.data(), 256, 9, 4, nullptr), 0);
  }
  // Each entry is kernel, grid_x, grid_y: the q8 warp covers 9 rows in 2 blocks; swiglu gets
  // grid_y 4, one per expert; accumulate keeps grid_y 1; tiled forms use 2 blocks.
  const std::vector<std::tuple<RequiredKernel, unsigned, unsigned>> want = {
      {RequiredKernel::Q8MatvecTransposedWarp, 2, 1},   {RequiredKernel::Bf16Matvec, 9, 1},
      {RequiredKernel::Q6kGroupedAccumulate, 9, 1},     {RequiredKernel::Q5kGroupedSwiglu, 9, 4},
      {RequiredKernel::Nvfp4GroupedSwiglu, 9, 4},       {RequiredKernel::Nvfp4GroupedAccumulate, 9, 1},
      {RequiredKernel::Nvfp4GroupedSwigluTiled, 2, 4},  {RequiredKernel::Nvfp4GroupedAccumulateTiled, 2, 1},
  };
  const auto log = launches();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].function, required_kernel(std::get<0>(want[i]))) << i;
    EXPECT_EQ(log[i].grid_x, std::get<1>(want[i])) << i;
    EXPECT_EQ(log[i].grid_y, std::get<2>(want[i])) << i;
  }
  // A failed launch gives -2 for the matvec and grouped exports alike.
  cu->launch_result = 1;
  EXPECT_EQ(tembrisol_gpu_q8_matvec_transposed(b.data(), b.data(), b.data(), 32, 9, nullptr), -2);
  EXPECT_EQ(tembrisol_gpu_q4k_grouped_accumulate(table, b.data(), b.data(), b.data(), 256, 9, 4, nullptr), -2);
}

TEST_F(FakeMatvecOps, SubBlockMatvecIsFoundByNameAndNeedsWholeSubBlocks) {
  compile_gpu();
  std::vector<float> b(64);
  // With no sub-block kernel found by name, the export is refused.
  EXPECT_EQ(tembrisol_gpu_q4k_matvec_subblock(b.data(), b.data(), b.data(), 256, 5, nullptr), -1);
  const KernelHandle subblock = stand_in("bailing_q4k_matvec");
  // 48 columns is refused before any launch, even with the kernel present.
  EXPECT_EQ(tembrisol_gpu_q4k_matvec_subblock(b.data(), b.data(), b.data(), 48, 5, nullptr), -1);
  EXPECT_EQ(cu->launch_calls, 0);
  ASSERT_EQ(tembrisol_gpu_q4k_matvec_subblock(b.data(), b.data(), b.data(), 256, 5, nullptr), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].function, subblock);
  // One block per row, 5 blocks.
  EXPECT_EQ(launches()[0].grid_x, 5u);
}

TEST_F(FakeMatvecOps, PlanarQ4ExportsNeedTheContextAndNumberTheirLaunches) {
  std::vector<float> b(64);
  const unsigned long long* table = reinterpret_cast<const unsigned long long*>(b.data());
  const uint16_t* scales = reinterpret_cast<const uint16_t*>(b.data());
  int reserved = 0;
  compile_gpu();
  // The mixture is two launches: the batched silu over 32 intermediate rows and 3 experts, then
  // the weighted matvec over 64 hidden rows.
  ASSERT_EQ(tembrisol_gpu_q4_moe(table, table, table, table, b.data(), b.data(), &reserved, b.data(), b.data(),
                                 nullptr, 3, 64, 32),
            0);
  const auto log = launches();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].function, required_kernel(RequiredKernel::Q4SiluBatched));
  EXPECT_EQ(log[0].grid_x, 32u);
  EXPECT_EQ(log[0].grid_y, 3u);
  EXPECT_EQ(log[1].function, required_kernel(RequiredKernel::Q4BatchedWeightedMatvec));
  EXPECT_EQ(log[1].grid_x, 64u);
  cu->launch_result = 1;
  cu->launch_calls = 0;
  // A failure at the first launch gives -2; a failure at the second gives -3, so the code tells
  // which of the two steps failed.
  cu->launch_fail_at = 1;
  EXPECT_EQ(tembrisol_gpu_q4_moe(table, table, table, table, b.data(), b.data(), &reserved, b.data(), b.data(),
                                 nullptr, 3, 64, 32),
            -2);
  cu->launch_calls = 0;
  cu->launch_fail_at = 2;
  EXPECT_EQ(tembrisol_gpu_q4_moe(table, table, table, table, b.data(), b.data(), &reserved, b.data(), b.data(),
                                 nullptr, 3, 64, 32),
            -3);
  cu->launch_fail_at = 0;
  // With the fail-at count cleared and launch_result still 1, the plain PlanarQ4 matvec's launch
  // fails with -2.
  EXPECT_EQ(tembrisol_gpu_q4_matvec(b.data(), scales, b.data(), b.data(), nullptr, 4, 32), -2);
  // Without the primary context nothing is launched.
  reset_gpu_device_for_testing();
  cu->launch_calls = 0;
  EXPECT_EQ(tembrisol_gpu_q4_matvec(b.data(), scales, b.data(), b.data(), nullptr, 4, 32), -1);
  EXPECT_EQ(tembrisol_gpu_q4_moe(table, table, table, table, b.data(), b.data(), &reserved, b.data(), b.data(),
                                 nullptr, 3, 64, 32),
            -1);
  EXPECT_EQ(cu->launch_calls, 0);
}

}  // namespace
}  // namespace tembrisol::v2::testing
