// Images inside prompts: the submit refusals, the spans formed at admission,
// one encode per image, and generation through the engine against the
// reference forward with image rows, on a tiny model and on the independent
// fixture's prompts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/engine/image_prompts.h"
#include "runtime/image_positions.h"
#include "support/test_paths.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/vision_cases.h"
#include "vision/vision_test_util.h"

namespace {

using namespace tembrisol::test;
namespace v2 = tembrisol::v2;

// Short alias for the placeholder token that image tokens must occupy in a prompt.
constexpr uint32_t kPad = kImagePad;

// One test image: its pixel size, the prompt index of its first token, and its id, in
// brace-initialisation order.
struct Image {
  uint32_t width, height;
  uint64_t position;
  uint64_t image_id;
  std::vector<float> pixels;
};

// Borrows each image's pixel pointer, so the Image vector must outlive the returned inputs.
std::vector<ImageInput> inputs_of(const std::vector<Image>& images) {
  std::vector<ImageInput> in;
  for (const Image& i : images) in.push_back({i.pixels.data(), i.width, i.height, i.position, i.image_id});
  return in;
}

// "" or the refusal; the task id in *id.
std::string submit(NativeRuntime* rt, const std::vector<uint32_t>& prompt, const ImageInput* images, uint64_t count,
                   uint64_t max_new, uint64_t* id) {
  // Submits with fixed sampling arguments. A zero return gives "", and any other return gives the
  // library's last error text.
  return tembrisol_v2_qwen_task_submit_vision(rt, prompt.data(), prompt.size(), max_new, nullptr, 0, 0.0f, 1, 1.0f,
                                              0.0f, 1.0f, 0.0f, 0.0f, 64, 1, 1, nullptr, images, count, id) == 0
             ? ""
             : tembrisol_v2_last_error();
}

// Steps until the task ends: its tokens, and its failure text ("" when it
// finished).
std::vector<uint32_t> run_task(NativeRuntime* rt, uint64_t id, std::string& failure) {
  std::vector<uint32_t> tokens;
  failure.clear();
  // Drives the engine for at most 1000 steps and ignores events of other tasks. A failure reads
  // the task's error text into a 256-byte zeroed buffer.
  for (int step = 0; step < 1000; ++step) {
    EngineEvent events[16];
    uint64_t count = 0;
    EXPECT_EQ(tembrisol_v2_qwen_engine_step(rt, events, 16, &count), 0) << tembrisol_v2_last_error();
    for (uint64_t i = 0; i < count; ++i) {
      if (events[i].task_id != id) continue;
      if (events[i].kind == TEMBRISOL_EVENT_TOKEN) tokens.push_back(events[i].value);
      if (events[i].kind == TEMBRISOL_EVENT_FAILED) {
        char text[256] = {};
        uint64_t length = 0;
        tembrisol_v2_qwen_task_error(rt, id, text, sizeof text, &length);
        failure = text;
        return tokens;
      }
      if (events[i].kind == TEMBRISOL_EVENT_FINISHED) return tokens;
    }
  }
  // The step budget ran out, so the test fails and returns whatever tokens arrived.
  ADD_FAILURE() << "task " << id << " did not end";
  return tokens;
}

// A task record as the engine holds it after submission.
v2::EngineTask task_with(uint64_t prompt_tokens, const std::vector<Image>& images) {
  v2::EngineTask task;
  task.prompt.assign(prompt_tokens, 1);
  for (const Image& i : images) {
    v2::TaskImage t;
    t.pixels = i.pixels;
    t.width = i.width;
    t.height = i.height;
    t.position = i.position;
    t.image_id = i.image_id;
    task.images.push_back(std::move(t));
  }
  return task;
}

// Turns a thrown validation error into its message, and returns "" when the spans pass.
std::string validate(NativeRuntime& rt, v2::EngineTask& task) {
  try {
    v2::validate_image_spans(rt, task);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VisionPrompt, SubmitChecksEachImage) {
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "submit");
  ASSERT_EQ(run.error(), "");
  uint64_t id = 0;
  // prompt300 is all placeholders, prompt299 is one token short, text300 has no placeholders, and
  // short_run has its last placeholder replaced by token 5.
  const std::vector<uint32_t> prompt300(300, kPad), prompt299(299, kPad), text300(300, 5);
  std::vector<uint32_t> short_run = prompt300;
  short_run[299] = 5;
  // Patch 4, merge 2: 160 x 120 pixels are 20 x 15 = 300 image tokens.
  const std::vector<float> pixels = test_pixels(160, 120);
  struct Case {
    const char* what;
    ImageInput image;
    const std::vector<uint32_t>* prompt;
    const char* text;
  };
  const Case cases[] = {
      {"fills the prompt", {pixels.data(), 160, 120, 0, 1}, &prompt300, ""},
      {"one token short", {pixels.data(), 160, 120, 0, 1}, &prompt299, "image tokens run past the end of the prompt: image 0 takes 300 tokens from position 0 of a prompt of 299"},
      {"on text tokens", {pixels.data(), 160, 120, 0, 1}, &text300,
       "image 0 does not lie on image placeholder tokens: it takes 300 tokens from position 0, and the prompt holds "
       "<|image_pad|> (token 90) at 0 of them (position 0 holds token 5); put one <|image_pad|> per image token there"},
      {"one placeholder short", {pixels.data(), 160, 120, 0, 1}, &short_run,
       "image 0 does not lie on image placeholder tokens: it takes 300 tokens from position 0, and the prompt holds "
       "<|image_pad|> (token 90) at 299 of them (position 299 holds token 5); put one <|image_pad|> per image token "
       "there"},
      {"side off the grid", {pixels.data(), 160, 118, 0, 1}, &prompt300, "image sides must be positive multiples of 8: image 0 is 160 x 118"},
      {"no width", {pixels.data(), 0, 120, 0, 1}, &prompt300, "image sides must be positive multiples of 8: image 0 is 0 x 120"},
      {"no pixels", {nullptr, 160, 120, 0, 1}, &prompt300, "image sides must be positive multiples of 8: image 0 has no pixels"},
      // position + tokens wraps to 14 in 64 bits; it must not pass.
      {"huge position", {pixels.data(), 8, 8, UINT64_MAX - 10, 1}, &prompt300,
       "image tokens run past the end of the prompt: image 0 takes 1 tokens from position 18446744073709551605 of a prompt of 300"},
  };
  // Every case carries a single image and asks for one new token. The accepted case is only
  // checked for the empty refusal.
  for (const Case& c : cases) EXPECT_EQ(submit(run.runtime(), *c.prompt, &c.image, 1, 1, &id), c.text) << c.what;
  // A null array is refused only when the count is nonzero. With count 0 the submit is an ordinary
  // text task.
  EXPECT_EQ(submit(run.runtime(), prompt300, nullptr, 1, 1, &id), "image array is null: image_count is 1");
  EXPECT_EQ(submit(run.runtime(), prompt300, nullptr, 0, 1, &id), "") << "no images: an ordinary task";
  // A runtime built without a tower spec refuses any image and names the model as lacking one.
  VisionRuntime bare(nullptr, 0, "submit-bare");
  ASSERT_EQ(bare.error(), "");
  EXPECT_EQ(submit(bare.runtime(), prompt300, &cases[0].image, 1, 1, &id),
            "the prompt carries images but no vision tower is attached: the model has none (attach its projector "
            "with tembrisol_v2_model_attach_vision, then prepare a runtime)");
}

TEST(VisionPrompt, SpansFormedAtAdmission) {
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "spans");
  ASSERT_EQ(run.error(), "");
  const std::vector<float> p16 = test_pixels(16, 16), p8 = test_pixels(8, 8), p24 = test_pixels(24, 16);

  // Given in reverse prompt order, checked in prompt order.
  v2::EngineTask reversed = task_with(20, {{8, 8, 12, 7, p8}, {24, 16, 2, 5, p24}});
  ASSERT_EQ(validate(run.rt(), reversed), "");
  ASSERT_EQ(reversed.image_spans.size(), 2u);
  // Fields are start, tokens, rows, columns, id. 24 x 16 pixels over 8-pixel merged patches are 2
  // rows x 3 columns = 6 tokens, and 8 x 8 is 1 token.
  const v2::ImageSpan first{2, 6, 2, 3, 5}, second{12, 1, 1, 1, 7};
  EXPECT_TRUE(reversed.image_spans[0] == first);
  EXPECT_TRUE(reversed.image_spans[1] == second);
  // The images themselves are reordered to match their spans: id 5 now comes first.
  EXPECT_EQ(reversed.images[0].image_id, 5u);
  EXPECT_EQ(reversed.images_checked, 1);
  EXPECT_EQ(reversed.embedding_levels, 1u);
  EXPECT_EQ(reversed.image_embeddings, std::vector<void*>(2, nullptr));

  struct Case {
    const char* what;
    std::vector<Image> images;
    uint64_t prompt;
    const char* text;
  };
  // 16 x 16 is 2 x 2 = 4 tokens. Adjacent spans cover 0..3 and 4, exactly filling 5. A start at 3
  // overlaps, and a start at 5 needs up to 9 > 8.
  const std::vector<Case> cases = {
      {"adjacent spans", {{16, 16, 0, 1, p16}, {8, 8, 4, 2, p8}}, 5, ""},
      {"second starts inside the first", {{16, 16, 0, 1, p16}, {8, 8, 3, 2, p8}}, 8, "image token spans overlap"},
      {"past the prompt", {{16, 16, 5, 1, p16}}, 8, "image tokens run past the end of the prompt"},
      {"huge position", {{8, 8, UINT64_MAX - 2, 1, p8}}, 8, "image tokens run past the end of the prompt"},
      {"side off the grid", {{12, 8, 0, 1, {}}}, 8, "image sides must be multiples of the merged patch"},
      // 1025 x 1024 merged tokens is past the most the grid fit keeps.
      {"more than 2^20 tokens", {{8 * 1025, 8 * 1024, 0, 1, {}}}, 2000000,
       "image sides must be multiples of the merged patch"},
  };
  for (const Case& c : cases) {
    v2::EngineTask task = task_with(c.prompt, c.images);
    EXPECT_EQ(validate(run.rt(), task), c.text) << c.what;
    // images_checked is set only when validation passes, and is left at 0 on any refusal.
    EXPECT_EQ(task.images_checked, c.text[0] == '\0' ? 1 : 0) << c.what;
  }
}

// A 16 x 16 image is 2 x 2 = 4 merged tokens of 64 floats, which is 4 * 64 * 4 = 1024 bytes in its
// device block.
TEST(VisionPrompt, OneEncodePerImageAndThePixelsGo) {
  TinyVisionSpec spec;
  VisionRuntime run(&spec, 0, "once");
  ASSERT_EQ(run.error(), "");
  v2::EngineTask task = task_with(10, {{16, 16, 1, 3, test_pixels(16, 16)}});
  ASSERT_EQ(validate(run.rt(), task), "");
  v2::upload_image_embeddings(run.rt(), task, 0);
  void* const block = task.image_embeddings[0];
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(task.image_embedding_bytes[0], 4u * 64 * 4);
  EXPECT_TRUE(task.images[0].pixels.empty());
  // Asked again: the block stays and nothing is encoded (the pixels are gone).
  v2::upload_image_embeddings(run.rt(), task, 0);
  EXPECT_EQ(task.image_embeddings[0], block);

  // The block holds the encoder's rows.
  std::vector<float> encoded(4 * 64);
  const std::vector<float> pixels = test_pixels(16, 16);
  // A fresh copy of the same pixels is encoded directly, and the uploaded rows must match it
  // exactly.
  ASSERT_EQ(tembrisol_v2_qwen_vision_encode(run.runtime(), pixels.data(), 16, 16, encoded.data(), encoded.size()), 0);
  const float* rows = static_cast<const float*>(block);
  for (size_t i = 0; i < encoded.size(); ++i) ASSERT_EQ(rows[i], encoded[i]) << i;
  tembrisol_gpu_free(block);
}

TEST(VisionPrompt, PreparedBeforeTheAttachFailsAtAdmission) {
  // The runtime is prepared with no tower, then one is attached. Submission still passes and the
  // task fails once it is admitted, producing no tokens.
  VisionRuntime run(nullptr, 0, "late-attach");
  ASSERT_EQ(run.error(), "");
  ASSERT_EQ(tembrisol_v2_model_attach_vision(run.model(), write_tiny_vision(TinyVisionSpec{}, "late.mmproj.gguf").c_str()),
            0);
  const std::vector<uint32_t> prompt = {3, kPad, kPad, kPad, kPad, 4};
  const std::vector<float> pixels = test_pixels(16, 16);
  const ImageInput image{pixels.data(), 16, 16, 1, 1};
  uint64_t id = 0;
  ASSERT_EQ(submit(run.runtime(), prompt, &image, 1, 2, &id), "");
  std::string failure;
  EXPECT_TRUE(run_task(run.runtime(), id, failure).empty());
  EXPECT_EQ(failure,
            "the prompt carries images but no vision tower is attached: the runtime was prepared before "
            "tembrisol_v2_model_attach_vision (prepare a runtime after the attach)");
}

// The tiny prompt: text, a 3 x 2 image, text, a 2 x 3 image, text.
struct TinyPrompt {
  // Placeholders fill 3..8 and 11..16. The 24 x 16 image (id 1) at 3 is 2 rows x 3 columns, and
  // the 16 x 24 image (id 2) at 11 is 3 rows x 2 columns.
  std::vector<uint32_t> tokens = {5, 17, 33, kPad, kPad, kPad, kPad, kPad, kPad, 40, 41,
                                  kPad, kPad, kPad, kPad, kPad, kPad, 50, 60, 70};
  std::vector<Image> images = {{16, 24, 11, 2, test_pixels(16, 24, 1.0f)}, {24, 16, 3, 1, test_pixels(24, 16)}};
};

// Greedy tokens of the reference forward fed with the library's encoded
// image rows and the multi-axis positions written out from their rule.
std::vector<uint32_t> reference_tokens(const TembrisolV2Model& model, NativeRuntime* rt, const TinyPrompt& prompt,
                                       size_t count) {
  struct Placed {
    uint64_t start, rows, columns;
    std::vector<float> rows_of_image;
  };
  std::vector<Placed> placed;
  for (const Image& i : prompt.images) {
    // Rows and columns are the pixel sides over 8, and each merged token carries 64 floats.
    Placed p{i.position, i.height / 8, i.width / 8, std::vector<float>(i.height / 8 * (i.width / 8) * 64)};
    EXPECT_EQ(tembrisol_v2_qwen_vision_encode(rt, i.pixels.data(), i.width, i.height, p.rows_of_image.data(),
                                              p.rows_of_image.size()),
              0);
    placed.push_back(std::move(p));
  }
  const ReferenceModel weights = load_reference_model(model);
  ReferenceForward forward(weights);
  std::vector<float> logits;
  uint64_t next = 0;  // the position the next text token takes
  for (uint64_t t = 0; t < prompt.tokens.size();) {
    const auto image = std::find_if(placed.begin(), placed.end(), [t](const Placed& p) { return p.start == t; });
    if (image == placed.end()) {
      logits = forward.step(prompt.tokens[t], {next, next, next});
      ++next;
      ++t;
      continue;
    }
    for (uint64_t j = 0; j < image->rows * image->columns; ++j, ++t) {
      const std::vector<float> row(image->rows_of_image.begin() + j * 64, image->rows_of_image.begin() + (j + 1) * 64);
      // Image token j sits at row next + j / columns and column next + j % columns. The temporal
      // axis stays at next.
      logits = forward.step_row(prompt.tokens[t], row, {next, next + j / image->columns, next + j % image->columns});
    }
    // After an image, positions advance by its larger side. E.g. the first image starts at 3 with
    // 2 x 3, covering rows 3..4 and columns 3..5, then next becomes 6.
    next += std::max(image->rows, image->columns);
  }
  std::vector<uint32_t> tokens;
  // Greedy decoding: the prompt's last logits give the first token, and each chosen token is fed
  // back at the next position.
  for (size_t k = 0; k < count; ++k) {
    tokens.push_back(greedy_token(logits));
    logits = forward.step(tokens.back(), {next, next, next});
    ++next;
  }
  return tokens;
}

TEST(VisionPrompt, ImagesInAPromptGenerateAsTheReference) {
  // Rotary sections over the 8 pairs of the attention layer: image tokens
  // turn some pairs by their row and column.
  TinyModelSpec text = vision_text_spec();
  GgufWriter writer = tiny_model_writer(text);
  // The sections 3 + 3 + 2 cover all 8 rotary pairs of the attention layer.
  writer.u32s("qwen35.rope.dimension_sections", {3, 3, 2, 0});
  const std::string path = temp_dir() + "/mrope.gguf";
  writer.write(path);
  const TinyPrompt prompt;
  const size_t generated = 6;
  std::vector<uint32_t> want;

  // Whole chunks; chunks of 5 rows that split both images; every token
  // through the single-token decode.
  for (const char* rows : {"", "5", "1"}) {
    // An empty entry leaves the prefill rows variable unset. Tracing is on so that each encode's
    // "[vision] " stderr line can be counted below.
    ScopedEnv chunk("TEMBRISOL_PREFILL_ROWS", rows[0] == '\0' ? std::nullopt : std::optional<std::string>(rows));
    ScopedEnv trace("TEMBRISOL_VISION_TRACE", "1");
    TinyVisionSpec spec;
    VisionRuntime run(&spec, VisionRuntime::options_with(0), std::string("prompt") + rows, path);
    ASSERT_EQ(run.error(), "");
    // The reference is built once, from the first runtime's model and encoder, and every later
    // chunking must reproduce it.
    if (want.empty()) {
      want = reference_tokens(*run.model(), run.runtime(), prompt, generated);
      // The library's positions of the prompt follow the same rule.
      const std::vector<v2::ImageSpan> spans = {{3, 6, 2, 3, 1}, {11, 6, 3, 2, 2}};
      // Traced from the rule: the first image is 3 + (row, column) offsets within 2 x 3 and leaves
      // next at 6. Text sits at 6 and 7, the second image at 8 with 3 x 2 leaves next at 11, and
      // the trailing text takes 11, 12 and 13.
      const uint64_t expected_row[] = {0, 1, 2, 3, 3, 3, 4, 4, 4, 6, 7, 8, 8, 9, 9, 10, 10, 11, 12, 13};
      const uint64_t expected_column[] = {0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 9, 8, 9, 8, 9, 11, 12, 13};
      for (uint64_t t = 0; t < 20; ++t) {
        const v2::MropePosition m = v2::mrope_positions({3, 3, 2, 0}, spans, t);
        EXPECT_EQ(m.row, expected_row[t]) << t;
        EXPECT_EQ(m.column, expected_column[t]) << t;
      }
    }
    const std::vector<ImageInput> images = inputs_of(prompt.images);
    uint64_t id = 0;
    ASSERT_EQ(submit(run.runtime(), prompt.tokens, images.data(), images.size(), generated, &id), "");
    testing::internal::CaptureStderr();
    std::string failure;
    const std::vector<uint32_t> got = run_task(run.runtime(), id, failure);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, "") << "rows " << rows;
    EXPECT_EQ(got, want) << "rows " << rows;
    // One encode per image, however the prefill cuts the prompt.
    size_t encodes = 0;
    for (size_t at = log.find("[vision] "); at != std::string::npos; at = log.find("[vision] ", at + 1)) ++encodes;
    EXPECT_EQ(encodes, 2u) << "rows " << rows << ":\n" << log;
  }
}

// Placeholder tokens are the same whatever image they stand for: a cached
// prefix must end where the images differ, whether the slot's sequence is cut
// back or its prefix is donated to another slot.
TEST(VisionPrompt, ReusedPrefixesStopAtADifferentImage) {
  TinyModelSpec text = vision_text_spec();
  text.layers = {TinyLayer::Attention, TinyLayer::Attention};
  text.full_attention_interval = 1;
  // Two full-attention layers.
  const std::string path = write_tiny_model(text, "reuse.gguf");
  std::vector<uint32_t> prompt;
  // 20 text tokens (10..29), then 4 placeholders at 20..23 for one 16 x 16 image, then two text
  // tokens.
  for (uint32_t i = 0; i < 20; ++i) prompt.push_back(10 + i);
  for (int i = 0; i < 4; ++i) prompt.push_back(kPad);
  prompt.push_back(7);
  prompt.push_back(8);
  const std::vector<float> first = test_pixels(16, 16), second = test_pixels(16, 16, 2.5f);
  const ImageInput image_a{first.data(), 16, 16, 20, 1}, image_b{second.data(), 16, 16, 20, 2};
  const uint64_t generated = 4;
  const TinyVisionSpec tower;

  // The baseline: image_b's output on a fresh runtime with nothing cached.
  std::vector<uint32_t> alone;
  {
    VisionRuntime run(&tower, VisionRuntime::options_with(0), "reuse-alone", path);
    ASSERT_EQ(run.error(), "");
    uint64_t id = 0;
    ASSERT_EQ(submit(run.runtime(), prompt, &image_b, 1, generated, &id), "");
    std::string failure;
    alone = run_task(run.runtime(), id, failure);
    ASSERT_EQ(failure, "");
  }
  struct Case {
    const char* what;
    uint32_t parallel;
  };
  // One slot: the live sequence is cut back; two slots with a low prefix
  // bar: the shared prefix is donated to the free slot.
  for (const Case& c : {Case{"cut back", 1}, Case{"donated", 2}}) {
    // A prefix bar of 4 is set through the environment, low enough for the 20 shared tokens to
    // qualify.
    ScopedEnv bar("TEMBRISOL_PREFIX_BAR", "4");
    RuntimeOptions o = zero_options();
    o.parallel = c.parallel;
    VisionRuntime run(&tower, o, std::string("reuse-") + c.what, path);
    ASSERT_EQ(run.error(), "");
    uint64_t id = 0;
    std::string failure;
    ASSERT_EQ(submit(run.runtime(), prompt, &image_a, 1, generated, &id), "");
    run_task(run.runtime(), id, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(submit(run.runtime(), prompt, &image_b, 1, generated, &id), "");
    EXPECT_EQ(run_task(run.runtime(), id, failure), alone) << c.what;
    EXPECT_EQ(failure, "");
    if (c.parallel == 2) {
      EXPECT_EQ(run.rt().counters.prompts.donations, 1u) << "the prefix went to the other slot";
    }
    // Reuse stops at position 20, where the placeholders begin, so only the 20 text tokens carry
    // over from image_a's run.
    EXPECT_EQ(run.rt().counters.prompts.last_reused, 20u) << c.what;
  }
}

TEST(VisionPrompt, IndependentPromptsContinueAsTheFixture) {
  const std::string dir = vision_fixture_dir();
  if (dir.empty()) GTEST_SKIP() << shared_fixture_absent("fixtures/vision/resize.cases.jsonl");
  const std::vector<PromptCase> cases = load_prompt_cases(dir + "prompt.cases.jsonl");
  ASSERT_FALSE(cases.empty());
  BackendScope cpu(1);
  OwnedModel m(dir + "qwen35-vl.gguf");
  ASSERT_NE(m.model, nullptr);
  ASSERT_EQ(tembrisol_v2_model_attach_vision(m.model, (dir + "vision-bf16.mmproj.gguf").c_str()), 0)
      << tembrisol_v2_last_error();
  VisionInfo info;
  ASSERT_EQ(tembrisol_v2_vision_info(m.model, &info), 0);
  RuntimeOptions o = zero_options();
  // Caps each image's token count for this runtime.
  o.image_max_tokens = 12;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
  for (const PromptCase& c : cases) {
    std::vector<std::vector<float>> pixels;
    std::vector<ImageInput> images;
    std::vector<v2::ImageSpan> spans;
    for (const FixtureImage& i : c.images) {
      // Fixture RGB is normalised with the tower's own mean and std before submission.
      pixels.push_back(normalise_pixels(i.rgb, info.image_mean, info.image_std));
      spans.push_back({i.position, i.merged_rows * i.merged_columns, i.merged_rows, i.merged_columns, i.image_id});
    }
    for (size_t k = 0; k < c.images.size(); ++k) {
      const FixtureImage& i = c.images[k];
      images.push_back({pixels[k].data(), i.width, i.height, i.position, i.image_id});
    }
    // The fixture's multi-axis positions of every prompt token.
    for (uint64_t t = 0; t < c.forward.prompt_ids.size(); ++t) {
      const v2::MropePosition p = v2::mrope_positions({11, 11, 10, 0}, spans, t);
      ASSERT_EQ(p.temporal, c.rope_positions[0][t]) << c.forward.name << " token " << t;
      ASSERT_EQ(p.row, c.rope_positions[1][t]) << c.forward.name << " token " << t;
      ASSERT_EQ(p.column, c.rope_positions[2][t]) << c.forward.name << " token " << t;
    }
    uint64_t id = 0;
    ASSERT_EQ(submit(rt.runtime, c.forward.prompt_ids, images.data(), images.size(), c.forward.greedy_ids.size(), &id),
              "")
        << c.forward.name;
    std::string failure;
    EXPECT_EQ(run_task(rt.runtime, id, failure), c.forward.greedy_ids) << c.forward.name;
    EXPECT_EQ(failure, "") << c.forward.name;
  }
}

}  // namespace
