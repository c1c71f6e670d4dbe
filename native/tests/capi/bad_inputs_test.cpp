// Bad inputs through the C interface, as a host meets them: each refusal
// returns -1 and its last-error text starts with the refusal's own text and
// names what failed and where (the file, the key, the tensor, the argument,
// the numbers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/topology.h"
#include "capi/refusals.h"
#include "runtime/runtime_test_util.h"
#include "support/gguf_writer.h"
#include "support/safetensors_writer.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_bailing.h"
#include "support/tiny_gemma4.h"
#include "support/tiny_model.h"
#include "support/tiny_qwen4exp.h"
#include "tembrisol.h"

namespace fs = std::filesystem;
using tembrisol::test::expect_refusals;
using tembrisol::test::GgufWriter;
using tembrisol::test::Refusal;
using tembrisol::test::pattern_bytes;
using tembrisol::test::ScopedEnv;
using tembrisol::test::temp_dir;
using tembrisol::test::tiny_qwen35_folder;

namespace {

// GGML type id passed to the test writers for F32 tensors.
constexpr uint32_t kTypeF32 = 0;

// Opens a path that is expected to be refused: the out-pointer must stay null, and close runs
// anyway so a model opened by mistake is not kept. The status goes back to the refusal checks.
int open_path(const std::string& path) {
  TembrisolV2Model* model = nullptr;
  const int status = tembrisol_v2_model_open(path.c_str(), &model);
  EXPECT_EQ(model, nullptr);
  tembrisol_v2_model_close(model);
  return status;
}

// A model opened for the test, closed at its end.
struct OpenModel {
  // Opening must succeed, and the last error is printed when it doesn't. The destructor closes
  // whatever pointer the open left, so a test needs no cleanup of its own.
  TembrisolV2Model* model = nullptr;
  explicit OpenModel(const std::string& path) {
    EXPECT_EQ(tembrisol_v2_model_open(path.c_str(), &model), 0) << tembrisol_v2_last_error();
  }
  ~OpenModel() { tembrisol_v2_model_close(model); }
};

// The process's backend is put back when the test ends.
struct BackendChoice {
  // The member initialiser runs before the constructor body, so the backend active before the
  // select is what the destructor puts back.
  int before = tembrisol_backend_active();
  explicit BackendChoice(int backend) { tembrisol_backend_select(backend); }
  ~BackendChoice() { tembrisol_backend_select(before); }
};

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check comes first so the compare never starts before the text's beginning
  // (text.size() - tail.size() would wrap for a short text).
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A qwen3 file with one block and hidden 8: an 8×2 F32 table of 64 bytes and an 8-wide F32 norm of
// 32 bytes, each byte count exactly the shape times 4.
GgufWriter small_gguf() {
  GgufWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 1)
      .u32("qwen3.embedding_length", 8)
      .tensor("token_embd.weight", {8, 2}, kTypeF32, pattern_bytes(64, 1))
      .tensor("output_norm.weight", {8}, kTypeF32, pattern_bytes(32, 2));
  return w;
}

// The offset just past the first occurrence of text in bytes.
size_t offset_after(const std::vector<uint8_t>& bytes, const std::string& text) {
  // Finds the first occurrence, so a key name must not appear earlier in the bytes; used to cut a
  // file partway into the data after a given key.
  auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  EXPECT_NE(at, bytes.end()) << text;
  return static_cast<size_t>(at - bytes.begin()) + text.size();
}

// A tiny model's GGUF, its writer edited before it is written.
std::string edited_gguf(const std::string& name, GgufWriter w, const std::function<void(GgufWriter&)>& edit) {
  // The writer is taken by value, so the caller's writer is left as it was; a null edit writes the
  // tiny model unchanged.
  if (edit) edit(w);  // a key written again takes the place of the first
  const std::string path = temp_dir() + "/" + name;
  w.write(path);
  return path;
}

// The tiny dense Qwen3.5 GGUF, with its writer edited before it is written.
std::string tiny_qwen35_gguf(const std::string& name, const tembrisol::test::TinyModelSpec& spec,
                             const std::function<void(GgufWriter&)>& edit = nullptr) {
  // Each call builds a fresh writer from the spec, so edits of one case never reach another.
  return edited_gguf(name, tembrisol::test::tiny_model_writer(spec), edit);
}

// Creates a runtime of the model; with `vocabulary`, also prepares it and
// decodes a token, which must come out inside the vocabulary.
int create_on_cpu(const std::string& path, uint32_t vocabulary = 0) {
  // With vocabulary 0 only creation is tried. Otherwise the runtime is prepared and decodes token
  // 1, and any later step runs only if the one before it succeeded.
  OpenModel m(path);
  RuntimeOptions options{};
  NativeRuntime* runtime = nullptr;
  int status = tembrisol_v2_qwen_runtime_create(m.model, &options, &runtime);
  if (status == 0 && vocabulary != 0) {
    int next = -1;
    status = tembrisol_v2_qwen_runtime_prepare(runtime);
    if (status == 0) status = tembrisol_v2_qwen_runtime_decode(runtime, 1, &next);
    // -2 marks a decoded token outside [0, vocabulary), apart from the -1 the interface returns on
    // a refusal, so a wrong token is not mistaken for a refusal.
    if (status == 0 && (next < 0 || static_cast<uint32_t>(next) >= vocabulary)) status = -2;
  }
  // Destroy runs after every outcome, so a runtime that was created and then failed in prepare or
  // decode is not kept.
  tembrisol_v2_qwen_runtime_destroy(runtime);
  return status;
}

}  // namespace

// Every failure while opening a file names the file, and the key, tensor or
// offset at fault.
TEST(BadInputs, ModelFilesNameTheFileAndWhatIsWrongInIt) {
  // Each bad file is written next to the others in one temporary folder and opened through the C
  // interface, which must refuse it and name the file and what is wrong.
  const std::string dir = temp_dir();
  const std::vector<uint8_t> good = small_gguf().bytes();

  auto write = [&dir](const std::string& name, const std::vector<uint8_t>& bytes) {
    tembrisol::test::write_file(dir + "/" + name, bytes);
    return dir + "/" + name;
  };
  // 64 bytes of 0xFF carry no GGUF magic, so the file is refused as another format.
  const std::string not_gguf = write("photo.gguf", std::vector<uint8_t>(64, 0xFF));
  // Ten bytes end before the header does.
  const std::string cut_header = write("header.gguf", std::vector<uint8_t>(good.begin(), good.begin() + 10));
  // Cut inside the value of qwen3.block_count.
  const size_t key_end = offset_after(good, "qwen3.block_count");
  // In GGUF a u32 key is its name, a 4-byte value type, then the 4-byte value; cutting 6 bytes
  // past the name leaves 2 of the value's 4 bytes.
  const std::string cut_key = write("key.gguf", std::vector<uint8_t>(good.begin(), good.begin() + key_end + 6));
  GgufWriter far = small_gguf();
  // An offset of 1 << 20 = 1048576 lies past the data of this small file. It is the third tensor,
  // index 2 after the two of small_gguf, as the expected text says.
  far.tensor("blk.0.far.weight", {1}, kTypeF32, {}, 1u << 20);
  const std::string far_path = write("far.gguf", far.bytes());
  GgufWriter odd = small_gguf();
  // Type id 99 is not a type the reader accepts, so the text must give the number and the tensor.
  odd.tensor("blk.0.odd.weight", {4}, 99, pattern_bytes(16, 3));
  const std::string odd_path = write("odd.gguf", odd.bytes());
  GgufWriter short_tensor;
  // An 8×4 F32 tensor needs 8·4·4 = 128 bytes, but 100 are given, so the text must give the 128 it
  // needs.
  short_tensor.tensor("blk.0.short.weight", {8, 4}, kTypeF32, pattern_bytes(100, 4));
  const std::string short_path = write("short.gguf", short_tensor.bytes());

  expect_refusals({
      {"another format", [&] { return open_path(not_gguf); }, {"not a GGUF file", not_gguf}},
      {"cut in the header", [&] { return open_path(cut_header); }, {"truncated GGUF", "header", cut_header}},
      {"cut in a value", [&] { return open_path(cut_key); },
       {"truncated GGUF", "key qwen3.block_count", "offset", cut_key}},
      {"tensor past the data", [&] { return open_path(far_path); },
       {"GGUF tensor offset out of bounds", "tensor 2 (blk.0.far.weight)", "1048576", far_path}},
      {"unknown tensor type", [&] { return open_path(odd_path); },
       {"unsupported GGUF tensor type", "99", "blk.0.odd.weight", odd_path}},
      {"tensor cut short", [&] { return open_path(short_path); },
       {"GGUF tensor blk.0.short.weight is truncated", "needs 128 bytes", short_path}},
      {"missing file", [&] { return open_path(dir + "/absent.gguf"); },
       {"cannot open GGUF: " + dir + "/absent.gguf", "No such file or directory"}},
  });
  // The path ends the texts that had no place for it.
  for (const std::string& path : {not_gguf, cut_header, cut_key, far_path, odd_path}) {
    // These five texts have no place for the path in the middle, so it must come last as " in
    // <path>". The short tensor and the missing file are left out because their expected texts
    // place the path differently.
    EXPECT_EQ(open_path(path), -1);
    EXPECT_TRUE(ends_with(tembrisol_v2_last_error(), " in " + path)) << tembrisol_v2_last_error();
  }
}

// A size of the wrong kind in config.json is refused by its key and file
// before anything is quantized or written.
TEST(BadInputs, ConfigValuesOfTheWrongKindNameTheKeyAndTheFile) {
  // Each case writes a checkpoint folder whose config.json gives one size as something other than
  // a non-negative whole number: a fraction, a string, a negative.
  struct Bad {
    const char* key;
    const char* value;
    const char* says;
  } bad[] = {
      {"num_attention_heads", "2.5", "is 2.5"},
      {"hidden_size", "\"64\"", "is the string \"64\""},
      {"intermediate_size", "-128", "is -128"},
  };
  std::vector<Refusal> cases;
  std::vector<std::string> folders;
  for (const Bad& b : bad) {
    const std::string folder = temp_dir() + "/checkpoint";
    fs::create_directories(folder);
    std::string config = R"({"model_type":"qwen3","hidden_size":64,"num_hidden_layers":1,)"
                         R"("num_attention_heads":4,"num_key_value_heads":2,"intermediate_size":128,)"
                         R"("vocab_size":16})";
    const std::string key = std::string("\"") + b.key + "\":";
    const size_t at = config.find(key) + key.size();
    // The key's value runs from just past its colon to the next comma or closing brace, so only
    // that value is replaced: e.g. hidden_size 64 becomes the string "64".
    config.replace(at, config.find_first_of(",}", at) - at, b.value);
    tembrisol::test::SafetensorsWriter shard;
    // One embedding tensor of 16×64 matches the config's vocabulary 16 and hidden 64, so the only
    // fault is the bad value.
    shard.tensor("model.embed_tokens.weight", "F32", {16, 64});
    tembrisol::test::write_checkpoint_folder(folder, config, {shard});
    folders.push_back(folder);
    // The lambda copies the folder path, so each case opens its own folder after the loop has
    // moved on.
    cases.push_back({b.key, [folder] { return open_path(folder); },
                     {std::string("config.json ") + b.key, b.says, "non-negative whole number",
                      folder + "/config.json"}});
  }
  expect_refusals(cases);
  for (const std::string& folder : folders) {
    // A file name that begins with "tembrisol-" would be a written pack; rfind at position 0 finds
    // the name only as a prefix, so npos means there is no such file.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().rfind("tembrisol-", 0), std::string::npos)
          << "a pack was written: " << entry.path();
    }
  }
}

// Without a GPU a host that keeps the default backend learns why prepare (or
// a Bailing creation that asks for the GPU) failed and what to do about it.
TEST(BadInputs, PrepareWithoutADriverSaysWhyAndWhatToDo) {
  // Backend 0 is the default, the one a host that never selects a backend keeps.
  BackendChoice gpu(0);
  testing::internal::CaptureStderr();  // the one-time "CUDA disabled" notice
  const int available = tembrisol_gpu_available();
  testing::internal::GetCapturedStderr();
  // With a driver present neither call fails, so there is nothing to check.
  if (available != 0) GTEST_SKIP() << "a CUDA driver is present";
  OpenModel m(tembrisol::test::write_tiny_model(tembrisol::test::tiny_qwen35_dense(), "dense.gguf"));
  RuntimeOptions options{};
  NativeRuntime* runtime = nullptr;
  // Creation must succeed without a driver; the failure is expected at prepare.
  ASSERT_EQ(tembrisol_v2_qwen_runtime_create(m.model, &options, &runtime), 0) << tembrisol_v2_last_error();
  tembrisol::test::TinyBailingSpec wide;  // KDA heads the device kernels run
  wide.kda_head_dim = 128;
  OpenModel bailing(tembrisol::test::write_tiny_bailing(wide, "bailing.gguf"));
  // The setting makes the Bailing creation require the GPU, so it is refused instead of running
  // without one.
  tembrisol::test::ScopedEnv required("TEMBRISOL_BAILING_GPU", std::string("1"));
  BailingRuntime* bailing_runtime = nullptr;
  expect_refusals({{"prepare on the default backend", [&] { return tembrisol_v2_qwen_runtime_prepare(runtime); },
                    {"failed to initialize native CUDA runtime", "no NVIDIA driver found", "libcuda.so.1",
                     "tembrisol_backend_select(1)"}},
                   {"a Bailing runtime that requires the GPU",
                    [&] { return tembrisol_v2_bailing_create(bailing.model, 16, &bailing_runtime); },
                    {"failed to initialize CUDA", "no NVIDIA driver found", "tembrisol_backend_select(1)"}}});
  // A refused creation must leave the out-pointer null.
  EXPECT_EQ(bailing_runtime, nullptr);
  // The Qwen runtime was created before prepare failed, so it still has to be destroyed.
  tembrisol_v2_qwen_runtime_destroy(runtime);
}

// Task arguments are refused at submit, naming the argument and the numbers.
TEST(BadInputs, TaskSubmissionsNameTheArgumentAndTheNumbers) {
  // Backend 1 is the one the refusal texts above name as the way to run without a GPU; here it
  // lets the runtime prepare without a driver.
  BackendChoice cpu(1);
  tembrisol::test::TinyModelSpec spec = tembrisol::test::tiny_qwen35_dense();
  OpenModel m(tembrisol::test::write_tiny_model(spec, "dense.gguf"));
  RuntimeOptions options{};
  options.context = 64;
  NativeRuntime* rt = nullptr;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_create(m.model, &options, &rt), 0) << tembrisol_v2_last_error();
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt), 0) << tembrisol_v2_last_error();

  const uint32_t prompt[] = {1, 2, 3};
  // spec.vocab is one past the last valid id, placed at index 2, so the text must give that token,
  // its index and the vocabulary size.
  const uint32_t past_vocabulary[] = {1, 2, spec.vocab, 4};
  uint64_t id = 0;
  // Wraps the submit export so each case below differs only in the argument it breaks.
  auto submit = [&](NativeRuntime* runtime, const uint32_t* tokens, uint64_t count, uint64_t max_new,
                    const uint32_t* stops, uint64_t stop_count, uint64_t* task) {
    return tembrisol_v2_qwen_task_submit(runtime, tokens, count, max_new, stops, stop_count, task);
  };
  const std::string vocabulary = std::to_string(spec.vocab);
  // The context case asks for 3 prompt tokens plus 62 new ones, 65 in all against a context of 64.
  expect_refusals({
      {"no runtime", [&] { return submit(nullptr, prompt, 3, 4, nullptr, 0, &id); },
       {"invalid native Qwen task arguments", "the runtime is null"}},
      {"no task id", [&] { return submit(rt, prompt, 3, 4, nullptr, 0, nullptr); },
       {"invalid native Qwen task arguments", "task_id is null"}},
      {"no prompt", [&] { return submit(rt, nullptr, 3, 4, nullptr, 0, &id); },
       {"invalid native Qwen task arguments: the prompt is null"}},
      {"empty prompt", [&] { return submit(rt, prompt, 0, 4, nullptr, 0, &id); },
       {"invalid native Qwen task arguments", "prompt_count is 0"}},
      {"nothing to generate", [&] { return submit(rt, prompt, 3, 0, nullptr, 0, &id); },
       {"invalid native Qwen task arguments", "max_new_tokens is 0"}},
      {"stop count without a list", [&] { return submit(rt, prompt, 3, 4, nullptr, 2, &id); },
       {"invalid native Qwen task arguments", "stop_tokens is null", "stop_count is 2"}},
      {"token past the vocabulary", [&] { return submit(rt, past_vocabulary, 4, 4, nullptr, 0, &id); },
       {"native Qwen input token is out of range", "prompt token " + vocabulary, "index 2",
        "vocabulary size " + vocabulary}},
      {"past the context", [&] { return submit(rt, prompt, 3, 62, nullptr, 0, &id); },
       {"native Qwen generation exceeds the context limit", "3 tokens", "max_new_tokens 62", "context of 64"}},
  });
  // Nothing was queued: the engine has no work.
  EngineEvent events[4];
  // written starts at 1, so reading 0 afterwards proves the step wrote it: none of the refused
  // submissions queued a task.
  uint64_t written = 1;
  ASSERT_EQ(tembrisol_v2_qwen_engine_step(rt, events, 4, &written), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(written, 0u);
  tembrisol_v2_qwen_runtime_destroy(rt);
}

// A Gemma 4 file whose matrices the Q4_0 kernels cannot read is refused when
// the runtime is created, naming the tensor and its type.
TEST(BadInputs, Gemma4MatricesThatAreNotQ4_0AreRefusedAtCreation) {
  tembrisol::test::TinyGemma4Spec spec;
  // The spec's own query matrix is left out and replaced by an F32 one of the same name, so only
  // the type differs from a file the runtime accepts.
  spec.omit = {"blk.1.attn_q.weight"};
  GgufWriter w = tembrisol::test::tiny_gemma4_writer(spec);
  const uint64_t rows = static_cast<uint64_t>(spec.heads) * spec.head_dim;  // layer 1 is global
  // The data size is hidden × rows × 4 bytes, matching the F32 shape, so the file opens and the
  // refusal comes only at creation.
  w.tensor("blk.1.attn_q.weight", {spec.hidden, rows}, kTypeF32, pattern_bytes(spec.hidden * rows * 4, 5));
  const std::string path = temp_dir() + "/gemma4-f32-query.gguf";
  w.write(path);
  OpenModel m(path);
  RuntimeOptions options{};
  options.moe_device = 1;
  NativeRuntime* runtime = nullptr;
  expect_refusals({{"F32 query matrix", [&] { return tembrisol_v2_qwen_runtime_create(m.model, &options, &runtime); },
                    {"native Gemma 4 expects Q4_0 weights", "blk.1.attn_q.weight", "F32"}}});
  // A refused creation must leave the out-pointer null.
  EXPECT_EQ(runtime, nullptr);
}

// A configuration that the tensors contradict opens (nothing is sized from
// it yet) and is refused when the runtime is created, before any memory is
// sized from it: the refusal names the tensor, the key in the model's own
// files (GGUF metadata or config.json) and both numbers.
TEST(BadInputs, ConfigurationsTheTensorsContradictAreRefusedAtCreation) {
  // Every case goes through create_on_cpu with no vocabulary, so each refusal must come from
  // creation itself, not from prepare or decode.
  BackendChoice cpu(1);
  const ScopedEnv quant("TEMBRISOL_HF_QUANT", std::string("F32"));
  const ScopedEnv cache("TEMBRISOL_HF_CACHE", temp_dir());
  const ScopedEnv imatrix("TEMBRISOL_HF_IMATRIX", std::nullopt);
  // Hidden 64, vocabulary 96; gated DeltaNet layers 0 to 2 (1 key head, 2
  // value heads of 32, kernel 4), attention layer 3 (2 query heads and 1
  // key/value head of 32, 16 rotated dimensions), FFN 128.
  const tembrisol::test::TinyModelSpec dense = tembrisol::test::tiny_qwen35_dense();
  const tembrisol::test::TinyModelSpec moe = tembrisol::test::tiny_qwen35_moe();  // 4 experts of 32, 2 used
  tembrisol::test::TinyModelSpec short_head = dense, short_table = dense, wide_a = dense, narrow_down = dense;
  tembrisol::test::TinyModelSpec no_norm = dense, no_table = dense;
  // Each reshaped or omitted tensor breaks one agreement with the keys, e.g. a 50-row output head
  // against 96 tokenizer entries.
  short_head.reshape["output.weight"] = {64, 50};
  short_table.reshape["token_embd.weight"] = {64, 50};
  wide_a.reshape["blk.1.ssm_a"] = {3};
  narrow_down.reshape["blk.2.ffn_down.weight"] = {128, 32};
  no_norm.omit = {"output_norm.weight"};
  no_table.omit = {"token_embd.weight"};
  // Prefix shared by the head-size cases, whose texts differ only after the colon.
  const std::string head = "native Qwen LM head output.weight does not hold one hidden-wide row per vocabulary entry: ";
  // Builds an edit that writes one qwen35 u32 key; since a key written again replaces the first,
  // it overrides the value the spec wrote.
  const auto key = [](const char* name, uint32_t value) {
    return [name, value](GgufWriter& w) { w.u32(std::string("qwen35.") + name, value); };
  };
  const auto moe_key = [](const char* name, uint32_t value) {
    return [name, value](GgufWriter& w) { w.u32(std::string("qwen35moe.") + name, value); };
  };
  // The epsilon is written as an f32, so a negative value and NaN both reach the check.
  const auto epsilon = [](float value) {
    return [value](GgufWriter& w) { w.f32("qwen35.attention.layer_norm_rms_epsilon", value); };
  };
  // A rotated count must be even, from 2 to the head width of 32, so each of 0, 15 (odd) and 64
  // (wider than a head) is refused with the same text apart from the number.
  const std::string rotary =
      "native Qwen rotary width does not fit attention layer 3: GGUF key qwen35.rope.dimension_count gives ";
  const std::string heads32 =
      " rotated dimensions, but its heads are 32 wide (head_dim from GGUF key qwen35.attention.key_length); a head "
      "turns an even count of dimensions, from 2 to its width";
  struct Case {
    const char* what;
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"GGUF head rows short of the token list", tiny_qwen35_gguf("short-head.gguf", short_head),
       head + "it has 50 rows, but the vocabulary has 96 entries (the length of GGUF key tokenizer.ggml.tokens)"},
      {"GGUF table rows short of the token list", tiny_qwen35_gguf("short-table.gguf", short_table),
       "native Qwen token embedding token_embd.weight does not hold one hidden-wide row per vocabulary entry: it has "
       "50 rows, but the vocabulary has 96 entries (the length of GGUF key tokenizer.ggml.tokens)"},
      {"GGUF vocabulary size past the head",
       tiny_qwen35_gguf("vocab-size.gguf", dense, [](GgufWriter& w) { w.u32("tokenizer.ggml.vocab_size", 100000); }),
       head + "it has 96 rows, but the vocabulary has 100000 entries (GGUF key tokenizer.ggml.vocab_size)"},
      {"GGUF hidden size 2^31", tiny_qwen35_gguf("hidden.gguf", dense, key("embedding_length", 1u << 31)),
       head + "its rows are 64 wide, but the hidden size is 2147483648 (GGUF key qwen35.embedding_length)"},
      {"GGUF without query heads", tiny_qwen35_gguf("no-heads.gguf", dense, key("attention.head_count", 0)),
       "native Qwen attention geometry is incomplete: attention layer 3 has no query heads (GGUF key "
       "qwen35.attention.head_count gives it 0)"},
      // Blocks past the block count.
      {"GGUF block_count 3 on 4 blocks", tiny_qwen35_gguf("blocks.gguf", dense, key("block_count", 3)),
       "native Qwen model holds tensors of block 3 (blk.3.attn_norm.weight), but it has 3 blocks by GGUF key "
       "qwen35.block_count: the block count and the blocks the file holds disagree"},
      // The norm epsilon.
      {"GGUF negative epsilon", tiny_qwen35_gguf("epsilon.gguf", dense, epsilon(-1e-6f)),
       "native Qwen RMS norm epsilon must be a finite number of 0 or more: GGUF key "
       "qwen35.attention.layer_norm_rms_epsilon is -1e-06"},
      {"GGUF NaN epsilon", tiny_qwen35_gguf("nan.gguf", dense, epsilon(std::nanf(""))),
       "native Qwen RMS norm epsilon must be a finite number of 0 or more: GGUF key "
       "qwen35.attention.layer_norm_rms_epsilon is nan"},
      // Keys the runtime takes from the tensors, given otherwise.
      {"GGUF key_length 33", tiny_qwen35_gguf("key-33.gguf", dense, key("attention.key_length", 33)),
       "native Qwen tensor blk.3.attn_k.weight has shape [64, 32], but the configuration gives it [64, 33]: dimension "
       "1 is head_count_kv x head_dim = 1 x 33 (head_count_kv from GGUF key qwen35.attention.head_count_kv, head_dim "
       "from GGUF key qwen35.attention.key_length)"},
      {"GGUF key_length 0", tiny_qwen35_gguf("key-0.gguf", dense, key("attention.key_length", 0)),
       "native Qwen tensor blk.3.attn_k.weight has shape [64, 32], but the configuration gives it [64, 0]: dimension "
       "1 is head_count_kv x head_dim = 1 x 0"},
      {"GGUF rope.dimension_count 0", tiny_qwen35_gguf("rope-0.gguf", dense, key("rope.dimension_count", 0)),
       rotary + "0" + heads32},
      {"GGUF rope.dimension_count 15", tiny_qwen35_gguf("rope-15.gguf", dense, key("rope.dimension_count", 15)),
       rotary + "15" + heads32},
      {"GGUF rope.dimension_count 64", tiny_qwen35_gguf("rope-64.gguf", dense, key("rope.dimension_count", 64)),
       rotary + "64" + heads32},
      {"GGUF ssm.state_size 16", tiny_qwen35_gguf("state.gguf", dense, key("ssm.state_size", 16)),
       "native Qwen tensor blk.0.ssm_norm.weight has shape [32], but the configuration gives it [16]: dimension 0 is "
       "delta_head_dim = 16 (delta_head_dim from GGUF key qwen35.ssm.state_size)"},
      {"GGUF ssm.group_count 2", tiny_qwen35_gguf("groups.gguf", dense, key("ssm.group_count", 2)),
       "native Qwen tensor blk.0.attn_qkv.weight has shape [64, 128], but the configuration gives it [64, 192]: "
       "dimension 1 is 2 x delta_key_heads x delta_head_dim + delta_value_heads x delta_head_dim = 2 x 2 x 32 + 2 x 32 "
       "(delta_key_heads from GGUF key qwen35.ssm.group_count, delta_head_dim from GGUF key qwen35.ssm.state_size, "
       "delta_value_heads from GGUF key qwen35.ssm.time_step_rank)"},
      {"GGUF ssm.time_step_rank 3", tiny_qwen35_gguf("rank.gguf", dense, key("ssm.time_step_rank", 3)),
       "native Qwen tensor blk.0.ssm_a has shape [2], but the configuration gives it [3]: dimension 0 is "
       "delta_value_heads = 3 (delta_value_heads from GGUF key qwen35.ssm.time_step_rank)"},
      {"GGUF ssm.inner_size 100", tiny_qwen35_gguf("inner.gguf", dense, key("ssm.inner_size", 100)),
       "native Qwen gated DeltaNet layer 0 has 2 value heads of 32, 64 values (delta_value_heads from GGUF key "
       "qwen35.ssm.time_step_rank, delta_head_dim from GGUF key qwen35.ssm.state_size), but GGUF key "
       "qwen35.ssm.inner_size is 100"},
      {"GGUF ssm.conv_kernel 3", tiny_qwen35_gguf("kernel.gguf", dense, key("ssm.conv_kernel", 3)),
       "native Qwen tensor blk.0.ssm_conv1d.weight has shape [4, 128], but the configuration gives it [3, 128]: "
       "dimension 0 is conv_kernel = 3 (conv_kernel from GGUF key qwen35.ssm.conv_kernel)"},
      {"GGUF feed_forward_length 100", tiny_qwen35_gguf("ffn.gguf", dense, key("feed_forward_length", 100)),
       "native Qwen tensor blk.0.ffn_gate.weight has shape [64, 128], but the configuration gives it [64, 100]: "
       "dimension 1 is ffn_width = 100 (ffn_width from GGUF key qwen35.feed_forward_length)"},
      {"GGUF expert_feed_forward_length 16",
       tiny_qwen35_gguf("expert-ffn.gguf", moe, moe_key("expert_feed_forward_length", 16)),
       "native Qwen tensor blk.0.ffn_gate_exps.weight has shape [64, 32, 4], but the configuration gives it [64, 16, "
       "4]: dimension 1 is expert_ffn_width = 16 (expert_ffn_width from GGUF key "
       "qwen35moe.expert_feed_forward_length)"},
      {"GGUF full_attention_interval 3", tiny_qwen35_gguf("interval-3.gguf", dense, key("full_attention_interval", 3)),
       "native Qwen layer kinds disagree with the tensors: GGUF key qwen35.full_attention_interval 3 makes layer 2 a "
       "full-attention layer, but the model has no blk.2.attn_q.weight (a gated DeltaNet layer)"},
      {"GGUF full_attention_interval 0", tiny_qwen35_gguf("interval-0.gguf", dense, key("full_attention_interval", 0)),
       "native Qwen layer kinds disagree with the tensors: GGUF key qwen35.full_attention_interval 0 makes every layer "
       "a full-attention layer, so layer 0 a full-attention layer, but the model has no blk.0.attn_q.weight (a gated "
       "DeltaNet layer)"},
      // Refused at the first prompt before, without numbers.
      {"GGUF expert_used_count past expert_count",
       tiny_qwen35_gguf("used.gguf", moe, moe_key("expert_used_count", 5)),
       "native Qwen model routes each token to more experts than it has: GGUF key qwen35moe.expert_used_count is 5, "
       "but GGUF key qwen35moe.expert_count is 4"},
      {"GGUF expert_count past the experts held", tiny_qwen35_gguf("experts.gguf", moe, moe_key("expert_count", 8)),
       "native Qwen tensor blk.0.ffn_gate_exps.weight has shape [64, 32, 4], but the configuration gives it [64, 32, "
       "8]: dimension 2 is expert_count = 8 (expert_count from GGUF key qwen35moe.expert_count)"},
      {"GGUF ssm_a of 3 heads", tiny_qwen35_gguf("ssm-a.gguf", wide_a),
       "native Qwen tensor blk.1.ssm_a has shape [3], but the configuration gives it [2]: dimension 0 is "
       "delta_value_heads = 2 (delta_value_heads from GGUF key qwen35.ssm.time_step_rank)"},
      {"GGUF ffn_down 32 rows", tiny_qwen35_gguf("down.gguf", narrow_down),
       "native Qwen tensor blk.2.ffn_down.weight has shape [128, 32], but the configuration gives it [128, 64]: "
       "dimension 1 is hidden_size = 64 (hidden_size from GGUF key qwen35.embedding_length)"},
      // Texts that name what is wrong.
      {"GGUF head_count 3 on a gated file", tiny_qwen35_gguf("heads-3.gguf", dense, key("attention.head_count", 3)),
       "native Qwen tensor blk.3.attn_q.weight has shape [64, 128], but the configuration gives it [64, 192]: "
       "dimension 1 is 2 x head_count x head_dim = 2 x 3 x 32 (head_count from GGUF key qwen35.attention.head_count, "
       "head_dim from GGUF key qwen35.attention.key_length)"},
      {"GGUF head_count_kv 3 on a gated file",
       tiny_qwen35_gguf("kv-3.gguf", dense, key("attention.head_count_kv", 3)),
       "native Qwen tensor blk.3.attn_k.weight has shape [64, 32], but the configuration gives it [64, 96]: dimension "
       "1 is head_count_kv x head_dim = 3 x 32 (head_count_kv from GGUF key qwen35.attention.head_count_kv, head_dim "
       "from GGUF key qwen35.attention.key_length)"},
      {"GGUF without output_norm.weight", tiny_qwen35_gguf("no-norm.gguf", no_norm),
       "required Qwen model tensor is missing: the model has none of output_norm.weight, model.norm.weight, "
       "norm.weight"},
      {"GGUF without token_embd.weight", tiny_qwen35_gguf("no-table.gguf", no_table),
       "required Qwen model tensor is missing: the model has none of token_embd.weight, model.embed_tokens.weight, "
       "embed_tokens.weight"},
      {"GGUF vocabulary below the token list",
       tiny_qwen35_gguf("small-vocab.gguf", dense, [](GgufWriter& w) { w.u32("tokenizer.ggml.vocab_size", 50); }),
       "native Qwen vocabulary is smaller than its tokenizer: GGUF key tokenizer.ggml.vocab_size gives 50 entries, "
       "but GGUF key tokenizer.ggml.tokens holds 96 tokens"},
      {"GGUF end-of-sequence id past the vocabulary",
       tiny_qwen35_gguf("eos.gguf", dense, [](GgufWriter& w) { w.u32("tokenizer.ggml.eos_token_id", 96); }),
       "native Qwen end-of-sequence token is outside the vocabulary: GGUF key tokenizer.ggml.eos_token_id is 96, but "
       "the vocabulary has 96 entries (the length of GGUF key tokenizer.ggml.tokens)"},
      // The same classes in a checkpoint folder (one attention layer of 2
      // query heads and 1 key/value head of 32, FFN 64, vocabulary 16).
      {"config.json vocab_size past the head", tiny_qwen35_folder("vocab_size", "100000"),
       head + "it has 16 rows, but the vocabulary has 100000 entries (config.json text_config.vocab_size)"},
      {"config.json hidden_size 2^31", tiny_qwen35_folder("hidden_size", "2147483648"),
       head + "its rows are 64 wide, but the hidden size is 2147483648 (config.json text_config.hidden_size)"},
      {"config.json without query heads", tiny_qwen35_folder("num_attention_heads", "0"),
       "native Qwen attention geometry is incomplete: attention layer 0 has no query heads (config.json "
       "text_config.num_attention_heads gives it 0)"},
      {"config.json head_dim 33", tiny_qwen35_folder("head_dim", "33"),
       "native Qwen tensor blk.0.attn_k.weight has shape [64, 32], but the configuration gives it [64, 33]: dimension "
       "1 is head_count_kv x head_dim = 1 x 33 (head_count_kv from config.json text_config.num_key_value_heads, "
       "head_dim from config.json text_config.head_dim)"},
      {"config.json num_key_value_heads 3", tiny_qwen35_folder("num_key_value_heads", "3"),
       "native Qwen tensor blk.0.attn_k.weight has shape [64, 32], but the configuration gives it [64, 96]"},
      {"config.json intermediate_size 100", tiny_qwen35_folder("intermediate_size", "100"),
       "native Qwen tensor blk.0.ffn_gate.weight has shape [64, 64], but the configuration gives it [64, 100]: "
       "dimension 1 is ffn_width = 100 (ffn_width from config.json text_config.intermediate_size)"},
      {"config.json layer_types against the tensors", tiny_qwen35_folder("layer_types", R"(["linear_attention"])"),
       "native Qwen layer kinds disagree with the tensors: config.json text_config.layer_types makes layer 0 a gated "
       "DeltaNet layer, but the model has blk.0.attn_q.weight (an attention layer)"},
      {"config.json partial_rotary_factor 2.0", tiny_qwen35_folder("partial_rotary_factor", "2.0"),
       "native Qwen rotary width does not fit attention layer 0: config.json text_config.partial_rotary_factor gives "
       "64 rotated dimensions, but its heads are 32 wide (head_dim from config.json text_config.head_dim)"},
      {"config.json partial_rotary_factor 0", tiny_qwen35_folder("partial_rotary_factor", "0"),
       "native Qwen rotary width does not fit attention layer 0: config.json text_config.partial_rotary_factor gives "
       "0 rotated dimensions"},
      {"config.json eos_token_id past the vocabulary", tiny_qwen35_folder("eos_token_id", "16"),
       "native Qwen end-of-sequence token is outside the vocabulary: config.json text_config.eos_token_id is 16, but "
       "the vocabulary has 16 entries (config.json text_config.vocab_size)"},
      {"config.json vocab_size below the tokenizer", tiny_qwen35_folder("vocab_size", "3"),
       "native Qwen vocabulary is smaller than its tokenizer: config.json text_config.vocab_size gives 3 entries, but "
       "tokenizer.json holds 4 tokens"},
      {"config.json negative rms_norm_eps", tiny_qwen35_folder("rms_norm_eps", "-1"),
       "native Qwen RMS norm epsilon must be a finite number of 0 or more: config.json text_config.rms_norm_eps is -1"},
  };
  std::vector<Refusal> refusals;
  for (const Case& c : cases) {
    // The path is copied into the lambda, and with no vocabulary only the creation runs.
    refusals.push_back({c.what, [path = c.path] { return create_on_cpu(path); }, {c.says}});
  }
  // Imports of the folder cases print notices; capturing them keeps the test output to the
  // failures.
  testing::internal::CaptureStderr();  // the import's notices
  expect_refusals(refusals);
  // The same models with their own keys create, prepare and decode; so do
  // files that leave out the keys the runtime can take from the tensors, and
  // a draft block right after the last block.
  tembrisol::test::TinyModelSpec keyless = dense, draft = dense;
  // These keys can be taken from the tensors, so a file without them must still create, prepare
  // and decode.
  keyless.omit_keys = {"attention.key_length", "rope.dimension_count", "ssm.conv_kernel", "ssm.state_size",
                       "ssm.group_count", "ssm.time_step_rank", "ssm.inner_size", "feed_forward_length",
                       "full_attention_interval"};
  // mtp adds a draft block right after the last block, which must not be taken for a block past
  // the block count.
  draft.mtp = true;
  // A vocabulary is given, so each file must also prepare and decode a token inside its
  // vocabulary.
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("consistent.gguf", dense), dense.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("consistent-moe.gguf", moe), moe.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("keyless.gguf", keyless), dense.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("draft.gguf", draft), dense.vocab), 0) << tembrisol_v2_last_error();
  // Keys the runtime never reads are left alone.
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("unread.gguf", dense, key("attention.value_length", 7)), dense.vocab), 0)
      << tembrisol_v2_last_error();
  // The MoE file's feed_forward_length 999 is likewise never read.
  EXPECT_EQ(create_on_cpu(tiny_qwen35_gguf("unread-moe.gguf", moe, moe_key("feed_forward_length", 999)), moe.vocab),
            0)
      << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(tiny_qwen35_folder(), 16), 0) << tembrisol_v2_last_error();
  // A factor of 0.5 turns 16 of the 32 dimensions, even and within range, so it is accepted where
  // 2.0 (64) and 0 are refused.
  EXPECT_EQ(create_on_cpu(tiny_qwen35_folder("partial_rotary_factor", "0.5"), 16), 0) << tembrisol_v2_last_error();
  // Ends the capture begun before the refusals, dropping the notices.
  testing::internal::GetCapturedStderr();
}

// The same check for the families with binders of their own: each key
// written against its tensors is refused at creation naming the tensor, the
// key and both shapes; the files as written create, prepare and decode.
TEST(BadInputs, EveryFamilyRefusesTheKeysItsTensorsContradict) {
  // Every family runs on the CPU backend, so the decodes after the refusals need no GPU.
  BackendChoice cpu(1);
  namespace tt = tembrisol::test;
  const tt::TinyQwen4expSpec q4;  // hidden 64, 2 streams, mixers of rank 8, layers: 2 DeltaNet, 1 attention
  const tt::TinyGemma4Spec gemma;  // windowed heads of 32, global heads of 64, FFN 64, 4 experts of 32
  const tt::TinyModelSpec laguna = tt::tiny_laguna(), muse = tt::tiny_muse_glimmer(), k2 = tt::tiny_k2_horizon();
  // Each family builds its writer from its own spec and then applies the edit, so one family's
  // edits never reach another's file.
  const auto q4_gguf = [&q4](const char* name, const std::function<void(GgufWriter&)>& edit) {
    return edited_gguf(name, tt::tiny_qwen4exp_writer(q4), edit);
  };
  const auto gemma_gguf = [&gemma](const char* name, const std::function<void(GgufWriter&)>& edit) {
    return edited_gguf(name, tt::tiny_gemma4_writer(gemma), edit);
  };
  const auto spec_gguf = [](const char* name, const tt::TinyModelSpec& spec,
                            const std::function<void(GgufWriter&)>& edit) {
    return edited_gguf(name, tt::tiny_model_writer(spec), edit);
  };
  // Takes the full key name, since the families use different prefixes.
  const auto key = [](const std::string& name, uint32_t value) {
    return [name, value](GgufWriter& w) { w.u32(name, value); };
  };
  struct Case {
    const char* what;
    std::string path;
    std::string says;
  };
  // Each case writes one key against the tensors of its family; a case may give only the start of
  // the text, as some give just the shapes.
  const Case cases[] = {
      {"qwen4exp hyper_connection.low_rank 4", q4_gguf("q4-rank.gguf", key("qwen4exp.hyper_connection.low_rank", 4)),
       "native qwen4exp tensor output_hc_down.weight has shape [128, 8], but the configuration gives it [128, 4]: "
       "dimension 1 is mixer_rank = 4 (mixer_rank from GGUF key qwen4exp.hyper_connection.low_rank)"},
      {"qwen4exp hyper_connection.count 3", q4_gguf("q4-streams.gguf", key("qwen4exp.hyper_connection.count", 3)),
       "native qwen4exp tensor output_hc_norm.weight has shape [128], but the configuration gives it [192]: "
       "dimension 0 is hyper_connection_count x hidden_size = 3 x 64 (hyper_connection_count from GGUF key "
       "qwen4exp.hyper_connection.count, hidden_size from GGUF key qwen4exp.embedding_length)"},
      {"qwen4exp indexer key_length 16",
       q4_gguf("q4-indexer.gguf", key("qwen4exp.attention.indexer.key_length", 16)),
       "native qwen4exp tensor blk.2.indexer.q_proj.weight has shape [64, 64], but the configuration gives it "
       "[64, 32]: dimension 1 is indexer_head_count x indexer_key_length = 2 x 16"},
      {"qwen4exp ple.conv_kernel 4", q4_gguf("q4-ple-kernel.gguf", key("qwen4exp.ple.conv_kernel", 4)),
       "native qwen4exp tensor blk.1.ple_conv1d.weight has shape [3, 128], but the configuration gives it [4, 128]: "
       "dimension 0 is ple_conv_kernel = 4 (ple_conv_kernel from GGUF key qwen4exp.ple.conv_kernel)"},
      {"qwen4exp embedding_length_per_layer_input 32",
       q4_gguf("q4-ple-width.gguf", key("qwen4exp.embedding_length_per_layer_input", 32)),
       "native qwen4exp tensor per_layer_token_embd.weight has shape [16, "},
      {"qwen4exp ple.heads_per_ngram 1", q4_gguf("q4-ple-heads.gguf", key("qwen4exp.ple.heads_per_ngram", 1)),
       "native qwen4exp per-layer embedding rows do not fill the hidden width: GGUF key qwen4exp.ple.heads_per_ngram 1 "
       "x (GGUF key qwen4exp.ple.ngram_size 3 - 1) rows of 16 values (GGUF key "
       "qwen4exp.embedding_length_per_layer_input) are not the 64 of GGUF key qwen4exp.embedding_length"},
      {"qwen4exp ple.head_vocab_sizes past the table",
       q4_gguf("q4-ple-rows.gguf",
               [](GgufWriter& w) { w.u64s("qwen4exp.ple.head_vocab_sizes", {7, 11, 13, 100}); }),
       "native qwen4exp tensor per_layer_token_embd.weight has shape [16, 48], but GGUF key qwen4exp.ple.head_offsets "
       "and GGUF key qwen4exp.ple.head_vocab_sizes reach row 130"},
      {"qwen4exp ssm.time_step_rank 3", q4_gguf("q4-rank3.gguf", key("qwen4exp.ssm.time_step_rank", 3)),
       "native qwen4exp tensor blk.0.ssm_a has shape [2], but the configuration gives it [3]: dimension 0 is "
       "delta_value_heads = 3 (delta_value_heads from GGUF key qwen4exp.ssm.time_step_rank)"},
      {"qwen4exp expert_used_count 5", q4_gguf("q4-used.gguf", key("qwen4exp.expert_used_count", 5)),
       "native qwen4exp model routes each token to more experts than it has: GGUF key qwen4exp.expert_used_count is "
       "5, but GGUF key qwen4exp.expert_count is 4"},
      {"qwen4exp full_attention_interval 2", q4_gguf("q4-interval.gguf", key("qwen4exp.full_attention_interval", 2)),
       "native qwen4exp layer kinds disagree with the tensors: GGUF key qwen4exp.full_attention_interval 2 makes layer "
       "1 a full-attention layer, but the model has no blk.1.attn_q.weight (a gated DeltaNet layer)"},
      {"Gemma 4 feed_forward_length 32", gemma_gguf("gemma-ffn.gguf", key("gemma4.feed_forward_length", 32)),
       "native Gemma 4 tensor blk.0.ffn_gate.weight has shape [64, 64], but the configuration gives it [64, 32]: "
       "dimension 1 is ffn_width = 32 (ffn_width from GGUF key gemma4.feed_forward_length)"},
      {"Gemma 4 expert_feed_forward_length 16",
       gemma_gguf("gemma-experts.gguf", key("gemma4.expert_feed_forward_length", 16)),
       "native Gemma 4 tensor blk.0.ffn_gate_up_exps.weight has shape [64, 64, 4], but the configuration gives it "
       "[64, 32, 4]: dimension 1 is 2 x expert_ffn_width = 2 x 16 (expert_ffn_width from GGUF key "
       "gemma4.expert_feed_forward_length)"},
      {"Gemma 4 key_length_swa 16", gemma_gguf("gemma-swa.gguf", key("gemma4.attention.key_length_swa", 16)),
       "native Gemma 4 tensor blk.0.attn_k.weight has shape [64, 64], but the configuration gives it [64, 32]: "
       "dimension 1 is head_count_kv x head_dim = 2 x 16 (head_count_kv from GGUF key "
       "gemma4.attention.head_count_kv, head_dim from GGUF key gemma4.attention.key_length_swa)"},
      {"Gemma 4 rope.dimension_count 100", gemma_gguf("gemma-rope.gguf", key("gemma4.rope.dimension_count", 100)),
       "native Gemma 4 rotary width does not fit attention layer 1: GGUF key gemma4.rope.dimension_count gives 100 "
       "rotated dimensions, but its heads are 64 wide (head_dim from GGUF key gemma4.attention.key_length)"},
      {"Gemma 4 rope.dimension_count 32 against its factors",
       gemma_gguf("gemma-factors.gguf", key("gemma4.rope.dimension_count", 32)),
       "native Gemma 4 tensor rope_freqs.weight has shape [32], but full-attention layer 1 turns 32 dimensions (GGUF "
       "key gemma4.rope.dimension_count), which take [16] factors"},
      {"Gemma 4 expert_count 8", gemma_gguf("gemma-count.gguf", key("gemma4.expert_count", 8)),
       "native Gemma 4 tensor blk.0.ffn_gate_inp.weight has shape [64, 4], but the configuration gives it [64, 8]: "
       "dimension 1 is expert_count = 8 (expert_count from GGUF key gemma4.expert_count)"},
      {"Laguna feed_forward_length 64", spec_gguf("laguna-ffn.gguf", laguna, key("laguna.feed_forward_length", 64)),
       "native Laguna tensor blk.0.ffn_gate.weight has shape [64, 96], but the configuration gives it [64, 64]: "
       "dimension 1 is ffn_width = 64 (ffn_width from GGUF key laguna.feed_forward_length)"},
      {"Laguna expert_feed_forward_length 16",
       spec_gguf("laguna-experts.gguf", laguna, key("laguna.expert_feed_forward_length", 16)),
       "native Laguna tensor blk.1.ffn_gate_exps.weight has shape [64, 32, 4], but the configuration gives it [64, 16, "
       "4]: dimension 1 is expert_ffn_width = 16 (expert_ffn_width from GGUF key laguna.expert_feed_forward_length)"},
      {"Laguna rope.dimension_count_swa 48",
       spec_gguf("laguna-rope.gguf", laguna, key("laguna.rope.dimension_count_swa", 48)),
       "native Laguna rotary width does not fit attention layer 0: GGUF key laguna.rope.dimension_count_swa gives 48 "
       "rotated dimensions, but its heads are 32 wide (head_dim from GGUF key laguna.attention.key_length)"},
      {"Laguna head_count_kv 1", spec_gguf("laguna-kv.gguf", laguna, key("laguna.attention.head_count_kv", 1)),
       "native Laguna tensor blk.0.attn_k.weight has shape [64, 64], but the configuration gives it [64, 32]: "
       "dimension 1 is head_count_kv x head_dim = 1 x 32"},
      {"Muse Glimmer feed_forward_length 64",
       spec_gguf("muse-ffn.gguf", muse, key("muse-glimmer.feed_forward_length", 64)),
       "native Muse Glimmer tensor blk.0.ffn_gate.weight has shape [64, 128], but the configuration gives it [64, 64]: "
       "dimension 1 is ffn_width = 64 (ffn_width from GGUF key muse-glimmer.feed_forward_length)"},
      {"Muse Glimmer key_length 0", spec_gguf("muse-key.gguf", muse, key("muse-glimmer.attention.key_length", 0)),
       "native Muse Glimmer expects a per-channel attention gate: blk.0.attn_gate.weight has shape [64, 128], but "
       "head_count x head_dim = 4 x 128"},
      {"Muse Glimmer head_count_kv 4", spec_gguf("muse-kv.gguf", muse, key("muse-glimmer.attention.head_count_kv", 4)),
       "native Muse Glimmer tensor blk.0.attn_k.weight has shape [64, 64], but the configuration gives it [64, 128]: "
       "dimension 1 is head_count_kv x head_dim = 4 x 32"},
      {"V2-Avoziri expert_feed_forward_length 16",
       spec_gguf("k2-experts.gguf", k2, key("v2-avoziri.expert_feed_forward_length", 16)),
       "native V2-Avoziri tensor blk.1.ffn_gate_exps.weight has shape [64, 32, 4], but the configuration gives it "
       "[64, 16, 4]: dimension 1 is expert_ffn_width = 16"},
      {"V2-Avoziri feed_forward_length 100", spec_gguf("k2-ffn.gguf", k2, key("v2-avoziri.feed_forward_length", 100)),
       "native V2-Avoziri tensor blk.0.ffn_gate.weight has shape [64, 128], but the configuration gives it [64, 100]: "
       "dimension 1 is ffn_width = 100 (ffn_width from GGUF key v2-avoziri.feed_forward_length)"},
      {"V2-Avoziri key_length 16", spec_gguf("k2-key.gguf", k2, key("v2-avoziri.attention.key_length", 16)),
       "native V2-Avoziri tensor blk.0.attn_k.weight has shape [64, 64], but the configuration gives it [64, 32]: "
       "dimension 1 is head_count_kv x head_dim = 2 x 16 (head_count_kv from GGUF key "
       "v2-avoziri.attention.head_count_kv, head_dim from GGUF key v2-avoziri.attention.key_length)"},
  };
  std::vector<Refusal> refusals;
  for (const Case& c : cases) {
    // As in the Qwen test, only creation runs, so the refusal must come at creation.
    refusals.push_back({c.what, [path = c.path] { return create_on_cpu(path); }, {c.says}});
  }
  testing::internal::CaptureStderr();
  expect_refusals(refusals);
  // The unedited files of each family must create, prepare and decode a token inside their own
  // vocabulary.
  EXPECT_EQ(create_on_cpu(q4_gguf("q4.gguf", nullptr), q4.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(gemma_gguf("gemma.gguf", nullptr), gemma.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(spec_gguf("laguna.gguf", laguna, nullptr), laguna.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(spec_gguf("muse.gguf", muse, nullptr), muse.vocab), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(create_on_cpu(spec_gguf("k2.gguf", k2, nullptr), k2.vocab), 0) << tembrisol_v2_last_error();
  testing::internal::GetCapturedStderr();
}

// The options the interface takes beyond their everyday ranges, through the
// create and submit exports: a value with no meaning is refused naming the
// option, its value and its range; a value the header gives a meaning is
// taken as it says, and nothing is sized from it beyond what it means.
TEST(BadInputs, OptionsOutsideTheirRangesAreRefusedOrTakenAsTheHeaderSays) {
  // The runtimes run on the CPU backend, so the submit cases can prepare and decode without a GPU.
  BackendChoice cpu(1);
  const tembrisol::test::TinyModelSpec spec = tembrisol::test::tiny_qwen35_dense();
  OpenModel m(tembrisol::test::write_tiny_model(spec, "options.gguf"));
  struct CreateCase {
    const char* what;
    std::function<void(RuntimeOptions&)> edit;
    std::vector<std::string> refusal;                 // empty: created
    std::function<void(const NativeRuntime&)> taken;  // what a created runtime holds
  };
  // 1000 snapshots are held as 256, 17 parallel slots as 16, and a million threads as no more than
  // the hardware's concurrency. A negative thread count and a cache past the machine's memory have
  // no meaning and are refused.
  const CreateCase creates[] = {
      {"snapshots 1000", [](RuntimeOptions& o) { o.snapshots = 1000; }, {},
       [](const NativeRuntime& rt) { EXPECT_EQ(rt.prefill.snapshots.size(), 256u); }},
      {"parallel 17", [](RuntimeOptions& o) { o.parallel = 17; }, {},
       [](const NativeRuntime& rt) { EXPECT_EQ(rt.slots.slot_count, 16u); }},
      {"cpu_threads 10^6", [](RuntimeOptions& o) { o.cpu_threads = 1000000; }, {},
       [](const NativeRuntime& rt) {
         // runtime_thread_count turns the stored option into the team size, which must not pass
         // the hardware's concurrency.
         EXPECT_LE(tembrisol::v2::runtime_thread_count(rt.options.cpu_threads),
                   static_cast<int>(std::thread::hardware_concurrency()));
       }},
      {"cpu_threads -1", [](RuntimeOptions& o) { o.cpu_threads = -1; },
       {"native Qwen cpu_threads must be 0 (the default team) or a thread count of 1 or more: -1"}, nullptr},
      {"prompt_cache_mib 2^31 - 1", [](RuntimeOptions& o) { o.prompt_cache_mib = INT32_MAX; },
       {"native Qwen prompt_cache_mib must be -1 (automatic) or a MiB count from 0 to ",
        " (the machine's memory): 2147483647"},
       nullptr},
  };
  for (const CreateCase& c : creates) {
    SCOPED_TRACE(c.what);
    RuntimeOptions options{};
    c.edit(options);
    tembrisol::test::OwnedRuntime rt;
    const int status = tembrisol_v2_qwen_runtime_create(m.model, &options, &rt.runtime);
    if (!c.refusal.empty()) {
      // The create already ran, so the lambda only hands back its status.
      expect_refusals({{c.what, [status] { return status; }, c.refusal}});
      EXPECT_EQ(rt.runtime, nullptr);
      continue;
    }
    // An ASSERT here leaves the whole test, so the cases after a failed creation are not run.
    ASSERT_EQ(status, 0) << tembrisol_v2_last_error();
    c.taken(*rt);
  }

  // A negative top_k keeps the whole vocabulary and a penalty window past any
  // generation counts every generated token; both tasks run to their end.
  RuntimeOptions options{};
  options.context = 64;
  tembrisol::test::OwnedRuntime rt;
  ASSERT_EQ(tembrisol_v2_qwen_runtime_create(m.model, &options, &rt.runtime), 0) << tembrisol_v2_last_error();
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
  struct SubmitCase {
    const char* what;
    int32_t top_k;
    uint32_t penalty_window;
  };
  // A top_k of -5 must keep the whole vocabulary; a penalty window of 4·10^9 is far past the 6
  // tokens generated, so it must count each of them without anything being sized from it.
  const SubmitCase submits[] = {{"top_k -5", -5, 64}, {"penalty_window 4 x 10^9", 20, 4000000000u}};
  const uint32_t prompt[] = {1, 2, 3};
  constexpr uint64_t kNewTokens = 6;
  for (const SubmitCase& c : submits) {
    SCOPED_TRACE(c.what);
    uint64_t id = 0;
    // Only top_k and the penalty window vary between the two cases; every other sampling argument
    // is the same in both.
    ASSERT_EQ(tembrisol_v2_qwen_task_submit_penalties(rt.runtime, prompt, 3, kNewTokens, nullptr, 0, 1.0f, c.top_k,
                                                      1.0f, 1.5f, 0.5f, 0.5f, c.penalty_window, 7, 1, &id),
              0)
        << tembrisol_v2_last_error();
    uint64_t tokens = 0;
    bool finished = false;
    // Up to 32 steps, stopping at the first finish; a task that never finishes fails the check
    // after the loop.
    for (int step = 0; step < 32 && !finished; ++step) {
      EngineEvent events[8];
      uint64_t count = 0;
      ASSERT_EQ(tembrisol_v2_qwen_engine_step(rt.runtime, events, 8, &count), 0) << tembrisol_v2_last_error();
      // Each active task's recent-token history never holds more than generated + 1 entries, so
      // the huge window does not grow it past the tokens that exist.
      for (const tembrisol::v2::EngineTask& task : rt->engine.active) EXPECT_LE(task.sampler.recent.size(), task.generated + 1);
      for (uint64_t e = 0; e < count; ++e) {
        if (events[e].kind == TEMBRISOL_EVENT_TOKEN) {
          EXPECT_LT(events[e].value, spec.vocab);
          tokens += 1;
        }
        finished = finished || events[e].kind == TEMBRISOL_EVENT_FINISHED;
        // A failed event in either case would mean the option was not taken as the header says.
        EXPECT_NE(events[e].kind, static_cast<uint32_t>(TEMBRISOL_EVENT_FAILED));
      }
    }
    EXPECT_TRUE(finished);
    // No stop tokens are given, so each task must run to exactly its 6 new tokens.
    EXPECT_EQ(tokens, kNewTokens);
  }
}
