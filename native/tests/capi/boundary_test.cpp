// The C boundary as a host program meets it: every failing call answers with
// its code and text and leaves the caller's outputs as they were, record
// texts always end inside their arrays, exceptions (allocation failures
// included) never leave an export, and the calls a host may make from several
// threads at once behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/gguf_writer.h"
#include "support/qwen3_fixture.h"
#include "support/test_paths.h"
#include "tembrisol.h"

namespace {

using tembrisol::test::GgufWriter;
using tembrisol::test::temp_dir;

// GGUF's type code for F32 tensors; the refusal texts print F32 for tensors written with it.
constexpr uint32_t kF32 = 0;

// Owns an opened model and closes it when the scope ends, including after a failed ASSERT. Copying
// is deleted so the handle is closed once.
struct Opened {
  TembrisolV2Model* model = nullptr;
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() { tembrisol_v2_model_close(model); }
};

// Fills count floats first, first + 0.25, first + 0.5, and so on, then returns their raw bytes.
// For example, f32_bytes(12, 1.0f) gives 1.0 to 3.75 in 48 bytes.
std::vector<uint8_t> f32_bytes(size_t count, float first) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = first + 0.25f * static_cast<float>(i);
  std::vector<uint8_t> bytes(count * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A small model: a 4 x 3 matrix "w", a stack of three 4 x 2 experts "e", a
// chat template and a tiny vocabulary.
std::string write_small_model() {
  GgufWriter w;
  // "w" is a [4, 3] F32 matrix for the matvec cases, and "e" is a [4, 2, 3] stack that the expert
  // cases read as 3 experts. The template text is what the chat-template case measures.
  w.str("general.architecture", "qwen3")
      .str("general.name", "boundary")
      .u32("qwen3.block_count", 2)
      .u32("qwen3.embedding_length", 4)
      .u32("qwen3.attention.head_count", 1)
      .u32("qwen3.attention.head_count_kv", 1)
      .u32s("qwen3.attention.compress_ratios", {4, 1})
      .strs("tokenizer.ggml.tokens", {"a", "b", "c"})
      .str("tokenizer.chat_template", "{{ messages }}")
      .tensor("w", {4, 3}, kF32, f32_bytes(12, 1.0f))
      .tensor("e", {4, 2, 3}, kF32, f32_bytes(24, -2.0f));
  // Rewritten in every fixture test's SetUp, so each test opens a fresh file.
  const std::string path = temp_dir() + "/boundary.gguf";
  w.write(path);
  return path;
}

// Bytes a failing call must leave alone.
template <typename T>
void poison(T& value) {
  // Fills every byte of an output with 0xA5 before a call, so any byte a failing call writes, even
  // a zero, shows up.
  std::memset(static_cast<void*>(&value), 0xA5, sizeof value);
}
template <typename T>
bool poisoned(const T& value) {
  // True only if every byte still holds 0xA5; a single changed byte makes it false.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
  return std::all_of(bytes, bytes + sizeof value, [](unsigned char b) { return b == 0xA5; });
}

// Puts the host's backend choice back when a test ends, also after a failed
// assertion.
struct BackendRestore {
  // Captured when the object is made, before the test changes the backend, and selected again by
  // the destructor.
  const int previous = tembrisol_backend_active();
  ~BackendRestore() { tembrisol_backend_select(previous); }
};

// Selects the CPU backend and maps its kernels; the compile's status only
// says whether the corpus holds every required kernel yet.
struct CpuKernelsMapped : BackendRestore {
  // Selects backend 1 and calls compile with null arguments. Its status and error text are
  // dropped; tests check each kernel with tembrisol_gpu_kernel_available instead.
  CpuKernelsMapped() {
    tembrisol_backend_select(1);
    char error[256] = "";
    tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error);
  }
};

class CapiBoundary : public ::testing::Test {
 protected:
  // A fresh small model for each test; ASSERT in SetUp stops the test before its body runs on a
  // null model.
  void SetUp() override {
    ASSERT_EQ(tembrisol_v2_model_open(write_small_model().c_str(), &opened_.model), 0)
        << tembrisol_v2_last_error();
  }
  // Const access for the query exports; the attach-MTP case needs the mutable handle.
  const TembrisolV2Model* model() const { return opened_.model; }
  TembrisolV2Model* mutable_model() { return opened_.model; }

 private:
  Opened opened_;
};

// Every guarded export with a null handle, a null output, a zero or negative
// size, or a huge value: -1, the export's own text, outputs untouched (the
// exports that report a needed size write only that size).
TEST_F(CapiBoundary, RefusalsGiveTheirTextAndLeaveOutputsAlone) {
  const TembrisolV2Model* m = model();
  const std::string missing_file = temp_dir() + "/no-such-model.gguf";
  // The temp folder itself holds no config.json, so opening it is refused as neither a GGUF file
  // nor a Hugging Face checkpoint folder.
  const std::string plain_folder = temp_dir();
  // Open failures name the path and the reason.
  const std::string missing_text = "cannot open GGUF: " + missing_file + ": No such file or directory";
  const std::string folder_text = "cannot open GGUF: " + plain_folder +
                                  ": a folder without config.json (neither a GGUF file nor a Hugging "
                                  "Face checkpoint folder)";
  // Uninitialized here; the loop below poisons all of these before each case, so each check sees
  // only what that one call wrote.
  TembrisolV2Model* handle;
  ModelInfo info;
  ModelConfig config;
  TensorInfo tensor;
  QuantOption options[10];
  CudaDeviceProbe probe;
  char text[64];
  uint64_t size;
  int32_t ints[4];
  int window;
  uint32_t ids[8];
  uint64_t offsets[8];
  const void* view;
  float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float y[8];
  uint8_t bytes[64];
  int32_t count;
  uint32_t id;

  // One refusal: a label, the call, the exact text tembrisol_v2_last_error must give afterward,
  // and a check that the outputs handed to the call still hold the poison.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* error;
    std::function<bool()> untouched;
  };
  // Joins checks into one. The list is copied into a vector because an initializer_list's array
  // does not outlive the expression that made it.
  auto all = [](std::initializer_list<std::function<bool()>> list) {
    return [checks = std::vector<std::function<bool()>>(list)] {
      for (const auto& check : checks) {
        if (!check()) return false;
      }
      return true;
    };
  };
  // Captures the variable by reference, so the check reads its bytes after the call, not a copy
  // taken when the case was built.
  auto is_poisoned = [](auto& v) { return [&v] { return poisoned(v); }; };

  // The template "{{ messages }}" is 14 bytes and needs 15 with its NUL, yet size still receives
  // 14. 8 + (UINT64_MAX - 7) wraps to 0 in 64 bits. INT_MAX x INT_MAX is 4611686014132420609 rows.
  // 7 x 613566757 is 2^32 + 3, which cut to 32 bits would equal w's 3 rows, so the product must be
  // kept whole.
  const Case cases[] = {
      {"open null path", [&] { return tembrisol_v2_model_open(nullptr, &handle); },
       "path and output are required: path is null", is_poisoned(handle)},
      {"open missing file", [&] { return tembrisol_v2_model_open(missing_file.c_str(), &handle); },
       missing_text.c_str(), is_poisoned(handle)},
      {"open a folder without config.json", [&] { return tembrisol_v2_model_open(plain_folder.c_str(), &handle); },
       folder_text.c_str(), is_poisoned(handle)},
      {"info null model", [&] { return tembrisol_v2_model_info(nullptr, &info); },
       "invalid model info handle", is_poisoned(info)},
      {"config null model", [&] { return tembrisol_v2_model_config(nullptr, &config); },
       "invalid model config handle", is_poisoned(config)},
      {"template null model", [&] { return tembrisol_v2_model_chat_template(nullptr, text, sizeof text, &size); },
       "invalid model chat-template arguments: the model is null", all({is_poisoned(text), is_poisoned(size)})},
      {"template null length", [&] { return tembrisol_v2_model_chat_template(m, text, sizeof text, nullptr); },
       "invalid model chat-template arguments: length is null", is_poisoned(text)},
      {"template buffer one short",
       [&] { return tembrisol_v2_model_chat_template(m, text, std::strlen("{{ messages }}"), &size); },
       "chat-template output buffer is too small: the template and its NUL need 15 bytes, the buffer holds 14",
       [&] { return poisoned(text) && size == std::strlen("{{ messages }}"); }},
      {"compress ratios null model", [&] { return tembrisol_v2_model_compress_ratios(nullptr, ints, 4); },
       "invalid model handle", is_poisoned(ints)},
      {"target layers null model", [&] { return tembrisol_v2_model_target_layers(nullptr, ints, INT_MAX); },
       "invalid model handle", is_poisoned(ints)},
      {"window null model", [&] { return tembrisol_v2_model_attention_window(nullptr, 0, &window); },
       "invalid model attention-window handle: the model is null", is_poisoned(window)},
      {"window negative layer", [&] { return tembrisol_v2_model_attention_window(m, INT_MIN, &window); },
       "attention layer index is out of range", is_poisoned(window)},
      {"window layer past the end", [&] { return tembrisol_v2_model_attention_window(m, INT_MAX, &window); },
       "attention layer index is out of range", is_poisoned(window)},
      {"attach null path", [&] { return tembrisol_v2_model_attach_mtp(mutable_model(), nullptr); },
       "model and MTP sidecar path are required", [] { return true; }},
      {"attach null model", [&] { return tembrisol_v2_model_attach_mtp(nullptr, missing_file.c_str()); },
       "model and MTP sidecar path are required", [] { return true; }},
      {"find null out", [&] { return tembrisol_v2_tensor_find(m, "w", nullptr); }, "invalid tensor lookup: out is null",
       [] { return true; }},
      {"find unknown name", [&] { return tembrisol_v2_tensor_find(m, "ww", &tensor); }, "tensor not found: ww",
       is_poisoned(tensor)},
      {"info index huge", [&] { return tembrisol_v2_tensor_info(m, UINT64_MAX, &tensor); },
       "tensor index out of range: 18446744073709551615 is past the model's 2 tensors", is_poisoned(tensor)},
      {"read below the size", [&] { return tembrisol_v2_tensor_read(m, 0, bytes, 47); },
       "invalid tensor read: w needs a buffer of 64 bytes, given 47", is_poisoned(bytes)},
      {"read null model", [&] { return tembrisol_v2_tensor_read(nullptr, 0, bytes, sizeof bytes); },
       "invalid tensor read: no model", is_poisoned(bytes)},
      {"slice offset huge", [&] { return tembrisol_v2_tensor_read_slice(m, 0, UINT64_MAX, bytes, 1); },
       "tensor slice is out of bounds: 1 bytes at offset 18446744073709551615 of w, which holds 64", is_poisoned(bytes)},
      {"slice offset plus bytes wraps",
       [&] { return tembrisol_v2_tensor_read_slice(m, 0, 8, bytes, UINT64_MAX - 7); },
       "tensor slice is out of bounds: 18446744073709551608 bytes at offset 8 of w, which holds 64", is_poisoned(bytes)},
      {"view bytes huge", [&] { return tembrisol_v2_tensor_view(m, 1, 1, UINT64_MAX, &view); },
       "tensor view is out of bounds: 18446744073709551615 bytes at offset 1 of e, which holds 96", is_poisoned(view)},
      {"view index huge", [&] { return tembrisol_v2_tensor_view(m, UINT64_MAX, 0, 0, &view); },
       "invalid tensor view: index 18446744073709551615 is past the model's 2 tensors", is_poisoned(view)},
      {"matvec null model", [&] { return tembrisol_v2_matvec(nullptr, "w", x, 4, y, 3); },
       "matvec arguments are required: the model is null", is_poisoned(y)},
      {"matvec null name", [&] { return tembrisol_v2_matvec(m, nullptr, x, 4, y, 3); },
       "matvec arguments are required: the tensor name is null", is_poisoned(y)},
      {"matvec unknown tensor", [&] { return tembrisol_v2_matvec(m, "nope", x, 4, y, 3); },
       "tensor not found: nope", is_poisoned(y)},
      {"matvec negative rows", [&] { return tembrisol_v2_matvec(m, "w", x, 4, y, -3); },
       "matvec shape does not match the tensor: w is [4, 3] F32; asked for -3 rows of 4 columns", is_poisoned(y)},
      {"matvec 3D tensor", [&] { return tembrisol_v2_matvec(m, "e", x, 4, y, 2); }, "matvec needs a 2D tensor: e is [4, 2, 3] F32",
       is_poisoned(y)},
      {"grouped zero columns", [&] { return tembrisol_v2_grouped_matvec(m, "w", x, 0, y, 3, 1); },
       "grouped matvec arguments are invalid: cols is not positive", is_poisoned(y)},
      {"grouped rows times groups past 32 bits",
       [&] { return tembrisol_v2_grouped_matvec(m, "w", x, 4, y, INT_MAX, INT_MAX); },
       "grouped matvec shape does not match the tensor: w is [4, 3] F32; asked for 4611686014132420609 rows of 4 columns", is_poisoned(y)},
      {"grouped product wrapping to the row count",
       [&] { return tembrisol_v2_grouped_matvec(m, "w", x, 4, y, 7, 613566757); },  // 2^32 + 3
       "grouped matvec shape does not match the tensor: w is [4, 3] F32; asked for 4294967299 rows of 4 columns", is_poisoned(y)},
      {"expert negative", [&] { return tembrisol_v2_expert_matvec(m, "e", -1, x, 4, y, 2); },
       "expert matvec arguments are invalid: expert is negative", is_poisoned(y)},
      {"expert past the stack", [&] { return tembrisol_v2_expert_matvec(m, "e", 3, x, 4, y, 2); },
       "expert index is out of range: expert 3 of 3 in e", is_poisoned(y)},
      {"expert INT_MAX", [&] { return tembrisol_v2_expert_matvec(m, "e", INT_MAX, x, 4, y, 2); },
       "expert index is out of range: expert 2147483647 of 3 in e", is_poisoned(y)},
      {"quant options null folder", [&] { return tembrisol_v2_hf_quant_options(nullptr, options, 10, &count); },
       "directory, output and count are required", all({is_poisoned(options), is_poisoned(count)})},
      {"quant options nine slots",
       [&] { return tembrisol_v2_hf_quant_options(temp_dir().c_str(), options, 9, &count); },
       "quantization option buffer is too small", all({is_poisoned(options), is_poisoned(count)})},
      {"tokenize null text", [&] { return tembrisol_v2_tokenize(m, nullptr, ids, 8, &size); },
       "invalid tokenize arguments: the text is null", all({is_poisoned(ids), is_poisoned(size)})},
      {"tokenize buffer too small", [&] { return tembrisol_v2_tokenize(m, "abcabc", ids, 1, &size); },
       "token output buffer is too small: the text gives 6 tokens, the buffer holds 1", [&] { return poisoned(ids) && size == 6; }},
      {"pretokenize null model", [&] { return tembrisol_v2_pretokenize(nullptr, "a b", offsets, 8, &size); },
       "invalid pretokenize arguments: the model is null", all({is_poisoned(offsets), is_poisoned(size)})},
      {"pretokenize buffer too small", [&] { return tembrisol_v2_pretokenize(m, "a b", offsets, 1, &size); },
       "pretokenize output buffer is too small: the text gives 2 offsets, the buffer holds 1", [&] { return poisoned(offsets) && size > 1; }},
      {"token id unknown text", [&] { return tembrisol_v2_token_id(m, "abc", &id); },
       "token text is not in the GGUF vocabulary: \"abc\"", is_poisoned(id)},
      {"probe negative device", [&] { return tembrisol_v2_gpu_probe(-1, &probe); },
       "invalid GPU probe arguments", is_poisoned(probe)},
  };
  // Everything is poisoned anew before each case, so a write left by an earlier case can neither
  // hide nor fake the current one's.
  for (const Case& c : cases) {
    poison(handle), poison(info), poison(config), poison(tensor), poison(options), poison(probe);
    poison(text), poison(size), poison(ints), poison(window), poison(ids), poison(offsets);
    poison(view), poison(y), poison(bytes), poison(count), poison(id);
    // -1 is the refusal code every case expects, and the text is compared whole, not by fragment.
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_STREQ(tembrisol_v2_last_error(), c.error) << c.what;
    EXPECT_TRUE(c.untouched()) << c.what << ": an output changed on failure";
  }
}

// Texts longer than their record fields are cut and NUL-terminated inside the
// field, whatever the caller's memory held before.
TEST(CapiBoundaryRecords, LongTextsAreCutInsideTheirFields) {
  // Lengths of 100, 300 and 257 characters. The checks below derive each cut from sizeof of its
  // field, so they hold for any field size.
  const std::string architecture(100, 'a');
  const std::string name(300, 'n');
  const std::string tensor_name = std::string(250, 't') + ".weight";
  GgufWriter w;
  w.str("general.architecture", architecture)
      .str("general.name", name)
      .tensor(tensor_name, {4}, kF32, f32_bytes(4, 0.0f));
  const std::string path = temp_dir() + "/long-texts.gguf";
  w.write(path);
  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &o.model), 0) << tembrisol_v2_last_error();

  ModelInfo info;
  // Poisoned so that a missing NUL or leftover bytes would show in the string read back.
  poison(info);
  ASSERT_EQ(tembrisol_v2_model_info(o.model, &info), 0);
  // A field keeps sizeof - 1 characters and its last byte for the NUL. For example, a 64-byte
  // field would hold 63 'a's and then a NUL.
  EXPECT_EQ(std::string(info.architecture), architecture.substr(0, sizeof info.architecture - 1));
  EXPECT_EQ(std::string(info.name), name.substr(0, sizeof info.name - 1));
  EXPECT_STREQ(info.format, "gguf");

  ModelConfig config;
  poison(config);
  ASSERT_EQ(tembrisol_v2_model_config(o.model, &config), 0);
  EXPECT_EQ(std::string(config.architecture), architecture.substr(0, sizeof config.architecture - 1));

  TensorInfo tensor;
  poison(tensor);
  // Looked up by the full 257-character name; the record's name field then holds its cut prefix.
  ASSERT_EQ(tembrisol_v2_tensor_find(o.model, tensor_name.c_str(), &tensor), 0);
  EXPECT_EQ(std::string(tensor.name), tensor_name.substr(0, sizeof tensor.name - 1));
  EXPECT_EQ(tensor.dimension_count, 1u);
  EXPECT_EQ(tensor.dims[1], 0u);  // unused slots are zero, not left as they were
  // The cut name is a prefix, not the name: looking it up finds nothing.
  EXPECT_EQ(tembrisol_v2_tensor_find(o.model, tensor.name, &tensor), -1);
}

// Many host threads tokenizing with one model at once get exactly the ids one
// thread gets alone.
TEST(CapiBoundaryThreads, TokenizeFromManyThreadsOnOneModel) {
  tembrisol::test::Qwen3Fixture fixture;
  std::string why;
  // Skips when the Qwen3 tokenizer fixture cannot be loaded, giving the reason it reports.
  if (!tembrisol::test::load_qwen3_fixture(fixture, &why)) GTEST_SKIP() << why;
  GgufWriter w;
  // A model holding only the fixture's tokenizer: tokens, merges, token types and the qwen2
  // pre-tokenizer name.
  w.str("general.architecture", "qwen3")
      .strs("tokenizer.ggml.tokens", fixture.tokenizer.tokens)
      .strs("tokenizer.ggml.merges", fixture.tokenizer.merges)
      .i32s("tokenizer.ggml.token_type", fixture.tokenizer.token_types)
      .str("tokenizer.ggml.pre", "qwen2");
  const std::string path = temp_dir() + "/qwen3-threads.gguf";
  w.write(path);
  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &o.model), 0) << tembrisol_v2_last_error();

  constexpr int kThreads = 8;
  std::atomic<int> mismatches{0};
  // A spin barrier: each thread counts itself in and waits until all eight have, so the tokenizing
  // overlaps instead of threads finishing one by one.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 3; ++round) {
        // Each thread walks the cases from its own starting point so that
        // different texts are in flight at once.
        for (size_t k = 0; k < fixture.cases.size(); ++k) {
          // Starting points step by 7 cases per thread and wrap at the case count; with 20 cases,
          // thread 3 would start at case 21 % 20 = 1.
          const auto& [text, want] = fixture.cases[(k + t * 7) % fixture.cases.size()];
          // One slot more than expected, so a result one token too long still fits and fails on
          // its count rather than on buffer size.
          std::vector<uint32_t> ids(want.size() + 1);
          uint64_t count = 0;
          if (tembrisol_v2_tokenize(o.model, text.c_str(), ids.data(), ids.size(), &count) != 0 ||
              count != want.size() || !std::equal(want.begin(), want.end(), ids.begin())) {
            mismatches.fetch_add(1);
          }
          uint64_t pieces = 0;
          // No buffer and zero capacity; the call is expected to succeed and report only the
          // nonzero piece count.
          if (tembrisol_v2_pretokenize(o.model, text.c_str(), nullptr, 0, &pieces) != 0 || pieces == 0) {
            mismatches.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Failures on many threads at once: each thread reads its own last text, and
// its successes in between never change it.
TEST_F(CapiBoundary, LastErrorIsEachThreadsOwnUnderConcurrentFailures) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      float x[4] = {1, 1, 1, 1};
      float y[3];
      ModelInfo info;
      for (int i = 0; i < 300; ++i) {
        // A name unique to thread and call, so a text left by another thread or by this thread's
        // previous round would not match.
        const std::string name = "thread-" + std::to_string(t) + "-call-" + std::to_string(i);
        if (tembrisol_v2_matvec(model(), name.c_str(), x, 4, y, 3) != -1) wrong.fetch_add(1);
        const std::string want = "tensor not found: " + name;
        if (want != tembrisol_v2_last_error()) wrong.fetch_add(1);
        // Two successes between the checks; the text of the failure before them must still be
        // there afterward.
        if (tembrisol_v2_model_info(model(), &info) != 0 || tembrisol_v2_matvec(model(), "w", x, 4, y, 3) != 0)
          wrong.fetch_add(1);
        if (want != tembrisol_v2_last_error()) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Scratch that cannot be allocated fails the operator exports with -1: the
// exception stays inside, the output and the thread's text stay as they were.
TEST(CapiBoundaryOperators, ScratchTooLargeToAllocateIsAMinusOne) {
  // A fresh thread starts with an empty last-error text, so the final check shows the failures did
  // not set it.
  std::thread([] {
    // One expert row pointer is enough: nothing is read before the scratch.
    uint8_t packed[16] = {};
    uint16_t scales[1] = {0x3C00};
    const uint8_t* p[1] = {packed};
    const uint16_t* s[1] = {scales};
    float weights[1] = {1.0f};
    float vector[32] = {};
    float output[32];
    // 7.0 everywhere, so any write to the output shows.
    std::fill(std::begin(output), std::end(output), 7.0f);
    // Tiled strategy (H and I multiples of 32): E x 2I floats of scratch.
    EXPECT_EQ(tembrisol_q4_moe(p, s, p, s, weights, vector, output, INT32_MAX, 32, 1 << 30), -1);
    // Grouped: pair_count x H floats of pair results.
    int32_t experts[1] = {0};
    int32_t tokens[1] = {0};
    EXPECT_EQ(tembrisol_q4_moe_grouped(p, s, p, s, experts, tokens, weights, vector, output, INT32_MAX, 1, 1,
                                       INT32_MAX, 32),
              -1);
    EXPECT_TRUE(std::all_of(std::begin(output), std::end(output), [](float v) { return v == 7.0f; }));
    EXPECT_STREQ(tembrisol_v2_last_error(), "");
  }).join();
}

// Release exports accept null on either backend and never fail for it.
TEST(CapiBoundaryOperators, ReleasesAcceptNullOnBothBackends) {
  // Puts the host's backend back after both are tried; otherwise the loop would leave backend 1
  // selected.
  const BackendRestore restore;
  for (int backend : {0, 1}) {
    ASSERT_EQ(tembrisol_backend_select(backend), 0);
    // close returns no status; with null it only has to return.
    tembrisol_v2_model_close(nullptr);
    EXPECT_EQ(tembrisol_gpu_free(nullptr), 0) << backend;
    EXPECT_EQ(tembrisol_gpu_host_free(nullptr), 0) << backend;
    EXPECT_EQ(tembrisol_gpu_host_unregister(nullptr), 0) << backend;
    EXPECT_EQ(tembrisol_gpu_stream_destroy(nullptr), 0) << backend;
    EXPECT_EQ(tembrisol_gpu_event_destroy(nullptr), 0) << backend;
    EXPECT_EQ(tembrisol_gpu_graph_destroy(nullptr), 0) << backend;
    // Null outputs are refused, not written through.
    EXPECT_EQ(tembrisol_gpu_alloc(16, nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_host_alloc(16, nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_stream_create(nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_event_create(nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_timed_event_create(nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_event_elapsed(nullptr, nullptr, nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_graph_end(nullptr, nullptr), -1) << backend;
    EXPECT_EQ(tembrisol_gpu_launch_named(nullptr, 1, 1, 1, 0, nullptr, nullptr), -1) << backend;
    // With a null name the answer is 0, not available, rather than -1.
    EXPECT_EQ(tembrisol_gpu_kernel_available(nullptr), 0) << backend;
  }
}

// A CPU launch whose block count does not fit a signed 64-bit count is
// refused, not reported as a launch that ran.
TEST(CapiBoundaryOperators, CpuLaunchRefusesAGridItCannotCount) {
  // CPU backend with kernels mapped; the assert stops the test where the corpus lacks scaled_add.
  const CpuKernelsMapped cpu;
  ASSERT_EQ(tembrisol_gpu_kernel_available("scaled_add"), 1);
  float target[4] = {1, 1, 1, 1};
  const float source[4] = {1, 2, 3, 4};
  float* target_ptr = target;
  const float* source_ptr = source;
  float scale = 1.0f;
  int elements = 4;
  void* args[] = {&target_ptr, &source_ptr, &scale, &elements};
  // UINT32_MAX x UINT32_MAX blocks is 18446744065119617025, above INT64_MAX of
  // 9223372036854775807, so the grid is refused with -3.
  EXPECT_EQ(tembrisol_gpu_launch_named("scaled_add", UINT32_MAX, UINT32_MAX, 32, 0, nullptr, args), -3);
  // The expected 5 is the starting 1 plus 4 from source. Had the refused launch also run, the same
  // sum would have been added twice.
  EXPECT_EQ(tembrisol_gpu_launch_named("scaled_add", 1, 1, 32, 0, nullptr, args), 0);
  EXPECT_EQ(target[3], 5.0f);
}

// CPU launches from several host threads at once, each on its own buffers,
// give every thread the result one launch gives alone.
TEST(CapiBoundaryThreads, CpuLaunchesFromManyHostThreads) {
  const CpuKernelsMapped cpu;
  ASSERT_EQ(tembrisol_gpu_kernel_available("rms_norm_rows"), 1);

  constexpr int kRows = 16, kColumns = 300;
  std::vector<float> input(kRows * kColumns), weights(kColumns);
  // Inputs come from i alone, ranging from -6 to about 8.3, and weights from 0.5 to 2.0, so every
  // thread's launch sees the same data.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 37) % 101) / 7.0f - 6.0f;
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5f + static_cast<float>(i % 13) / 8.0f;
  // Launches rms_norm_rows with kRows blocks of 256 threads. Input and weights are shared
  // read-only, while each caller passes its own output.
  auto launch = [&](std::vector<float>& output) {
    const float* in = input.data();
    const float* w = weights.data();
    float* out = output.data();
    int rows = kRows, columns = kColumns, one_centered = 0;
    float epsilon = 1e-6f;
    void* args[] = {&in, &w, &out, &rows, &columns, &epsilon, &one_centered};
    return tembrisol_gpu_launch_named("rms_norm_rows", kRows, 1, 256, 0, nullptr, args);
  };
  std::vector<float> alone(input.size(), 0.0f);
  // The single-threaded result that every concurrent launch must equal exactly.
  ASSERT_EQ(launch(alone), 0);

  constexpr int kThreads = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<float> output(input.size());
      for (int round = 0; round < 20; ++round) {
        // Reset to -1 each round, so a launch that wrote nothing cannot pass on the previous
        // round's values.
        std::fill(output.begin(), output.end(), -1.0f);
        if (launch(output) != 0 || output != alone) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
