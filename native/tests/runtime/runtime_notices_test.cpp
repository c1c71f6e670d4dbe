// The lines creation and prepare print on stderr say what happened, and only
// where it applies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace {

using namespace tembrisol::test;

// Checkpoint folders import as F32 packs kept in the test's folder.
struct FolderImport {
  ScopedEnv quant{"TEMBRISOL_HF_QUANT", std::string("F32")};
  ScopedEnv cache{"TEMBRISOL_HF_CACHE", temp_dir()};
  ScopedEnv imatrix{"TEMBRISOL_HF_IMATRIX", std::nullopt};
};

// What opening, creating (with the GPU expert placement asked for) and, when
// asked, preparing a runtime on the CPU backend prints.
std::string notices_of(const std::string& path, bool prepare) {
  BackendScope cpu(1);
  testing::internal::CaptureStderr();
  {
    OwnedModel m(path);
    OwnedRuntime rt;
    RuntimeOptions o = zero_options();
    o.moe_device = 0;
    const std::string error = m.model != nullptr ? create_runtime(m.model, &o, rt) : "not opened";
    EXPECT_EQ(error, "") << path;
    if (error.empty()) {
      EXPECT_EQ(rt->moe_mode, 1u) << path;  // CPU placement either way
      if (prepare) {
        EXPECT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
      }
    }
  }
  return testing::internal::GetCapturedStderr();
}

TEST(RuntimeNotices, ExpertPlacementLineOnlyForModelsWithExperts) {
  FolderImport import;
  struct Case {
    const char* what;
    std::string path;
    bool printed;
  };
  const Case cases[] = {
      {"dense GGUF", write_tiny_model(tiny_qwen35_dense(), "dense.gguf"), false},
      {"dense folder", tiny_qwen35_folder(), false},
      {"MoE GGUF", write_tiny_model(tiny_qwen35_moe(), "moe.gguf"), true},
  };
  for (const Case& c : cases) {
    const std::string printed = notices_of(c.path, false);
    EXPECT_EQ(printed.find("[tembrisol] expert placement forced to CPU: the CPU backend has no device to page "
                           "experts to\n") != std::string::npos,
              c.printed)
        << c.what << ": " << printed;
  }
}

TEST(RuntimeNotices, InPlaceTensorsNameWhereTheyAreServedFrom) {
  FolderImport import;
  struct Case {
    const char* what;
    std::string path;
    const char* source;
  };
  const Case cases[] = {
      {"GGUF", write_tiny_model(tiny_qwen35_dense(), "dense.gguf"), "the GGUF mapping"},
      {"checkpoint folder", tiny_qwen35_folder(), "the quantized pack"},
  };
  for (const Case& c : cases) {
    const std::string printed = notices_of(c.path, true);
    const size_t at = printed.find(" static tensors (");
    ASSERT_NE(at, std::string::npos) << c.what << ": " << printed;
    const std::string line = printed.substr(at, printed.find('\n', at) - at);
    EXPECT_NE(line.find(std::string("MiB) served from ") + c.source + "; device arena is "), std::string::npos)
        << c.what << ": " << line;
  }
}

}  // namespace
