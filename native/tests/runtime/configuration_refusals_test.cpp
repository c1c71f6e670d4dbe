// Configurations refused when a runtime is created, each refusal naming the
// key at fault as the model's files spell it and the value they give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"
#include "support/tiny_gemma4.h"

namespace tembrisol::test {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A tiny model's file with its writer edited before it is written (a key
// written again takes the place of the first).
std::string edited(const std::string& name, GgufWriter w, const std::function<void(GgufWriter&)>& edit = nullptr) {
  if (edit) edit(w);
  const std::string path = temp_dir() + "/" + name;
  w.write(path);
  return path;
}

std::string spec_file(const std::string& name, const TinyModelSpec& spec,
                      const std::function<void(GgufWriter&)>& edit = nullptr) {
  return edited(name, tiny_model_writer(spec), edit);
}

// The creation refusal of the model at `path` ("(created)" when it creates).
std::string create_text(const std::string& path) {
  OwnedModel m(path);
  if (m.model == nullptr) return "(not opened)";
  return create_error(m.model, zero_options());
}

struct Case {
  const char* what;
  std::string path;
  std::string text;
};

void expect_texts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(create_text(c.path), c.text);
  }
}

class ConfigurationRefusals : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  // Checkpoint folders are imported as F32, their packs kept in the test's
  // folder.
  ScopedEnv quant_{"TEMBRISOL_HF_QUANT", std::string("F32")};
  ScopedEnv cache_{"TEMBRISOL_HF_CACHE", temp_dir()};
  ScopedEnv imatrix_{"TEMBRISOL_HF_IMATRIX", std::nullopt};
};

// A rotary base that is not a finite number of 0 or more is refused naming
// its key, for the one base of every family, the windowed layers' base of
// Gemma 4 and Laguna, and config.json's rope_theta where the reader finds it.
TEST_F(ConfigurationRefusals, RotaryBaseIsFiniteAndNotNegative) {
  const std::string lead = " rotary base must be a finite number of 0 or more (0 keeps the family's default): ";
  TinyModelSpec nan = tiny_qwen35_dense(), negative = tiny_qwen35_dense(), infinite = tiny_qwen35_moe();
  nan.rope_base = kNan;
  negative.rope_base = -10000.0f;
  infinite.architecture = "qwen35moe";
  infinite.rope_base = kInf;
  TinyModelSpec laguna = tiny_laguna(), muse = tiny_muse_glimmer(), k2 = tiny_k2_horizon();
  laguna.rope_base_swa = kNan;
  muse.rope_base = -1.0f;
  k2.rope_base = kNan;
  TinyGemma4Spec gemma_swa, gemma_full;
  gemma_swa.swa_rope_base = kInf;
  gemma_full.rope_base = kNan;
  testing::internal::CaptureStderr();  // the import's notices
  expect_texts({
      {"NaN", spec_file("base-nan.gguf", nan), "native Qwen" + lead + "GGUF key qwen35.rope.freq_base is nan"},
      {"negative", spec_file("base-negative.gguf", negative),
       "native Qwen" + lead + "GGUF key qwen35.rope.freq_base is -10000"},
      {"infinite", spec_file("base-inf.gguf", infinite),
       "native Qwen" + lead + "GGUF key qwen35moe.rope.freq_base is inf"},
      {"Laguna windowed", spec_file("laguna-swa.gguf", laguna),
       "native Laguna" + lead + "GGUF key laguna.rope.freq_base_swa is nan"},
      {"Muse Glimmer", spec_file("muse-base.gguf", muse),
       "native Muse Glimmer" + lead + "GGUF key muse-glimmer.rope.freq_base is -1"},
      {"V2-Avoziri", spec_file("k2-base.gguf", k2), "native V2-Avoziri" + lead + "GGUF key v2-avoziri.rope.freq_base is nan"},
      {"Gemma 4 windowed", write_tiny_gemma4(gemma_swa, "gemma-swa.gguf"),
       "native Gemma 4" + lead + "GGUF key gemma4.rope.freq_base_swa is inf"},
      {"Gemma 4 global", write_tiny_gemma4(gemma_full, "gemma-base.gguf"),
       "native Gemma 4" + lead + "GGUF key gemma4.rope.freq_base is nan"},
      {"config.json rope_theta", tiny_qwen35_folder("rope_theta", "-1"),
       "native Qwen" + lead + "config.json text_config.rope_theta is -1"},
      {"config.json rope_parameters", tiny_qwen35_folder("rope_parameters", R"({"rope_theta":1e999})"),
       "native Qwen" + lead + "config.json text_config.rope_parameters.rope_theta is inf"},
      // 0 keeps the default; a base no layer of the family turns at is left
      // alone.
      {"zero", spec_file("base-zero.gguf", tiny_qwen35_dense(),
                         [](GgufWriter& w) { w.f32("qwen35.rope.freq_base", 0.0f); }),
       "(created)"},
      {"unread windowed base", spec_file("unread-swa.gguf", tiny_qwen35_dense(),
                                         [](GgufWriter& w) { w.f32("qwen35.rope.freq_base_swa", kNan); }),
       "(created)"},
  });
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tembrisol::test
