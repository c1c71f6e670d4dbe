// A Bailing runtime created with TEMBRISOL_BAILING_GPU unset on a GPU backend
// (the fake driver): when the device initialisation refuses (a weight type
// without GPU kernels, a failed compile), creation stays on the host path
// with one notice and the runtime evaluates there.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bailing/creation.h"
#include "bailing/eval.h"
#include "bailing/gpu_state.h"
#include "bailing/preparation.h"
#include "fake_gpu_fixture.h"
#include "model/model.h"
#include "support/scoped_env.h"
#include "support/tiny_bailing.h"

namespace tembrisol::v2::testing {
namespace {

using tembrisol::test::ScopedEnv;
using tembrisol::test::TinyBailingSpec;

class BailingPlacement : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    clear_toolkit_environment();
  }
};

std::unique_ptr<TembrisolV2Model> open_tiny(const TinyBailingSpec& spec, const std::string& file) {
  auto model = open_model(tembrisol::test::write_tiny_bailing(spec, file));
  open_bailing_model(*model);
  return model;
}

TEST_F(BailingPlacement, RefusedInitialisationStaysOnTheHostWithANotice) {
  ScopedEnv unset("TEMBRISOL_BAILING_GPU", std::nullopt);
  ASSERT_EQ(tembrisol_gpu_available(), 1);
  TinyBailingSpec q4_0;
  q4_0.kda_head_dim = 128;
  q4_0.tensor_types["blk.1.ffn_down_exps.weight"] = 2;
  TinyBailingSpec served;
  served.kda_head_dim = 128;
  struct Case {
    const char* what;
    TinyBailingSpec spec;
    bool failing_compile;
    std::string reason;
  };
  const Case cases[] = {
      {"Q4_0 experts", q4_0, false,
       "bailingmoe3 blk.1.ffn_down_exps.weight is stored as type 2, which has no GPU kernel; running on the host"},
      {"failed compile", served, true, "failed to compile CUDA kernels: bailing.cu(3): error: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = open_tiny(c.spec, std::string("bailing_placement_") + c.what[0] + ".gguf");
    if (c.failing_compile) {
      std::snprintf(rtc->log, sizeof(rtc->log), "bailing.cu(3): error: no");
      rtc->compile_result = 6;
    }
    ::testing::internal::CaptureStderr();
    std::unique_ptr<BailingRuntime> rt = create_bailing_runtime(model.get(), 16, 1);
    const std::string notice = ::testing::internal::GetCapturedStderr();
    // One line (the compile log may add lines of its own inside it).
    const std::string head = "[tembrisol] bailingmoe3: staying on the host path (" + c.reason;
    EXPECT_EQ(notice.rfind(head, 0), 0u) << notice;
    EXPECT_EQ(notice.substr(notice.size() - 2), ")\n") << notice;
    EXPECT_EQ(notice.find("[tembrisol]", 1), std::string::npos) << notice;
    EXPECT_FALSE(bailing_uses_gpu(*rt));
    EXPECT_EQ(rt->gpu, nullptr);
    std::vector<float> logits(model->config.vocab_size);
    const uint32_t tokens[] = {3, 4};
    eval_bailing_tokens(*rt, 0, tokens, 2, logits.data());
    destroy_bailing_runtime(rt.release());
    rtc->compile_result = 0;
  }
}

}  // namespace
}  // namespace tembrisol::v2::testing
