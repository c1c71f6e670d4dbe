// NVFP4 cuBLASLt exports on the fake GPU. The preparation kernels run as
// CPU kernels and the fake cuBLASLt computes the block-scaled FP4 GEMM from
// the descriptor, layouts and scale pointers it is given, so the results
// check the whole chain: repacks, quantizers, the GEMM shapes, alphas and
// betas, the scratch layout. Activations are chosen exactly representable
// in NVFP4 where the reference cannot follow a rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "backend/gpu/gpu_state.h"
#include "backend/ops/nvfp4_lt.h"
#include "backend/ops/nvfp4_moe_ops.h"
#include "kernels/weight_kernels_util.h"
#include "ops_test_util.h"
#include "quant/small_floats.h"

namespace tembrisol::v2::testing {
namespace {

using weight_test::Bytes;

// Pairs a random NVFP4-encoded matrix with its decoded values in row-major order, so one object
// feeds the exports (through bytes) and the host reference (through at). bytes owns the encoded
// buffer.
struct Nvfp4Matrix {
  Bytes bytes;
  std::vector<float> values;
  int rows, columns;
  // rows_ * columns_ is widened to 64 bits before the multiply, so large shapes do not overflow
  // int.
  Nvfp4Matrix(int rows_, int columns_, unsigned seed)
      : bytes(weight_test::random_nvfp4_matrix(static_cast<int64_t>(rows_) * columns_, seed)),
        rows(rows_),
        columns(columns_) {
    values.resize(static_cast<size_t>(rows) * columns);
    // Each reference value comes from qwen_nvfp4_value at the same flat index that at() later
    // computes.
    for (size_t i = 0; i < values.size(); ++i) values[i] = qwen_nvfp4_value(bytes.get(), i);
  }
  // Flat index r * columns + c. PreparedExpertLayout's code_of assumes this same row-major
  // numbering.
  double at(int r, int c) const { return values[static_cast<size_t>(r) * columns + c]; }
  // The pointer as an integer. MoeCase stores these in the expert tables that the MoE exports
  // take.
  unsigned long long address() const { return reinterpret_cast<unsigned long long>(bytes.get()); }
};

// Values the FP4 quantizer keeps exactly: per 16, a power-of-two scale times
// E2M1 levels, the first of them +-6 (so the group's maximum is 6 x scale).
std::vector<float> exact_fp4_values(size_t count, unsigned seed) {
  // A fixed seed makes every run draw the same values.
  std::mt19937 rng(seed);
  std::vector<float> v(count);
  // Only whole groups of 16 are filled. A count that is not a multiple of 16 leaves its tail at
  // the zeros set by the vector constructor.
  for (size_t g = 0; g < count / 16; ++g) {
    // The scale is 2^(r - 3) with r in 0..3, so it is 1/8, 1/4, 1/2 or 1. For r = 1 the scale is
    // 0.25, and with the group's lead of 6 the maximum is 1.5.
    const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 4) - 3);
    for (int k = 0; k < 16; ++k) v[16 * g + k] = scale * kE2m1Values[k == 0 ? (rng() % 2 ? 7 : 15) : rng() % 16];
  }
  return v;
}

// The quantizer's own rounding of one group of 16: E4M3 scale of max / 6
// (never 0 for a non-zero group), each value to the nearest E2M1 level,
// ties to the even code; returns the values the GEMM sees.
void host_fp4_group(const float* v, float* out) {
  float amax = 0.0f;
  for (int k = 0; k < 16; ++k) amax = std::fmax(amax, std::fabs(v[k]));
  // Written as !(amax > 0) so that a NaN maximum also gives an all-zero group.
  if (!(amax > 0.0f)) {
    for (int k = 0; k < 16; ++k) out[k] = 0.0f;
    return;
  }
  // Example: amax 3 gives 3 / 6 = 0.5, which E4M3 holds exactly, so the scale is 0.5.
  uint8_t code = f32_to_e4m3(amax * (1.0f / 6.0f));
  // When amax / 6 rounds to an E4M3 zero, code 1 is used instead, so the scale is non-zero and the
  // inverse on the next lines stays finite.
  if (e4m3_to_f32(code) == 0.0f) code = 1;
  const float scale = e4m3_to_f32(code);
  const float inverse = 1.0f / scale;
  static const float magnitudes[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  for (int k = 0; k < 16; ++k) {
    // The product is formed in float, as the quantizer would form it, and only then widened to
    // double for the distance search.
    const double a = std::fabs(static_cast<double>(v[k] * inverse));
    int best = 0;
    // Linear search for the nearest level. magnitudes[c] is the value of code c, so code order and
    // value order are the same.
    for (int c = 1; c < 8; ++c) {
      const double d = std::fabs(a - magnitudes[c]), best_d = std::fabs(a - magnitudes[best]);
      // On an exact tie the even index wins. With a = 2.5 the levels 2 (c = 4) and 3 (c = 5) are
      // equally far, so the result stays 2. With a = 0.25 the tie between 0 and 0.5 stays at 0.
      if (d < best_d || (d == best_d && (c & 1) == 0)) best = c;
    }
    // Any value past 6 saturates at the largest level, 6 times the scale.
    if (a > 6.0) best = 7;
    // The sign comes from signbit, so a negative input that rounds to zero keeps its sign as -0.
    out[k] = (std::signbit(v[k]) ? -1.0f : 1.0f) * magnitudes[best] * scale;
  }
}

// The tolerance is relative to the sum of the absolute terms, not to the result, so cancelling
// sums are not held to an impossible bound. The 1e-30 keeps the bound positive when every term is
// zero.
void expect_close(float got, double want, double magnitude, const std::string& what) {
  // ASSERT_NEAR in a void helper returns from the helper only. The test is still marked failed.
  ASSERT_NEAR(got, want, 1e-5 * magnitude + 1e-30) << what;
}

// The fixture for the numeric tests: the preparation kernels really compute on the CPU, so the
// outputs can be checked against host arithmetic.
class FakeNvfp4Ops : public FakeOpsTest {
 protected:
  void SetUp() override {
    FakeOpsTest::SetUp();
    // Runs after the base SetUp, which brings up the fake GPU that the kernels are mapped onto.
    map_cpu_kernels();
  }

  // output[n * M + m] = alpha * W row m . X row n.
  void expect_matmul(const std::vector<float>& out, const Nvfp4Matrix& w, const std::vector<float>& x, int tokens,
                     float alpha, const std::string& what) {
    for (int n = 0; n < tokens; ++n) {
      for (int m = 0; m < w.rows; ++m) {
        // magnitude sums |term| so the tolerance follows the size of the terms rather than the
        // possibly cancelled sum.
        double sum = 0.0, magnitude = 0.0;
        for (int k = 0; k < w.columns; ++k) {
          const double term = w.at(m, k) * x[static_cast<size_t>(n) * w.columns + k];
          sum += term;
          magnitude += std::fabs(term);
        }
        // Both the expected value and its tolerance are scaled by alpha, by |alpha| for the
        // tolerance.
        expect_close(out[static_cast<size_t>(n) * w.rows + m], alpha * sum, std::fabs(alpha) * magnitude,
                     what + " token " + std::to_string(n) + " row " + std::to_string(m));
      }
    }
  }
};

TEST_F(FakeNvfp4Ops, MatmulGivesTheNvfp4ProductAndReusesOnePlanPerShape) {
  const int k = 128, m = 32, n = 3;
  const Nvfp4Matrix w(m, k, 1), w2(m, k, 2);
  const std::vector<float> x = exact_fp4_values(static_cast<size_t>(n) * k, 3);
  // Prefilled with -7 so that any entry the GEMM fails to write shows up as a mismatch.
  std::vector<float> out(static_cast<size_t>(n) * m, -7.0f);
  // K 128, M 32, N 3, alpha 0.5. This first call builds the single plan for this shape.
  ASSERT_EQ(tembrisol_gpu_nvfp4_matmul_cublas(w.bytes.get(), x.data(), out.data(), nullptr, k, m, n, 0.5f), 0);
  expect_matmul(out, w, x, n, 0.5f, "first");
  // Same shape with other weights and alpha 1: the cached plan must be reused, as the counters
  // below confirm.
  ASSERT_EQ(tembrisol_gpu_nvfp4_matmul_cublas(w2.bytes.get(), x.data(), out.data(), nullptr, k, m, n, 1.0f), 0);
  expect_matmul(out, w2, x, n, 1.0f, "second weights");
  // One descriptor and one heuristic query in total, for two matmuls.
  EXPECT_EQ(cu->lt_desc_create_calls, 1);
  EXPECT_EQ(cu->lt_heuristic_calls, 1);
  ASSERT_EQ(cu->lt_matmul_calls, 2);
  // What the plan was made of: FP4 A (K x M) and B (K x N), f32 C and D,
  // A transposed, VEC16 UE4M3 scales, f32 compute and scale, no workspace.
  EXPECT_EQ(cu->lt_desc_compute_type, 68);
  EXPECT_EQ(cu->lt_desc_scale_type, 0);
  // Layouts are recorded in creation order. With only one plan built, entries 0 to 3 are its A, B,
  // C and D.
  const auto& a = cu->lt_layouts[0];
  const auto& b = cu->lt_layouts[1];
  const auto& c = cu->lt_layouts[2];
  const auto& d = cu->lt_layouts[3];
  // A is K x M = 128 x 32 with leading dimension K.
  EXPECT_EQ(std::make_tuple(a.type, a.rows, a.columns, a.ld), std::make_tuple(33, 128ull, 32ull, 128LL));
  // B is K x N = 128 x 3 with leading dimension K.
  EXPECT_EQ(std::make_tuple(b.type, b.rows, b.columns, b.ld), std::make_tuple(33, 128ull, 3ull, 128LL));
  // C and D are M x N = 32 x 3 with leading dimension M, matching the output index n * M + m.
  EXPECT_EQ(std::make_tuple(c.type, c.rows, c.columns, c.ld), std::make_tuple(0, 32ull, 3ull, 32LL));
  EXPECT_EQ(std::make_tuple(d.type, d.rows, d.columns, d.ld), std::make_tuple(0, 32ull, 3ull, 32LL));
  EXPECT_EQ(cu->lt_pref_max_workspace, 0ull);
  // Every preference object created while planning was destroyed again.
  EXPECT_EQ(cu->lt_pref_create_calls, cu->lt_pref_destroy_calls);
  // lt_log[1] is the second matmul, so its alpha is that call's 1.0.
  const auto& call = cu->lt_log[1];
  EXPECT_EQ(std::make_tuple(call.transa, call.transb, call.a_scale_mode, call.b_scale_mode), std::make_tuple(1, 0, 1, 1));
  // beta is 0, so the -7 fill in C never reaches D.
  EXPECT_EQ(std::make_tuple(call.alpha, call.beta, call.workspace_null, call.workspace_bytes),
            std::make_tuple(1.0f, 0.0f, 1, 0ull));
  // The scratch buffers are the operands.
  const Nvfp4Scratch& scratch = gpu_shared_state().scratch;
  // The weight operand is the repacked scratch buffer, not the caller's bytes.
  EXPECT_EQ(call.a, reinterpret_cast<const void*>(scratch.buffers[kScratchWeightValues]));
  EXPECT_EQ(call.a_scales, reinterpret_cast<const void*>(scratch.buffers[kScratchWeightScales]));
  EXPECT_EQ(call.b, reinterpret_cast<const void*>(scratch.buffers[kScratchActivationValues]));
  EXPECT_EQ(call.b_scales, reinterpret_cast<const void*>(scratch.buffers[kScratchActivationScales]));
  // C and D both point at the caller's output. With beta 0, C's contents do not matter.
  EXPECT_EQ(call.c, out.data());
  EXPECT_EQ(call.d, out.data());
}

TEST_F(FakeNvfp4Ops, MatmulArgumentChecks) {
  std::vector<float> b(4096);
  const auto call = [&](int k, int m, int n) {
    return tembrisol_gpu_nvfp4_matmul_cublas(b.data(), b.data(), b.data(), nullptr, k, m, n, 1.0f);
  };
  // K = 96 is refused, while K = 64 and 128 pass in the other tests.
  EXPECT_EQ(call(96, 16, 1), -1);
  // M = 8 is refused. M = 16 passes.
  EXPECT_EQ(call(64, 8, 1), -1);
  // Zero tokens are refused.
  EXPECT_EQ(call(64, 16, 0), -1);
  // Null weights are refused.
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas(nullptr, b.data(), b.data(), nullptr, 64, 16, 1, 1.0f), -1);
  // The cached export refuses a null output.
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(b.data(), b.data(), nullptr, nullptr, 64, 16, 1, 1.0f), -1);
  // No cuBLASLt: -1.
  use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
  cu->cublaslt_create_result = 3;
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  // The CPU kernels are mapped again for the fresh initialisation.
  map_cpu_kernels();
  EXPECT_EQ(call(64, 16, 1), -1);
}

TEST_F(FakeNvfp4Ops, MatmulRefusesTheCpuBackend) {
  // Selecting backend 1 makes both matmul exports return -1 before any work.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  std::vector<float> b(4096);
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas(b.data(), b.data(), b.data(), nullptr, 64, 16, 1, 1.0f), -1);
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(b.data(), b.data(), b.data(), nullptr, 64, 16, 1, 1.0f), -1);
  // Backend 0 is restored so that later tests run on the GPU path again.
  tembrisol_backend_select(0);
}

TEST_F(FakeNvfp4Ops, PlansAreKeyedByTheWholeShape) {
  // Shapes that would share a key packed into 64 bits (N only by its low 16
  // bits) get plans of their own.
  GpuSharedState& state = gpu_shared_state();
  // The shared state's mutex is held around the direct calls to load_cublaslt and lt_matmul_nvfp4.
  std::lock_guard<std::mutex> lock(state.mutex);
  ASSERT_TRUE(load_cublaslt());
  cu->lt_matmul_result = 9;  // log the call, compute nothing
  float d = 0.0f;
  // A plan is built and cached, then the forced matmul result gives -4.
  EXPECT_EQ(lt_matmul_nvfp4(state, 64, 16, 1, 1.0f, 0.0f, &d, nullptr, nullptr, nullptr, nullptr, nullptr), -4);
  // 65537 = 65536 + 1, so its low 16 bits equal the first call's N of 1.
  EXPECT_EQ(lt_matmul_nvfp4(state, 64, 16, 65537, 1.0f, 0.0f, &d, nullptr, nullptr, nullptr, nullptr, nullptr), -4);
  // Two entries show that the second shape did not hit the first plan.
  EXPECT_EQ(state.plan_cache.size(), 2u);
  EXPECT_EQ(cu->lt_log[1].n, 65537ull);
  // The second plan's layouts are entries 4 to 7, and entry 5 is its B with N columns.
  EXPECT_EQ(cu->lt_layouts[5].columns, 65537ull);  // the second plan's B layout
}

TEST_F(FakeNvfp4Ops, PlanStepCodes) {
  GpuSharedState& state = gpu_shared_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  ASSERT_TRUE(load_cublaslt());
  float d[16 * 16] = {};  // room for the fake to compute the 16 x 9 result
  const auto plan = [&](int n) {
    // K 64 and M 16 stay fixed. Each step below uses a new N, so every call builds a plan of its
    // own.
    return lt_matmul_nvfp4(state, 64, 16, n, 1.0f, 0.0f, d, nullptr, d, d, d, d);
  };
  cu->lt_desc_create_result = 1;
  // A failing descriptor creation gives -1.
  EXPECT_EQ(plan(1), -1);
  cu->lt_desc_create_result = 0;
  cu->lt_layout_create_result = 1;
  // The fail index counts layout creations from now. Plus 3 is the third layout of the next plan.
  cu->lt_layout_fail_at = cu->lt_layout_create_calls + 3;  // layout C of this plan
  // A failing layout creation also gives -1.
  EXPECT_EQ(plan(2), -1);
  cu->lt_layout_create_result = 0;
  cu->lt_pref_create_result = 1;
  // A failing preference creation also gives -1.
  EXPECT_EQ(plan(3), -1);
  cu->lt_pref_create_result = 0;
  cu->lt_set_attribute_result = 1;
  cu->lt_set_attribute_fail_id = 31;
  // Only attribute 31 is made to fail. Attribute-setting failures give -2.
  EXPECT_EQ(plan(4), -2);
  cu->lt_set_attribute_result = 0;
  cu->lt_pref_set_attribute_result = 1;
  // A failing preference attribute also gives -2.
  EXPECT_EQ(plan(5), -2);
  cu->lt_pref_set_attribute_result = 0;
  cu->lt_heuristic_result = 1;
  // The heuristic query failing, returning no result (next case) or returning a non-zero state
  // (case after) all give -3.
  EXPECT_EQ(plan(6), -3);
  cu->lt_heuristic_result = 0;
  cu->lt_heuristic_returned = 0;
  EXPECT_EQ(plan(7), -3);
  cu->lt_heuristic_returned = 1;
  cu->lt_heuristic_state = 15;
  EXPECT_EQ(plan(8), -3);
  cu->lt_heuristic_state = 0;
  // Nothing half-built was kept or leaked.
  EXPECT_TRUE(state.plan_cache.empty());
  // Every descriptor that was created was destroyed, except the one whose creation failed and so
  // never existed.
  EXPECT_EQ(cu->lt_desc_create_calls - 1, cu->lt_desc_destroy_calls);  // the first creation failed
  // The layouts created before the failing C were destroyed. Only the failed creation is
  // unmatched.
  EXPECT_EQ(cu->lt_layout_create_calls - 1, cu->lt_layout_destroy_calls);  // one creation failed
  // The same holds for the preference whose creation failed.
  EXPECT_EQ(cu->lt_pref_create_calls - 1, cu->lt_pref_destroy_calls);
  // A cached plan whose scale pointer cannot be set, and a failed matmul.
  ASSERT_EQ(plan(9), 0);
  cu->lt_set_attribute_result = 1;
  cu->lt_set_attribute_fail_id = 18;
  // The same shape hits the cached plan. Failing to set attribute 18 on it gives -5, a code
  // distinct from the build-time -2.
  EXPECT_EQ(plan(9), -5);
  cu->lt_set_attribute_result = 0;
  cu->lt_matmul_result = 1;
  // A failing matmul on the cached plan gives -4.
  EXPECT_EQ(plan(9), -4);
  cu->lt_matmul_result = 0;
  // Neither failure after caching evicted the plan.
  EXPECT_EQ(state.plan_cache.size(), 1u);
}

TEST_F(FakeNvfp4Ops, ScratchJoinsStreamsGrowsAndReportsEachFailure) {
  // 65536 floats, enough for the largest call below (K 512, M 16, N 1).
  std::vector<float> b(1 << 16);
  void* stream_a = nullptr;
  void* stream_b = nullptr;
  ASSERT_EQ(tembrisol_gpu_stream_create(&stream_a), 0);
  ASSERT_EQ(tembrisol_gpu_stream_create(&stream_b), 0);
  // M stays 16. Only the stream, K and N vary.
  const auto call = [&](void* stream, int k, int n) {
    return tembrisol_gpu_nvfp4_matmul_cublas(b.data(), b.data(), b.data(), stream, k, 16, n, 1.0f);
  };
  // The first use on a stream has nothing to wait for.
  ASSERT_EQ(call(stream_a, 64, 1), 0);
  EXPECT_EQ(cu->stream_wait_calls, 0);
  // A snapshot, so the event counts below are relative to it.
  const int events = cu->event_create_calls;
  // Stream B waits for A's scratch work; growing the buffers first
  // synchronises A and drops every plan.
  const int syncs = cu->stream_sync_calls;
  // K 128 and N 2 need larger buffers than K 64 and N 1, so this call both joins the streams and
  // grows the scratch.
  ASSERT_EQ(call(stream_b, 128, 2), 0);
  EXPECT_EQ(cu->stream_wait_calls, 1);
  EXPECT_EQ(cu->event_create_calls, events + 1);
  EXPECT_EQ(cu->stream_sync_calls, syncs + 1);
  // The synchronisation was of stream A, the stream that last used the scratch.
  EXPECT_EQ(cu->stream_sync_last, reinterpret_cast<unsigned long long>(stream_a));
  // Growth dropped the one cached plan, destroying its descriptor.
  EXPECT_EQ(cu->lt_desc_destroy_calls, 1);
  // Same stream, buffers large enough: no join, no synchronisation, no growth.
  const int allocs = cu->mem_alloc_calls;
  ASSERT_EQ(call(stream_b, 64, 1), 0);
  EXPECT_EQ(cu->stream_wait_calls, 1);
  EXPECT_EQ(cu->mem_alloc_calls, allocs);
  // The ordering event is made once.
  ASSERT_EQ(call(stream_a, 64, 1), 0);
  EXPECT_EQ(cu->event_create_calls, events + 1);

  cu->event_record_result = 1;
  // Switching to stream B records the event first, and a failing record gives -3.
  EXPECT_EQ(call(stream_b, 64, 1), -3);
  cu->event_record_result = 0;
  cu->stream_sync_result = 1;
  // K 256 needs growth, which first synchronises. A failing sync gives -4.
  EXPECT_EQ(call(stream_a, 256, 1), -4);
  cu->stream_sync_result = 0;
  cu->mem_alloc_result = 2;
  // K 512 also needs growth. A failing allocation gives -5.
  EXPECT_EQ(call(stream_a, 512, 1), -5);
  cu->mem_alloc_result = 0;
  // The same call succeeds once allocation works again.
  ASSERT_EQ(call(stream_a, 512, 1), 0);
  // Destroying the scratch stream releases everything.
  const int frees = cu->mem_free_calls;
  ASSERT_EQ(tembrisol_gpu_stream_destroy(stream_a), 0);
  // Four frees, one per scratch buffer: weight values and scales, activation values and scales.
  EXPECT_EQ(cu->mem_free_calls, frees + 4);
  EXPECT_TRUE(gpu_shared_state().plan_cache.empty());
  // Stream B is destroyed too, so no stream outlives the test.
  ASSERT_EQ(tembrisol_gpu_stream_destroy(stream_b), 0);
}

TEST_F(FakeNvfp4Ops, StepFailuresGiveTheirCodes) {
  compile_gpu();
  // The handles let the launch log be matched against kernel names.
  const KernelHandle repack = stand_in("nvfp4_repack_cublaslt");
  const KernelHandle quantize = stand_in("nvfp4_quantize_cublaslt");
  std::vector<float> b(1 << 14);
  // K 128, M 32, N 3.
  const auto call = [&] { return tembrisol_gpu_nvfp4_matmul_cublas(b.data(), b.data(), b.data(), nullptr, 128, 32, 3, 1.0f); };
  ASSERT_EQ(call(), 0);
  // One repack launch and one quantize launch per call.
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_EQ(launches()[0].function, repack);
  EXPECT_EQ(launches()[0].grid_x, 1u);  // 128 x 32 / 64 / 256, rounded up
  EXPECT_EQ(launches()[1].function, quantize);
  // One block per group of 16 activations: 384 / 16 = 24.
  EXPECT_EQ(launches()[1].grid_x, 24u);  // 128 x 3 / 16
  EXPECT_EQ(launches()[1].block_x, 32u);
  cu->launch_result = 1;
  // Resets the launch counter so that launch_fail_at counts from this call.
  cu->launch_calls = 0;
  cu->launch_fail_at = 1;
  // The first launch, the repack, fails: -6.
  EXPECT_EQ(call(), -6);
  cu->launch_calls = 0;
  cu->launch_fail_at = 2;
  // The second launch, the quantize, fails: -7.
  EXPECT_EQ(call(), -7);
  cu->launch_result = 0;
  cu->lt_matmul_result = 1;
  // A failing GEMM in the export gives -8, while the inner lt_matmul_nvfp4 reports -4 for the same
  // failure.
  EXPECT_EQ(call(), -8);
  cu->lt_matmul_result = 0;
  // Rebuilds the kernel map with only the repack kernel, so the quantize kernel is missing and the
  // call gives -2.
  reset_kernel_map_for_testing();
  compile_gpu();
  stand_in("nvfp4_repack_cublaslt");
  EXPECT_EQ(call(), -2);
}

TEST_F(FakeNvfp4Ops, CachedMatmulRepacksOncePerAddressAndShape) {
  const int k = 128, m = 32, n = 2;
  const Nvfp4Matrix w(m, k, 11);
  const std::vector<float> x = exact_fp4_values(static_cast<size_t>(n) * k, 12);
  std::vector<float> out(static_cast<size_t>(n) * m, -7.0f);
  // The first call repacks the weights and caches the result under their address.
  ASSERT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(w.bytes.get(), x.data(), out.data(), nullptr, k, m, n, 1.0f), 0);
  expect_matmul(out, w, x, n, 1.0f, "first use");
  GpuSharedState& state = gpu_shared_state();
  ASSERT_EQ(state.repack_cache.size(), 1u);
  // A copy, so the comparisons below see the first repack's pointers even if the entry changes.
  const RepackedWeights first = state.repack_cache.begin()->second;
  const int allocs = cu->mem_alloc_calls;
  // Same address and shape with alpha 2: there must be no new allocation.
  ASSERT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(w.bytes.get(), x.data(), out.data(), nullptr, k, m, n, 2.0f), 0);
  expect_matmul(out, w, x, n, 2.0f, "cached");
  EXPECT_EQ(cu->mem_alloc_calls, allocs);
  EXPECT_EQ(state.repack_cache.begin()->second.values, first.values);
  // The second matmul reads A and its scales straight from the cached repack.
  EXPECT_EQ(cu->lt_log[1].a, reinterpret_cast<const void*>(first.values));
  EXPECT_EQ(cu->lt_log[1].a_scales, reinterpret_cast<const void*>(first.scales));

  // The same address now holding a matrix of another shape is repacked
  // afresh, never multiplied by the stale repack.
  const Nvfp4Matrix other(64, 64, 13);  // as many bytes as the first matrix
  ASSERT_EQ(other.bytes.size, w.bytes.size);
  // Overwritten in place, so the cache sees the same address with new contents.
  std::memcpy(w.bytes.get(), other.bytes.get(), other.bytes.size);
  const std::vector<float> x2 = exact_fp4_values(64, 14);
  std::vector<float> out2(64, -7.0f);
  const int frees = cu->mem_free_calls;
  // K 64, M 64, N 1: the shape no longer matches the cached entry.
  ASSERT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(w.bytes.get(), x2.data(), out2.data(), nullptr, 64, 64, 1, 1.0f),
            0);
  expect_matmul(out2, other, x2, 1, 1.0f, "new shape at the old address");
  // The entry is replaced, not added beside the stale one.
  EXPECT_EQ(state.repack_cache.size(), 1u);
  EXPECT_EQ(state.repack_cache.begin()->second.rows, 64);
  EXPECT_EQ(state.repack_cache.begin()->second.columns, 64);
  EXPECT_EQ(cu->mem_free_calls, frees + 2);  // the stale repack's two buffers
}

TEST_F(FakeNvfp4Ops, CachedMatmulFreesAFailedRepack) {
  compile_gpu();
  stand_in("nvfp4_repack_cublaslt");
  stand_in("nvfp4_quantize_cublaslt");
  std::vector<float> b(1 << 14);
  const int frees = cu->mem_free_calls;
  // Every launch fails, so the repack launch fails and the export returns -6.
  cu->launch_result = 1;
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(b.data(), b.data(), b.data(), nullptr, 64, 16, 1, 1.0f), -6);
  // The two buffers allocated for the repack are freed, and nothing is cached.
  EXPECT_EQ(cu->mem_free_calls, frees + 2);
  EXPECT_TRUE(gpu_shared_state().repack_cache.empty());
  cu->launch_result = 0;
  // A failing allocation gives -5 and also leaves the cache empty.
  cu->mem_alloc_result = 2;
  EXPECT_EQ(tembrisol_gpu_nvfp4_matmul_cublas_cached(b.data(), b.data(), b.data(), nullptr, 64, 16, 1, 1.0f), -5);
  EXPECT_TRUE(gpu_shared_state().repack_cache.empty());
}

// ---- mixture of experts ---------------------------------------------------------

struct MoeCase {
  // H = 64, F = 128, E = 2 unless a test changes them. Two routing weights and two of each scale
  // below match E = 2.
  int hidden = 64, inter = 128, experts = 2;
  // Per expert, gate and up are F x H, and down is H x F.
  std::vector<Nvfp4Matrix> gate, up, down;
  // Host addresses of each expert's encoded bytes, in expert order, as the plain MoE export takes
  // them.
  std::vector<unsigned long long> gate_table, up_table, down_table;
  std::vector<float> token, weights, gate_scales, up_scales, down_scales;
  explicit MoeCase(unsigned seed) {
    for (int e = 0; e < experts; ++e) {
      // Seeds seed + 3e, + 1 and + 2 give each of the six matrices its own values.
      gate.emplace_back(inter, hidden, seed + 3 * e);
      up.emplace_back(inter, hidden, seed + 3 * e + 1);
      down.emplace_back(hidden, inter, seed + 3 * e + 2);
      gate_table.push_back(gate.back().address());
      up_table.push_back(up.back().address());
      down_table.push_back(down.back().address());
    }
    // The token is exactly representable, so quantizing it for the gate-up GEMM changes nothing.
    token = exact_fp4_values(hidden, seed + 100);
    weights = {0.625f, 0.375f};
    gate_scales = {1.5f, 0.75f};
    up_scales = {0.5f, 2.0f};
    down_scales = {0.001f, 0.002f};
  }

  // The SwiGLU activations the layer must produce (f32 math of the kernels
  // on exact gate and up products).
  std::vector<double> activations(bool scaled) const {
    std::vector<double> a(static_cast<size_t>(experts) * inter);
    for (int e = 0; e < experts; ++e) {
      for (int r = 0; r < inter; ++r) {
        double g = 0.0, u = 0.0;
        for (int c = 0; c < hidden; ++c) {
          g += gate[e].at(r, c) * token[c];
          u += up[e].at(r, c) * token[c];
        }
        // In scaled mode the gate product is multiplied by its scale, and up by up_scale /
        // down_scale. For expert 0 that is 0.5 / 0.001 = 500.
        if (scaled) {
          g *= gate_scales[e];
          u *= up_scales[e] / down_scales[e];
        }
        // Each row's activation is expert_silu_reference of the gate result times the up result.
        a[static_cast<size_t>(e) * inter + r] = weight_test::expert_silu_reference(g) * u;
      }
    }
    return a;
  }

  // output[h] + the down projection of the activations the layer produced,
  // quantized as the weighted quantizer does.
  std::vector<double> expected_output(const std::vector<float>& activated, const std::vector<float>& start,
                                      bool scaled, std::vector<double>* magnitude) const {
    // quantized holds the activations as the GEMM sees them after the weighted quantizer.
    std::vector<float> quantized(activated.size());
    for (int e = 0; e < experts; ++e) {
      // Example: scaled expert 0 gives 0.625 x 0.001 x 32768 = 20.48. Unscaled it gives 0.625 x
      // 32768 = 20480.
      const float route = weights[e] * (scaled ? down_scales[e] : 1.0f) * 32768.0f;
      for (int g = 0; g < inter / 16; ++g) {
        float group[16];
        // Groups are built from the activations the layer actually produced, not from the
        // reference, so the rounding matches exactly.
        for (int k = 0; k < 16; ++k) group[k] = activated[static_cast<size_t>(e) * inter + 16 * g + k] * route;
        host_fp4_group(group, &quantized[static_cast<size_t>(e) * inter + 16 * g]);
      }
    }
    std::vector<double> out(hidden);
    magnitude->assign(hidden, 0.0);
    for (int h = 0; h < hidden; ++h) {
      double sum = 0.0;
      for (int e = 0; e < experts; ++e) {
        for (int c = 0; c < inter; ++c) {
          // Dividing by 32768 undoes the factor folded into route, matching the down GEMM's alpha
          // of 2^-15.
          const double term = down[e].at(h, c) * quantized[static_cast<size_t>(e) * inter + c] / 32768.0;
          sum += term;
          (*magnitude)[h] += std::fabs(term);
        }
      }
      // The layer adds onto output, so the expected value starts from start.
      out[h] = start[h] + sum;
      (*magnitude)[h] += std::fabs(start[h]);
    }
    return out;
  }
};

void expect_layer(const MoeCase& c, const std::vector<float>& activated, const std::vector<float>& start,
                  const std::vector<float>& output, bool scaled, const std::string& what) {
  // Activations get a tolerance relative to 1 + |value|, so near-zero values are not held to zero.
  const std::vector<double> want_activated = c.activations(scaled);
  for (size_t i = 0; i < want_activated.size(); ++i)
    ASSERT_NEAR(activated[i], want_activated[i], 1e-5 * (1.0 + std::fabs(want_activated[i]))) << what << " activation " << i;
  std::vector<double> magnitude;
  // The expected output is built from the produced activations, which makes the check independent
  // of rounding differences in them.
  const std::vector<double> want = c.expected_output(activated, start, scaled, &magnitude);
  for (size_t h = 0; h < want.size(); ++h)
    ASSERT_NEAR(output[h], want[h], 1e-5 * magnitude[h] + 1e-12) << what << " output " << h;
}

TEST_F(FakeNvfp4Ops, MoeOverPlainExpertsAddsTheRoutedLayer) {
  const MoeCase c(20);
  // Unscaled passes null scale arrays. Scaled passes the case's three scale vectors.
  for (bool scaled : {false, true}) {
    const std::vector<float> start = weight_test::random_vector(c.hidden, 21);
    // output starts as start because the layer adds onto it.
    std::vector<float> output = start;
    std::vector<float> activated(static_cast<size_t>(c.experts) * c.inter, -7.0f);
    ASSERT_EQ(tembrisol_gpu_nvfp4_moe_cublas(c.gate_table.data(), c.up_table.data(), c.down_table.data(), c.token.data(),
                                             activated.data(), output.data(), c.weights.data(),
                                             scaled ? c.gate_scales.data() : nullptr, scaled ? c.up_scales.data() : nullptr,
                                             scaled ? c.down_scales.data() : nullptr, nullptr, c.hidden, c.inter,
                                             c.experts),
              0);
    expect_layer(c, activated, start, output, scaled, scaled ? "scaled" : "unscaled");
  }
  // Two GEMMs per call: the stacked gate-up (M = 2 F E, N = 16, alpha 1)
  // and the concatenated down (K = F E, alpha 2^-15).
  ASSERT_GE(cu->lt_matmul_calls, 2);
  // Entries 0 and 1 come from the first, unscaled, pass. Gate-up has K = H = 64 and M = 2 x F x E
  // = 512.
  EXPECT_EQ(std::make_tuple(cu->lt_log[0].k, cu->lt_log[0].m, cu->lt_log[0].n, cu->lt_log[0].alpha),
            std::make_tuple(64ull, 512ull, 16ull, 1.0f));
  // Down has K = F x E = 256, M = H = 64 and alpha 1/32768.
  EXPECT_EQ(std::make_tuple(cu->lt_log[1].k, cu->lt_log[1].m, cu->lt_log[1].n, cu->lt_log[1].alpha),
            std::make_tuple(256ull, 64ull, 16ull, 1.0f / 32768.0f));
}

TEST_F(FakeNvfp4Ops, PersistentMoeMatchesInBothModes) {
  const MoeCase c(30);
  // The size of one expert's prepared buffer, which tembrisol_gpu_nvfp4_prepare_expert fills.
  const uint64_t bytes = nvfp4_prepared_expert_bytes(c.hidden, c.inter);
  std::vector<Bytes> prepared;
  std::vector<unsigned long long> table;
  for (int e = 0; e < c.experts; ++e) {
    prepared.emplace_back(bytes);
    ASSERT_EQ(tembrisol_gpu_nvfp4_prepare_expert(c.gate[e].bytes.get(), c.up[e].bytes.get(), c.down[e].bytes.get(),
                                                 prepared.back().get(), nullptr, c.hidden, c.inter),
              0);
    // The persistent table holds the prepared buffers' addresses, not the raw matrices.
    table.push_back(reinterpret_cast<unsigned long long>(prepared.back().get()));
  }
  for (const char* grouped : {"0", "1"}) {
    // The variable is set only for one pass of the loop, to "0" and then to "1".
    ScopedEnv mode("TEMBRISOL_NVFP4_PERSISTENT_GROUPED", grouped);
    const std::vector<float> start = weight_test::random_vector(c.hidden, 31);
    std::vector<float> output = start;
    std::vector<float> activated(static_cast<size_t>(c.experts) * c.inter, -7.0f);
    // A snapshot, so the count below covers this pass only.
    const int calls = cu->lt_matmul_calls;
    ASSERT_EQ(tembrisol_gpu_nvfp4_moe_persistent(table.data(), c.weights.data(), c.gate_scales.data(),
                                                 c.up_scales.data(), c.down_scales.data(), c.token.data(),
                                                 activated.data(), output.data(), nullptr, c.hidden, c.inter, c.experts),
              0)
        << grouped;
    expect_layer(c, activated, start, output, true, std::string("grouped ") + grouped);
    // Per expert: one gate-up and one down GEMM each; grouped: one of each.
    EXPECT_EQ(cu->lt_matmul_calls - calls, grouped[0] == '1' ? 2 : 2 * c.experts);
  }
}

TEST_F(FakeNvfp4Ops, PreparedExpertLayout) {
  const MoeCase c(40);
  Bytes prepared(nvfp4_prepared_expert_bytes(c.hidden, c.inter));
  ASSERT_EQ(tembrisol_gpu_nvfp4_prepare_expert(c.gate[0].bytes.get(), c.up[0].bytes.get(), c.down[0].bytes.get(),
                                               prepared.get(), nullptr, c.hidden, c.inter),
            0);
  // Gate-up values: F rows of the gate then F of the up, H / 2 bytes each;
  // neighbouring values share a byte, the even one low.
  const auto value = [&](uint64_t values_offset, int row, int column, int columns) {
    // Row-major with columns values per row, two values per byte.
    const uint8_t byte = prepared.get()[values_offset + (static_cast<uint64_t>(row) * columns + column) / 2];
    return static_cast<int>(column % 2 ? byte >> 4 : byte & 15);
  };
  const auto code_of = [](const Nvfp4Matrix& m, int row, int column) {
    // The E2M1 code of a value in its 64-value block: byte 4 + 8s + (k & 7),
    // low nibble for k < 8 of the sub-block.
    const uint64_t index = static_cast<uint64_t>(row) * m.columns + column;
    // Blocks of 64 values take 36 bytes each. Example: index 70 is in block 1 at byte offset 36, s
    // = 0, k = 6, so it is byte 10 of that block, low nibble.
    const uint8_t* block = m.bytes.get() + 36 * (index / 64);
    const int s = static_cast<int>(index % 64) / 16, k = static_cast<int>(index % 16);
    const uint8_t byte = block[4 + 8 * s + (k & 7)];
    return static_cast<int>(k < 8 ? byte & 15 : byte >> 4);
  };
  const uint64_t f = c.inter, h = c.hidden;
  // Rows step by 37 and columns by 5, to sample the layout.
  for (int r = 0; r < c.inter; r += 37) {
    for (int col = 0; col < c.hidden; col += 5) {
      ASSERT_EQ(value(0, r, col, c.hidden), code_of(c.gate[0], r, col)) << r << " " << col;
      // Up rows follow the F gate rows, so up row r sits at row F + r.
      ASSERT_EQ(value(0, c.inter + r, col, c.hidden), code_of(c.up[0], r, col)) << r << " " << col;
    }
  }
  // Down values start after the F x H bytes of gate-up values plus 1024 x (F / 128) x (H / 64)
  // bytes. With F 128 and H 64 that is 8192 + 1024 = 9216.
  const uint64_t down_values = f * h + 1024 * (f / 128) * (h / 64);
  for (int r = 0; r < c.hidden; r += 13)
    for (int col = 0; col < c.inter; col += 7)
      ASSERT_EQ(value(down_values, r, col, c.inter), code_of(c.down[0], r, col)) << r << " " << col;
}

TEST_F(FakeNvfp4Ops, MoeArgumentChecksAndBackend) {
  std::vector<float> b(4096);
  const unsigned long long* t = reinterpret_cast<const unsigned long long*>(b.data());
  float* p = b.data();
  // H = 96 is refused.
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_cublas(t, t, t, p, p, p, p, nullptr, nullptr, nullptr, nullptr, 96, 64, 1), -1);
  // The seventh argument, the routing weights, is null and refused.
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_cublas(t, t, t, p, p, p, nullptr, nullptr, nullptr, nullptr, nullptr, 64, 64, 1), -1);
  // F = 64 is refused by the persistent export, while 128 passes.
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_persistent(t, p, nullptr, nullptr, nullptr, p, p, p, nullptr, 64, 64, 1), -1);
  // Zero experts are refused.
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_persistent(t, p, nullptr, nullptr, nullptr, p, p, p, nullptr, 64, 128, 0), -1);
  // F = 64 is refused by prepare_expert too.
  EXPECT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, p, p, nullptr, 64, 64), -1);
  // A null down matrix is refused.
  EXPECT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, nullptr, p, nullptr, 64, 128), -1);
  // On backend 1 all three MoE exports return -1, even with arguments they accept on the GPU.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_cublas(t, t, t, p, p, p, p, nullptr, nullptr, nullptr, nullptr, 64, 64, 1), -1);
  EXPECT_EQ(tembrisol_gpu_nvfp4_moe_persistent(t, p, nullptr, nullptr, nullptr, p, p, p, nullptr, 64, 128, 1), -1);
  EXPECT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, p, p, nullptr, 64, 128), -1);
  tembrisol_backend_select(0);
}

// The MoE steps on the fake GPU with stand-ins for every kernel: launch
// order and grids, and one code per step.
class FakeNvfp4MoeSteps : public FakeOpsTest {
 protected:
  void SetUp() override {
    FakeOpsTest::SetUp();
    compile_gpu();
    // Registers all twelve MoE kernel names and keeps their handles for expect_launches.
    for (const char* name :
         {"nvfp4_repack_stacked_moe_cublaslt", "nvfp4_stacked_moe_swiglu", "nvfp4_repack_concat_down_cublaslt",
          "nvfp4_quantize_broadcast16_cublaslt", "nvfp4_quantize_weighted_moe_cublaslt", "nvfp4_moe_add_first_column",
          "nvfp4_persistent_moe_swiglu", "nvfp4_concat_native_gate_up_cublaslt", "nvfp4_concat_native_down_cublaslt",
          "nvfp4_repack_cublaslt", "nvfp4_validate_stacked_projection", "nvfp4_validate_down_projection"})
      handles_[name] = stand_in(name);
    // One zeroed buffer serves as every pointer argument.
    buffer_.assign(1 << 16, 0.0f);
  }
  int moe() {
    const auto* t = reinterpret_cast<const unsigned long long*>(buffer_.data());
    float* p = buffer_.data();
    // H 64, F 64, E 2, with every table entry and array on the same buffer.
    return tembrisol_gpu_nvfp4_moe_cublas(t, t, t, p, p, p, p, nullptr, nullptr, nullptr, nullptr, 64, 64, 2);
  }
  int persistent() {
    std::vector<unsigned long long> table = {reinterpret_cast<unsigned long long>(buffer_.data()),
                                             reinterpret_cast<unsigned long long>(buffer_.data())};
    float* p = buffer_.data();
    // H 64, F 128, E 2, with no scale arrays.
    return tembrisol_gpu_nvfp4_moe_persistent(table.data(), p, nullptr, nullptr, nullptr, p, p, p, nullptr, 64, 128, 2);
  }
  void expect_launches(const std::vector<std::pair<const char*, unsigned>>& want) {
    const auto log = launches();
    // The log must hold exactly the wanted launches, compared in order by kernel handle and
    // grid_x.
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(log[i].function, handles_[want[i].first]) << i << " " << want[i].first;
      EXPECT_EQ(log[i].grid_x, want[i].second) << i << " " << want[i].first;
    }
  }
  std::map<std::string, KernelHandle> handles_;
  std::vector<float> buffer_;
};

TEST_F(FakeNvfp4MoeSteps, StackedMoeOrderGridsAndCodes) {
  ASSERT_EQ(moe(), 0);
  // H 64, F 64, E 2: S = 256 stacked rows, C = 128 down columns.
  expect_launches({{"nvfp4_repack_stacked_moe_cublaslt", 1},
                   {"nvfp4_quantize_broadcast16_cublaslt", 64},
                   {"nvfp4_stacked_moe_swiglu", 1},
                   {"nvfp4_repack_concat_down_cublaslt", 1},
                   {"nvfp4_quantize_weighted_moe_cublaslt", 128},
                   {"nvfp4_moe_add_first_column", 1}});
  // Each pair gives the failing launch's position and the code that launch produces.
  const std::pair<int, int> launch_codes[] = {{1, -6}, {2, -7}, {3, -9}, {4, -10}, {5, -11}, {6, -13}};
  for (const auto& [at, code] : launch_codes) {
    cu->launch_result = 1;
    // Resets the launch counter so launch_fail_at counts within this call.
    cu->launch_calls = 0;
    cu->launch_fail_at = at;
    EXPECT_EQ(moe(), code) << at;
  }
  cu->launch_result = 0;
  cu->lt_matmul_result = 1;
  cu->lt_matmul_calls = 0;
  cu->lt_matmul_fail_at = 1;
  // The gate-up GEMM failing gives -84.
  EXPECT_EQ(moe(), -84);
  cu->lt_matmul_calls = 0;
  cu->lt_matmul_fail_at = 2;
  // The down GEMM failing gives -124.
  EXPECT_EQ(moe(), -124);
  cu->lt_matmul_result = 0;
  cu->mem_alloc_result = 2;
  reset_gpu_backend_for_testing();  // forget the scratch so that it must grow again
  use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  compile_gpu();
  // The kernel map was rebuilt, so the stored handles are refreshed.
  for (auto& [name, handle] : handles_) handle = stand_in(name);
  cu->mem_alloc_result = 2;
  // With fresh scratch that must be allocated, a failing allocation gives -5.
  EXPECT_EQ(moe(), -5);
}

TEST_F(FakeNvfp4MoeSteps, PersistentModesOrderGridsAndCodes) {
  ASSERT_EQ(persistent(), 0);
  // Per expert: quantize the token, two gate-up GEMMs, SwiGLU, then per
  // expert a weighted quantize (grid F) and a down GEMM, then the add.
  expect_launches({{"nvfp4_quantize_broadcast16_cublaslt", 64},
                   {"nvfp4_persistent_moe_swiglu", 1},
                   {"nvfp4_quantize_weighted_moe_cublaslt", 128},
                   {"nvfp4_quantize_weighted_moe_cublaslt", 128},
                   {"nvfp4_moe_add_first_column", 1}});
  // Two GEMMs per expert: gate-up first, then down.
  ASSERT_EQ(cu->lt_matmul_calls, 4);
  // Entries 2 and 3 are the down GEMMs. The first writes with beta 0, and the second adds onto it
  // with beta 1.
  EXPECT_EQ(std::make_tuple(cu->lt_log[2].beta, cu->lt_log[3].beta), std::make_tuple(0.0f, 1.0f));
  {
    ScopedEnv grouped("TEMBRISOL_NVFP4_PERSISTENT_GROUPED", "1");
    // Clears the launch log so expect_launches sees only this call.
    cu->launch_log_count = 0;
    ASSERT_EQ(persistent(), 0);
    // E F H = 16384 value bytes against 2 x 4096 scale bytes: 64 blocks;
    // the down concatenation max(F E H / 2, F / 16 H E) = 8192: 32 blocks.
    expect_launches({{"nvfp4_concat_native_gate_up_cublaslt", 64},
                     {"nvfp4_quantize_broadcast16_cublaslt", 64},
                     {"nvfp4_persistent_moe_swiglu", 1},
                     {"nvfp4_quantize_weighted_moe_cublaslt", 256},
                     {"nvfp4_concat_native_down_cublaslt", 32},
                     {"nvfp4_moe_add_first_column", 1}});
    // The grouped mode's codes for each failing launch.
    const std::pair<int, int> launch_codes[] = {{1, -6}, {2, -7}, {3, -8}, {4, -9}, {5, -10}, {6, -11}};
    for (const auto& [at, code] : launch_codes) {
      cu->launch_result = 1;
      cu->launch_calls = 0;
      cu->launch_fail_at = at;
      EXPECT_EQ(persistent(), code) << at;
    }
    cu->launch_result = 0;
    cu->memcpy_htod_result = 1;
    // A failing host-to-device copy gives -5.
    EXPECT_EQ(persistent(), -5);
    cu->memcpy_htod_result = 0;
    cu->lt_matmul_result = 1;
    cu->lt_matmul_calls = 0;
    cu->lt_matmul_fail_at = 1;
    // The gate-up GEMM failing gives -24, and the down GEMM failing gives -44.
    EXPECT_EQ(persistent(), -24);
    cu->lt_matmul_calls = 0;
    cu->lt_matmul_fail_at = 2;
    EXPECT_EQ(persistent(), -44);
    cu->lt_matmul_result = 0;
    // Without the concatenation kernels only the grouped mode is refused.
    reset_kernel_map_for_testing();
    compile_gpu();
    for (const char* name : {"nvfp4_quantize_broadcast16_cublaslt", "nvfp4_quantize_weighted_moe_cublaslt",
                             "nvfp4_persistent_moe_swiglu", "nvfp4_moe_add_first_column"})
      stand_in(name);
    // Only the concatenation kernels are missing, so the grouped mode gives -2.
    EXPECT_EQ(persistent(), -2);
  }
  // Outside the scope the variable is unset, and the per-expert mode runs without the
  // concatenation kernels.
  EXPECT_EQ(persistent(), 0);
}

TEST_F(FakeNvfp4MoeSteps, PrepareExpertRepacksThreeMatrices) {
  float* p = buffer_.data();
  // H 64, F 128. Each repack has 8192 values: 8192 / 64 / 256 rounds up to one block.
  ASSERT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, p, p, nullptr, 64, 128), 0);
  expect_launches({{"nvfp4_repack_cublaslt", 1}, {"nvfp4_repack_cublaslt", 1}, {"nvfp4_repack_cublaslt", 1}});
  // The first, second and third repack failing give -3, -4 and -5.
  for (const auto& [at, code] : {std::pair{1, -3}, std::pair{2, -4}, std::pair{3, -5}}) {
    cu->launch_result = 1;
    cu->launch_calls = 0;
    cu->launch_fail_at = at;
    EXPECT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, p, p, nullptr, 64, 128), code) << at;
  }
  cu->launch_result = 0;
  reset_kernel_map_for_testing();
  compile_gpu();
  // With no kernels registered, prepare_expert gives -2.
  EXPECT_EQ(tembrisol_gpu_nvfp4_prepare_expert(p, p, p, p, nullptr, 64, 128), -2);
}

TEST_F(FakeNvfp4MoeSteps, ValidationPrintsOnceAndProfilePrintsEvery40Calls) {
  {
    // Set only inside this block.
    ScopedEnv validate("TEMBRISOL_NVFP4_TENSOR_CORE_VALIDATE", "1");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(moe(), 0);
    // Two calls print the two lines once.
    ASSERT_EQ(moe(), 0);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Stand-in kernels write nothing: the statistics stay as zeroed.
    EXPECT_EQ(printed,
              "[nvfp4-validate] gate/up ref_max=0 tc_max=0 max_abs_error=0 first_ref=0 first_tc=0\n"
              "[nvfp4-validate] down ref_max=0 tc_max=0 max_abs_error=0 first_ref=0 first_tc=0\n");
  }
  // The profile variable is set to an empty string, and the profile still prints.
  ScopedEnv profile("TEMBRISOL_NVFP4_TENSOR_CORE_PROFILE", "");
  ::testing::internal::CaptureStderr();
  // 41 calls give a single line at the 40th call. The 41st starts a new count and prints nothing.
  for (int call = 0; call < 41; ++call) ASSERT_EQ(moe(), 0);
  // The fake times every phase at 1.5 ms.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[nvfp4-tc-profile] calls=40 gate_repack_ms=1.5000 input_quant_ms=1.5000 gate_gemm_ms=1.5000 "
            "swiglu_ms=1.5000 down_repack_ms=1.5000 down_quant_ms=1.5000 down_gemm_ms=1.5000 add_ms=1.5000\n");
}

}  // namespace
}  // namespace tembrisol::v2::testing
