// The host dense FFN (one token and rows, against a plain reference and
// against each other), the host job thread rule, and the MoE profile's
// printed records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cpu/topology.h"
#include "experts/expert_test_util.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/tensor_types.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Every instance writes the same file name, so two DenseRuntime objects must not live at once.
struct DenseRuntime {
  OwnedModel model;
  OwnedRuntime rt;
  explicit DenseRuntime(const TinyModelSpec& spec) : model(write_tiny_model(spec, "host_ffn_rows.gguf")) {
    if (model.model != nullptr) {
      EXPECT_EQ(create_runtime(model.model, &zero_options_ref(), rt), "");
    }
  }
  // A function-local static keeps the options alive at one address for the pointer handed to
  // create_runtime.
  static const RuntimeOptions& zero_options_ref() {
    static const RuntimeOptions o = zero_options();
    return o;
  }
};

// out = down . (silu(gate . x) x (up . x)) for one row, in double.
std::vector<double> ffn_reference(const NativeRuntime& rt, const tv::LayerPlan& plan, const float* x) {
  // The FFN tensor indices sit at the base + 1, + 2 and + 3 offsets of the plan for gate, up and
  // down.
  const size_t base = tv::layer_ffn_base(rt, plan);
  const auto& t = rt.model->tensors;
  const tv::TensorRecord& gate = t.at(static_cast<size_t>(plan.tensors.at(base + 1)));
  const tv::TensorRecord& up = t.at(static_cast<size_t>(plan.tensors.at(base + 2)));
  const tv::TensorRecord& down = t.at(static_cast<size_t>(plan.tensors.at(base + 3)));
  // The gate tensor's first dimension gives the row length (hidden) and its second the FFN width.
  const int32_t H = static_cast<int32_t>(gate.dims[0]), W = static_cast<int32_t>(gate.dims[1]);
  std::vector<float> h(static_cast<size_t>(W));
  for (int32_t r = 0; r < W; ++r) {
    const double g = row_dot_ref(tv::tensor_data(*rt.model, gate), gate.type, H, static_cast<uint64_t>(r), x);
    const double u = row_dot_ref(tv::tensor_data(*rt.model, up), up.type, H, static_cast<uint64_t>(r), x);
    h[static_cast<size_t>(r)] = static_cast<float>(silu_ref(g) * u);
  }
  std::vector<double> out(static_cast<size_t>(H));
  for (int32_t i = 0; i < H; ++i) {
    out[static_cast<size_t>(i)] =
        row_dot_ref(tv::tensor_data(*rt.model, down), down.type, W, static_cast<uint64_t>(i), h.data());
  }
  return out;
}

// Q8_0 and Q4_K blocks take the decode-once rows path; F32 rows go one by
// one through the token path. Both equal the token path row by row.
TEST(HostFfn, RowsEqualTokensAndTheReference) {
  BackendScope cpu(1);
  // Type codes 8, 12 and 0 are the Q8_0, Q4_K and F32 cases named above.
  for (uint32_t type : {8u, 12u, 0u}) {
    SCOPED_TRACE("type " + std::to_string(type));
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.hidden = 256;
    spec.ffn = 256;
    spec.matrix_type = type;
    DenseRuntime d(spec);
    ASSERT_NE(d.model.model, nullptr);
    NativeRuntime& rt = *d.rt;
    const tv::LayerPlan& plan = rt.layers.at(3);
    const int32_t rows = 3, H = 256;
    // Three rows of 256 values in [-1, 1), from seed 4.
    const std::vector<float> x = random_values(rows * H, 1.0f, 4);
    std::vector<float> out(rows * H), token(H);
    tv::host_ffn_rows(rt, plan, x.data(), out.data(), rows);
    for (int32_t r = 0; r < rows; ++r) {
      tv::host_ffn_token(rt, plan, x.data() + r * H, token.data());
      std::vector<double> expected = ffn_reference(rt, plan, x.data() + r * H);
      // Both paths must stay within 1e-5 of the largest reference magnitude.
      EXPECT_LT(relative_error(token.data(), expected), 1e-5);
      EXPECT_LT(relative_error(out.data() + r * H, expected), 1e-5);
    }
    // The call with zero rows only has to return.
    tv::host_ffn_rows(rt, plan, x.data(), out.data(), 0);  // nothing to do
  }
}

// The thread rule: IQ codebook experts take every physical core, other
// models the performance cores when there are at least four.
TEST(HostFfn, JobThreads) {
  BackendScope cpu(1);
  const tv::CpuTopology& topology = tv::cpu_topology();
  // With two performance and eight physical cores this is 8; with four or more performance cores
  // it is the performance count.
  const int performance = topology.performance_cores >= 4 ? topology.performance_cores : topology.physical_cores;
  ExpertModelSpec spec;
  spec.hidden = 256;
  spec.width = 256;
  ExpertRuntime plain(spec, "threads_q8.gguf");
  EXPECT_EQ(tv::expert_job_threads(plain.runtime()), tv::job_thread_count(0, performance));
  // Only the down stack is switched to IQ1_S; gate and up stay Q8_0.
  spec.down = tv::GgmlType::IQ1_S;  // a codebook down stack alone is enough
  ExpertRuntime codebook(spec, "threads_iq.gguf");
  EXPECT_EQ(tv::expert_job_threads(codebook.runtime()), tv::job_thread_count(0, topology.physical_cores));
  // An explicit thread count of 1 overrides the physical-core rule.
  codebook.runtime().options.cpu_threads = 1;
  EXPECT_EQ(tv::expert_job_threads(codebook.runtime()), 1);
}

TEST(MoeProfile, PrintedRecords) {
  tv::MoeDecodeProfile decode;
  // Zero decode tokens give no text at all rather than a division by zero.
  EXPECT_EQ(tv::format_moe_decode_profile(decode), "");  // no token decoded
  decode.decode_tokens = 2;
  const std::string zeros = tv::format_moe_decode_profile(decode);
  EXPECT_NE(zeros.find("[moe-profile] 2 decode tokens, host-serial MoE work per token:"), std::string::npos);
  EXPECT_NE(zeros.find("  residency lookup             0.000 ms/token    0.0%"), std::string::npos);
  EXPECT_EQ(zeros.find("[prefill stream]"), std::string::npos);
  // 3 ms over 2 tokens is 1.5 ms/token; with 1 ms of uploads the total is 2 ms/token, so lookup is
  // 75%; 10 rows over 4 groups is 2.5, and 2 MiB over 2 tokens is 1 MiB.
  decode.residency_lookup_ms = 3.0;
  decode.launch_uploads_ms = 1.0;
  decode.prefill_groups = 4;
  decode.prefill_group_rows = 10;
  decode.staged_bytes = 2 * 1048576;
  const std::string text = tv::format_moe_decode_profile(decode);
  EXPECT_NE(text.find("  residency lookup             1.500 ms/token   75.0%"), std::string::npos);
  EXPECT_NE(text.find("  TOTAL attributed             2.000 ms/token"), std::string::npos);
  EXPECT_NE(text.find("over 4 groups (2.5 tokens each)"), std::string::npos);
  EXPECT_NE(text.find("(0.0 lookups, 0.0 admissions, 1.0 MiB staged per token)"), std::string::npos);

  tv::CpuMoeProfile batched;
  EXPECT_EQ(tv::format_cpu_moe_profile(batched), "");
  batched.calls = 3;
  // 2,500,000 ns prints as 2.5 ms; fields left at zero print as 0.0ms.
  batched.gate_gemm_ns = 2500000;
  batched.gate_tasks = 7;
  EXPECT_EQ(tv::format_cpu_moe_profile(batched),
            "[moe] calls=3 gate{dequant=0.0ms gemm=2.5ms act=0.0ms} down{dequant=0.0ms gemm=0.0ms store=0.0ms} "
            "setup=0.0ms combine=0.0ms tasks{gate=7 down=0}\n");

  tv::TokenMoeProfile token;
  EXPECT_EQ(tv::format_token_moe_profile(token), "");
  token.calls = 5;
  // 3 ms plus 1 ms gives the 4.0 ms total, of which gate+up+swiglu is 75%.
  token.gate_up_ns = 3000000;
  token.down_ns = 1000000;
  EXPECT_NE(tv::format_token_moe_profile(token).find(
                "[tembrisol-moe] 5 calls, 4.0 ms total\n  gate+up+swiglu      3.0 ms   75.0%"),
            std::string::npos);
}

}  // namespace
}  // namespace tembrisol::test
