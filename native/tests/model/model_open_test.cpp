/*
 * Exercises the C model API on GGUF files that GgufWriter builds in a temp folder. It covers
 * opening, the info, config and tensor exports, argument checks with their exact error texts,
 * split shards, the MTP sidecar, role lookups and optional memory pinning. Most tests write a
 * file, open it into an Opened holder that closes it on scope exit, and compare each export
 * against the layout the writer produced. Every failing call is expected to return -1 and leave
 * its message in tembrisol_v2_last_error, which each check reads right after that call. The
 * pinning tests open in forked children so that resource limits and dropped capabilities stay out
 * of the rest of the run.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/capability.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/gguf_writer.h"
#include "support/test_paths.h"
#include "tembrisol.h"

using tembrisol::test::GgufWriter;
using tembrisol::test::pattern_bytes;
using tembrisol::test::temp_dir;

namespace {

// Tensor type codes handed to the writer and compared with TensorInfo.type; each byte count passed
// beside one of them must fit that type's block layout.
constexpr uint32_t kF32 = 0, kF16 = 1, kQ8_0 = 8, kQ4_K = 12;

// Owns one opened model for a test's scope, so it is closed even when an ASSERT returns early; a
// model left null by a failed open is still passed to close, which accepts null.
struct Opened {
  TembrisolV2Model* model = nullptr;
  ~Opened() { tembrisol_v2_model_close(model); }
};

// Opens path and returns the error text, or "<opened>" after closing a model that did open. The
// out pointer starts as a non-null sentinel, so a failed open that wrote anything to *out, even
// null, is caught.
std::string open_error(const std::string& path) {
  TembrisolV2Model* m = reinterpret_cast<TembrisolV2Model*>(0x1);
  TembrisolV2Model* const sentinel = m;
  if (tembrisol_v2_model_open(path.c_str(), &m) == 0) {
    tembrisol_v2_model_close(m);
    return "<opened>";
  }
  EXPECT_EQ(m, sentinel) << "a failed open must not write *out";
  return tembrisol_v2_last_error();
}

// Builds a two-block qwen3 file with 16 metadata keys and 4 tensors of four types. Each payload's
// byte count follows its shape and type, e.g. token_embd {256, 3} in Q8_0 is 3 rows × 8 blocks ×
// 34 bytes = 816.
GgufWriter sample_model() {
  GgufWriter w;
  w.str("general.architecture", "qwen3")
      .str("general.name", "sample")
      .u32("qwen3.block_count", 2)
      .u32("qwen3.context_length", 4096)
      .u32("qwen3.embedding_length", 256)
      .u32("qwen3.feed_forward_length", 512)
      .u32("qwen3.attention.head_count", 8)
      .u32("qwen3.attention.head_count_kv", 2)
      .f32("qwen3.attention.layer_norm_rms_epsilon", 1e-6f)
      .u32("qwen3.attention.sliding_window", 128)
      .bools("qwen3.attention.sliding_window_pattern", {true, false})
      .u32s("qwen3.attention.compress_ratios", {4, 1, 4, 1, 4})
      .u32s("qwen3.target_layers", {1})
      .strs("tokenizer.ggml.tokens", {"a", "b", "c"})
      .u32("tokenizer.ggml.eos_token_id", 2)
      .str("tokenizer.chat_template", "{% for m in messages %}{{ m }}{% endfor %}")
      .tensor("token_embd.weight", {256, 3}, kQ8_0, pattern_bytes(3 * 8 * 34, 1))
      .tensor("blk.0.attn_q.weight", {256, 4}, kQ4_K, pattern_bytes(4 * 144, 2))
      .tensor("blk.0.attn_norm.weight", {256}, kF32, pattern_bytes(1024, 3))
      .tensor("output_norm.weight", {256}, kF16, pattern_bytes(512, 4));
  return w;
}

// Reads a tensor whole by first asking tensor_info for its size and then reading exactly that many
// bytes, so the buffer-size check is met with no slack.
std::vector<uint8_t> read_all(const TembrisolV2Model* model, uint64_t index) {
  TensorInfo info;
  EXPECT_EQ(tembrisol_v2_tensor_info(model, index, &info), 0);
  std::vector<uint8_t> out(info.size);
  EXPECT_EQ(tembrisol_v2_tensor_read(model, index, out.data(), out.size()), 0);
  return out;
}

}  // namespace

TEST(ModelOpen, WrittenFileOpensAndEveryExportMatchesIt) {
  const std::string path = temp_dir() + "/sample.gguf";
  GgufWriter w = sample_model();
  w.write(path);
  const std::vector<uint8_t> file = w.bytes();

  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &o.model), 0) << tembrisol_v2_last_error();

  ModelInfo info;
  ASSERT_EQ(tembrisol_v2_model_info(o.model, &info), 0);
  EXPECT_EQ(info.version, 3u);
  EXPECT_EQ(info.tensor_count, 4u);
  // 16 is the number of keys sample_model writes; file_bytes must equal the full written size.
  EXPECT_EQ(info.metadata_key_count, 16u);
  EXPECT_EQ(info.file_bytes, file.size());
  EXPECT_EQ(info.alignment, 32u);
  EXPECT_STREQ(info.architecture, "qwen3");
  EXPECT_STREQ(info.name, "sample");
  EXPECT_STREQ(info.format, "gguf");

  ModelConfig cfg;
  ASSERT_EQ(tembrisol_v2_model_config(o.model, &cfg), 0);
  EXPECT_STREQ(cfg.architecture, "qwen3");
  EXPECT_EQ(cfg.embedding_length, 256u);
  EXPECT_EQ(cfg.block_count, 2u);
  EXPECT_EQ(cfg.head_count, 8u);
  EXPECT_EQ(cfg.head_count_kv, 2u);
  EXPECT_EQ(cfg.context_length, 4096u);
  EXPECT_EQ(cfg.feed_forward_width, 512u);
  EXPECT_EQ(cfg.vocab_size, 3u);
  EXPECT_EQ(cfg.sliding_window, 128u);
  // 2 is the length of sliding_window_pattern, not its count of true marks, which is one.
  EXPECT_EQ(cfg.sliding_window_layer_count, 2u);
  EXPECT_EQ(cfg.layer_norm_rms_epsilon, 1e-6f);
  EXPECT_EQ(cfg.eos_token_id, 2);
  // No BOS key was written, so the id reads back as -1.
  EXPECT_EQ(cfg.bos_token_id, -1);
  EXPECT_EQ(cfg.compress_ratio_count, 5u);
  EXPECT_EQ(cfg.target_layer_count, 1u);
  // sample_model never writes this value, yet it reads back as 32 rather than zero.
  EXPECT_EQ(cfg.rope_yarn_beta_fast, 32.0f);

  // Tensor table against the writer's layout, bytes against the file.
  const uint64_t start = w.data_start();
  const std::vector<uint64_t> offsets = w.tensor_offsets();
  const char* names[] = {"token_embd.weight", "blk.0.attn_q.weight", "blk.0.attn_norm.weight",
                         "output_norm.weight"};
  const uint32_t types[] = {kQ8_0, kQ4_K, kF32, kF16};
  for (uint64_t i = 0; i < 4; ++i) {
    TensorInfo t;
    ASSERT_EQ(tembrisol_v2_tensor_info(o.model, i, &t), 0);
    EXPECT_STREQ(t.name, names[i]);
    EXPECT_EQ(t.type, types[i]);
    // Offsets are absolute file positions: the data section's start plus the tensor's offset
    // within it.
    EXPECT_EQ(t.offset, start + offsets[i]);
    EXPECT_EQ(t.dims[0], 256u);
    // Unused trailing dimensions are zero; no tensor here has more than two.
    EXPECT_EQ(t.dims[3], 0u);
    const std::vector<uint8_t> bytes = read_all(o.model, i);
    // The read bytes must equal the file's bytes at the reported offset, over the read size.
    EXPECT_EQ(0, std::memcmp(bytes.data(), file.data() + t.offset, bytes.size()));
    TensorInfo found;
    // Lookup by name must land on the same table entry as lookup by index.
    ASSERT_EQ(tembrisol_v2_tensor_find(o.model, names[i], &found), 0);
    EXPECT_EQ(found.offset, t.offset);
  }
  TensorInfo q;
  ASSERT_EQ(tembrisol_v2_tensor_info(o.model, 1, &q), 0);
  EXPECT_EQ(q.dimension_count, 2u);
  EXPECT_EQ(q.dims[1], 4u);

  // Chat template: the length is written before a too-small buffer fails.
  const std::string tmpl = "{% for m in messages %}{{ m }}{% endfor %}";
  uint64_t length = 0;
  // With a null buffer and size 0, the call only reports the template length, 42, which leaves out
  // the NUL.
  EXPECT_EQ(tembrisol_v2_model_chat_template(o.model, nullptr, 0, &length), 0);
  EXPECT_EQ(length, tmpl.size());
  std::vector<char> buf(tmpl.size() + 1, 'x');
  length = 0;
  // A capacity of 42 leaves no room for the terminating NUL (43 needed), so the call fails, yet
  // length is still set.
  EXPECT_EQ(tembrisol_v2_model_chat_template(o.model, buf.data(), tmpl.size(), &length), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "chat-template output buffer is too small: the template and its NUL need 43 bytes, the buffer holds 42");
  EXPECT_EQ(length, tmpl.size());
  EXPECT_EQ(tembrisol_v2_model_chat_template(o.model, buf.data(), buf.size(), &length), 0);
  EXPECT_STREQ(buf.data(), tmpl.c_str());
  // length is required even when the buffer is large enough.
  EXPECT_EQ(tembrisol_v2_model_chat_template(o.model, buf.data(), buf.size(), nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid model chat-template arguments: length is null");

  // Configuration arrays: total without a buffer, a prefix with a small one.
  int32_t ratios[8] = {};
  // With a null buffer, the call returns the total count, 5, and writes nothing.
  EXPECT_EQ(tembrisol_v2_model_compress_ratios(o.model, nullptr, 0), 5);
  // A capacity of 2 copies the first two ratios and returns 2; ratios[2] keeps its zero.
  EXPECT_EQ(tembrisol_v2_model_compress_ratios(o.model, ratios, 2), 2);
  EXPECT_EQ(ratios[0], 4);
  EXPECT_EQ(ratios[1], 1);
  EXPECT_EQ(ratios[2], 0);
  // A larger capacity returns the true count 5, not the capacity 8.
  EXPECT_EQ(tembrisol_v2_model_compress_ratios(o.model, ratios, 8), 5);
  EXPECT_EQ(tembrisol_v2_model_target_layers(o.model, ratios, 8), 1);
  EXPECT_EQ(ratios[0], 1);
  EXPECT_EQ(tembrisol_v2_model_target_layers(nullptr, ratios, 8), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid model handle");

  // Attention windows follow the per-layer marks.
  int window = -1;
  // Layer 0 is marked true in sliding_window_pattern and gets the 128 window; layer 1 is marked
  // false and gets 0.
  EXPECT_EQ(tembrisol_v2_model_attention_window(o.model, 0, &window), 0);
  EXPECT_EQ(window, 128);
  EXPECT_EQ(tembrisol_v2_model_attention_window(o.model, 1, &window), 0);
  EXPECT_EQ(window, 0);
  // Valid indices run from 0 to block_count - 1, so 2 and -1 fail with the same message.
  EXPECT_EQ(tembrisol_v2_model_attention_window(o.model, 2, &window), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "attention layer index is out of range");
  EXPECT_EQ(tembrisol_v2_model_attention_window(o.model, -1, &window), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "attention layer index is out of range");
  EXPECT_EQ(tembrisol_v2_model_attention_window(o.model, 0, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid model attention-window handle: out is null");
}

TEST(ModelOpen, TensorExportsCheckTheirArguments) {
  const std::string path = temp_dir() + "/t.gguf";
  // a.weight holds 16 bytes but is followed by another tensor, and "dup" appears twice with
  // different shapes.
  GgufWriter w;
  w.tensor("a.weight", {4}, kF32, pattern_bytes(16, 1))
      .tensor("dup", {4}, kF32, pattern_bytes(16, 2))
      .tensor("dup", {8}, kF32, pattern_bytes(32, 3));
  w.write(path);
  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open(path.c_str(), &o.model), 0) << tembrisol_v2_last_error();
  TensorInfo t;
  ASSERT_EQ(tembrisol_v2_tensor_info(o.model, 0, &t), 0);
  // The boundary checks below are therefore measured against 32, not 16.
  const uint64_t size = t.size;  // 32: padded up to the next tensor
  EXPECT_EQ(size, 32u);

  std::vector<uint8_t> dst(64);
  const void* view = nullptr;
  const TembrisolV2Model* m = o.model;
  // Each case pairs a call expected to fail with the exact text it must leave. The lambdas capture
  // by reference, so t, dst and view are the locals above.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* error;
  } cases[] = {
      {"find prefix", [&] { return tembrisol_v2_tensor_find(m, "a", &t); }, "tensor not found: a"},
      {"find null name", [&] { return tembrisol_v2_tensor_find(m, nullptr, &t); }, "invalid tensor lookup: the name is null"},
      {"info null model", [&] { return tembrisol_v2_tensor_info(nullptr, 0, &t); }, "tensor index out of range: the model is null"},
      {"info past end", [&] { return tembrisol_v2_tensor_info(m, 3, &t); }, "tensor index out of range: 3 is past the model's 3 tensors"},
      // The text says which check refused and the size a buffer needs.
      {"read one short", [&] { return tembrisol_v2_tensor_read(m, 0, dst.data(), size - 1); },
       "invalid tensor read: a.weight needs a buffer of 32 bytes, given 31"},
      {"read null dst", [&] { return tembrisol_v2_tensor_read(m, 0, nullptr, 64); },
       "invalid tensor read: no destination buffer for a.weight"},
      {"read past end", [&] { return tembrisol_v2_tensor_read(m, 3, dst.data(), 64); },
       "invalid tensor read: index 3 is past the model's 3 tensors"},
      {"slice past size", [&] { return tembrisol_v2_tensor_read_slice(m, 0, size + 1, dst.data(), 0); }, "tensor slice is out of bounds: 0 bytes at offset 33 of a.weight, which holds 32"},
      {"slice too long", [&] { return tembrisol_v2_tensor_read_slice(m, 0, 8, dst.data(), size - 7); }, "tensor slice is out of bounds: 25 bytes at offset 8 of a.weight, which holds 32"},
      {"slice huge", [&] { return tembrisol_v2_tensor_read_slice(m, 0, 8, dst.data(), UINT64_MAX); }, "tensor slice is out of bounds: 18446744073709551615 bytes at offset 8 of a.weight, which holds 32"},
      {"slice null dst", [&] { return tembrisol_v2_tensor_read_slice(m, 0, 0, nullptr, 1); }, "invalid tensor slice read: dst is null"},
      {"view past size", [&] { return tembrisol_v2_tensor_view(m, 0, size + 1, 0, &view); }, "tensor view is out of bounds: 0 bytes at offset 33 of a.weight, which holds 32"},
      {"view bad index", [&] { return tembrisol_v2_tensor_view(m, 9, 0, 0, &view); }, "invalid tensor view: index 9 is past the model's 3 tensors"},
      {"view null out", [&] { return tembrisol_v2_tensor_view(m, 0, 0, 0, nullptr); }, "invalid tensor view: out is null"},
  };
  // The message is read right after each call, so each case checks only its own text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_STREQ(tembrisol_v2_last_error(), c.error) << c.what;
  }

  // The edges that are allowed.
  EXPECT_EQ(tembrisol_v2_tensor_read_slice(o.model, 0, size, dst.data(), 0), 0);
  EXPECT_EQ(tembrisol_v2_tensor_view(o.model, 0, size, 0, &view), 0);
  // Copies 8 bytes from offset 4, which must match bytes 4 to 11 of a.weight's payload.
  EXPECT_EQ(tembrisol_v2_tensor_read_slice(o.model, 0, 4, dst.data(), 8), 0);
  EXPECT_EQ(0, std::memcmp(dst.data(), pattern_bytes(16, 1).data() + 4, 8));
  // The view points at those same 8 bytes in place.
  ASSERT_EQ(tembrisol_v2_tensor_view(o.model, 0, 4, 8, &view), 0);
  EXPECT_EQ(0, std::memcmp(view, pattern_bytes(16, 1).data() + 4, 8));

  // Two tensors of one name: the first in table order wins.
  ASSERT_EQ(tembrisol_v2_tensor_find(o.model, "dup", &t), 0);
  // {4} is the first dup's shape; the second has {8}.
  EXPECT_EQ(t.dims[0], 4u);
}

TEST(ModelOpen, OpenFailuresLeaveNothingOpen) {
  const std::string dir = temp_dir();
  // Each text names the path and the reason.
  EXPECT_EQ(open_error(dir + "/missing.gguf"),
            "cannot open GGUF: " + dir + "/missing.gguf: No such file or directory");
  // A folder path is treated as a checkpoint folder, so one without config.json is refused with
  // that reason.
  EXPECT_EQ(open_error(dir), "cannot open GGUF: " + dir +
                                 ": a folder without config.json (neither a GGUF file nor a "
                                 "Hugging Face checkpoint folder)");
  // A zero-length file is refused at the mapping step with its own reason.
  tembrisol::test::write_file(dir + "/empty.gguf", {});
  EXPECT_EQ(open_error(dir + "/empty.gguf"), "cannot map GGUF: " + dir + "/empty.gguf: the file is empty");
  // A folder whose name ends in .gguf is still treated as a folder.
  std::filesystem::create_directory(dir + "/folder.gguf");
  std::filesystem::create_directory(dir + "/folder.gguf/config.json");  // not readable as a file
  EXPECT_EQ(open_error(dir + "/folder.gguf"),
            "cannot read config.json: " + dir + "/folder.gguf/config.json is empty or unreadable");
  // With both pointers null, the path check reports first.
  EXPECT_EQ(tembrisol_v2_model_open(nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "path and output are required: path is null");
  // Closing null must do nothing.
  tembrisol_v2_model_close(nullptr);

  // Files cut at a spread of lengths through the export (every length is
  // covered in memory by the reader's own test).
  const std::vector<uint8_t> good = sample_model().bytes();
  // Tries lengths 1, 38, 75 and so on up to 1185; each cut file must fail to open and leave a
  // nonempty message.
  for (size_t n = 1; n < 1200; n += 37) {
    const std::string path = dir + "/cut.gguf";
    tembrisol::test::write_file(path, std::vector<uint8_t>(good.begin(), good.begin() + n));
    const std::string e = open_error(path);
    EXPECT_NE(e, "<opened>") << n;
    EXPECT_FALSE(e.empty()) << n;
  }
}

// ---- split shards ----------------------------------------------------------

namespace {

// Writes a split of `count` shards, each holding tensors "s<i>.weight"; the
// declared tensor total is `declared` (0: none).
std::string write_split(const std::string& dir, uint32_t count, uint64_t declared,
                        int64_t bad_count_in_shard = -1) {
  // Keeps the first shard's path, the one most tests open.
  std::string first;
  for (uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/m-%05u-of-%05u.gguf", i + 1, count);
    GgufWriter w;
    // The shard numbered bad_count_in_shard claims count + 1 shards, which disagrees with its file
    // name and with the other shards.
    w.u32("split.no", i).u32("split.count", static_cast<int64_t>(i) == bad_count_in_shard ? count + 1 : count);
    // When nonzero, the declared total goes into every shard.
    if (declared) w.u64("split.tensors.count", declared);
    // Only the first shard carries the architecture and block count.
    if (i == 0) w.str("general.architecture", "qwen3").u32("qwen3.block_count", 1);
    // Shard i's single tensor uses pattern seed 10 + i, so a read can be traced back to its shard.
    w.tensor("s" + std::to_string(i) + ".weight", {4}, kF32, pattern_bytes(16, 10 + i));
    w.write(dir + name);
    if (i == 0) first = dir + name;
  }
  return first;
}

// Builds the same name as write_split: i is 0-based but 1-based in the name, so i = 1 with count =
// 3 gives /m-00002-of-00003.gguf.
std::string shard_path(const std::string& dir, uint32_t i, uint32_t count) {
  char name[64];
  std::snprintf(name, sizeof name, "/m-%05u-of-%05u.gguf", i + 1, count);
  return dir + name;
}

}  // namespace

TEST(ModelSplit, OpensFromAnyShardWithItsOwnRecordsFirst) {
  for (uint32_t count : {2u, 3u}) {
    const std::string dir = temp_dir();
    // The declared total equals the real tensor count, so the count check passes.
    write_split(dir, count, count);
    for (uint32_t opened = 0; opened < count; ++opened) {
      Opened o;
      ASSERT_EQ(tembrisol_v2_model_open(shard_path(dir, opened, count).c_str(), &o.model), 0)
          << tembrisol_v2_last_error();
      ModelInfo info;
      ASSERT_EQ(tembrisol_v2_model_info(o.model, &info), 0);
      ASSERT_EQ(info.tensor_count, count);
      // Expected table order is the opened shard's tensors first, then the other shards ascending;
      // opening shard 1 of 3 gives s1, s0, s2.
      std::vector<uint32_t> order{opened};
      for (uint32_t i = 0; i < count; ++i) {
        if (i != opened) order.push_back(i);
      }
      for (uint32_t k = 0; k < count; ++k) {
        TensorInfo t;
        ASSERT_EQ(tembrisol_v2_tensor_info(o.model, k, &t), 0);
        EXPECT_EQ(std::string(t.name), "s" + std::to_string(order[k]) + ".weight");
        // Bytes come from the shard's own mapping.
        EXPECT_EQ(read_all(o.model, k), pattern_bytes(16, 10 + order[k]));
      }
      uint64_t total = 0;
      for (uint32_t i = 0; i < count; ++i) total += std::filesystem::file_size(shard_path(dir, i, count));
      // Every shard is mapped whole, so the mapped total equals the sum of the shard files' sizes.
      EXPECT_EQ(tembrisol::v2::mapped_bytes(*o.model), total);
    }
  }
}

TEST(ModelSplit, BrokenSplitsNameTheirFault) {
  {
    const std::string dir = temp_dir();
    write_split(dir, 3, 0);
    // With the third shard removed, opening the first names the missing shard's path, not the
    // opened one.
    std::filesystem::remove(shard_path(dir, 2, 3));
    EXPECT_EQ(open_error(shard_path(dir, 0, 3)),
              "cannot open GGUF: " + shard_path(dir, 2, 3) + ": No such file or directory");
  }
  {
    const std::string dir = temp_dir();
    // Shard index 1 claims a count of 4, and the error names that shard's path.
    write_split(dir, 3, 0, /*bad_count_in_shard=*/1);
    EXPECT_EQ(open_error(shard_path(dir, 0, 3)),
              "split GGUF shard disagrees about its place in the split: " + shard_path(dir, 1, 3));
  }
  {
    const std::string dir = temp_dir();
    // Two shards with one tensor each but 5 declared; the error gives both numbers and the first
    // shard's path.
    write_split(dir, 2, 5);
    EXPECT_EQ(open_error(shard_path(dir, 0, 2)),
              "split GGUF holds 2 tensors but declares 5 in " + shard_path(dir, 0, 2));
  }
  // Each case writes one file holding only split.no and split.count as 64-bit keys. An index of
  // 2^32 + 1 would read as 1 if cut to 32 bits, and a count of 100000 needs six digits, so both
  // must still be refused.
  struct Case {
    const char* what;
    uint64_t no;
    uint64_t count;
    bool suffixed;
    std::string error_start;
  } cases[] = {
      {"no suffix", 0, 3, false, "split GGUF path does not carry a \"-00001-of-0000N.gguf\" suffix: "},
      {"index past count", 3, 3, true, "split GGUF shard index is outside its own split count"},
      {"index past 32 bits", (1ull << 32) + 1, 3, true, "split GGUF shard index is outside its own split count"},
      {"count past 32 bits", 0, (1ull << 32) + 2, true, "split GGUF path does not carry a \"-00001-of-0000N.gguf\" suffix: "},
      {"count past five digits", 0, 100000, true, "split GGUF path does not carry a \"-00001-of-0000N.gguf\" suffix: "},
  };
  for (const Case& c : cases) {
    const std::string path = temp_dir() + (c.suffixed ? "/x-00001-of-00003.gguf" : "/plain.gguf");
    GgufWriter w;
    w.u64("split.no", c.no).u64("split.count", c.count);
    w.write(path);
    // rfind at position 0 tests whether the text starts with error_start; on a mismatch the full
    // text is printed.
    EXPECT_EQ(open_error(path).rfind(c.error_start, 0), 0u) << c.what << ": " << open_error(path);
  }
}

TEST(ModelSplit, ShardPathKeepsTheStemAndFormatsTheSuffix) {
  using tembrisol::v2::split_shard_path;
  // Only the shard number changes: the stem and count are kept, and the number is 1-based and
  // zero-padded to five digits.
  EXPECT_EQ(split_shard_path("/a/b-00002-of-00003.gguf", 0, 3), "/a/b-00001-of-00003.gguf");
  EXPECT_EQ(split_shard_path("/a/b-00002-of-00003.gguf", 2, 3), "/a/b-00003-of-00003.gguf");
  EXPECT_THROW(split_shard_path("-00002-of-00003.gguf", 0, 3), std::runtime_error);  // 20 chars
  // A non-digit in the shard number and an extension other than .gguf are both refused.
  EXPECT_THROW(split_shard_path("/a/b-0000x-of-00003.gguf", 0, 3), std::runtime_error);
  EXPECT_THROW(split_shard_path("/a/b-00002-of-00003.bin", 0, 3), std::runtime_error);
}

// ---- MTP sidecar -----------------------------------------------------------

namespace {

// A three-block base. with_draft adds blk.2.nextn.eh_proj and blk.2.attn_q, which makes the open
// report mtp_layer 2 and block_count 2.
GgufWriter mtp_base(bool with_draft) {
  GgufWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 3)
      .u32("qwen3.embedding_length", 64)
      .u32("qwen3.attention.head_count", 4)
      .tensor("blk.0.attn_q.weight", {4, 2}, kF32, pattern_bytes(32, 1));
  if (with_draft) {
    w.tensor("blk.2.nextn.eh_proj.weight", {4, 2}, kF32, pattern_bytes(32, 2))
        .tensor("blk.2.attn_q.weight", {8, 1}, kF32, pattern_bytes(32, 3));
  }
  return w;
}

// Repeats the base geometry except head_count, which callers vary to force a mismatch. It holds
// draft-layer tensors, one of which, enorm, is absent from the base.
GgufWriter mtp_sidecar(uint32_t heads, bool with_attn = true) {
  GgufWriter w;
  w.str("general.architecture", "qwen3")
      .u32("qwen3.block_count", 3)
      .u32("qwen3.embedding_length", 64)
      .u32("qwen3.attention.head_count", heads)
      .tensor("blk.2.nextn.eh_proj.weight", {4, 2}, kF32, pattern_bytes(32, 20))
      .tensor("blk.2.nextn.enorm.weight", {4}, kF32, pattern_bytes(16, 21));
  // The same element count in other dimensions is accepted.
  if (with_attn) w.tensor("blk.2.attn_q.weight", {2, 4}, kF32, pattern_bytes(32, 22));
  return w;
}

}  // namespace

TEST(ModelMtp, SidecarReplacesAndAddsTheDraftLayerTensors) {
  const std::string dir = temp_dir();
  mtp_base(true).write(dir + "/base.gguf");
  mtp_sidecar(4).write(dir + "/side.gguf");
  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open((dir + "/base.gguf").c_str(), &o.model), 0);
  // The open finds the draft layer and counts only the blocks before it.
  EXPECT_EQ(o.model->mtp_layer, 2);
  EXPECT_EQ(o.model->config.block_count, 2u);
  ASSERT_EQ(tembrisol_v2_model_attach_mtp(o.model, (dir + "/side.gguf").c_str()), 0)
      << tembrisol_v2_last_error();
  // The base had 3 tensors. eh_proj and attn_q are taken over in place and enorm is appended,
  // giving 4.
  ASSERT_EQ(o.model->tensors.size(), 4u);
  TensorInfo t;
  ASSERT_EQ(tembrisol_v2_tensor_find(o.model, "blk.2.attn_q.weight", &t), 0);
  EXPECT_EQ(t.dims[0], 8u);  // the base keeps its dimensions
  std::vector<uint8_t> bytes(64);
  // Index 2 is the base's blk.2.attn_q, which now reads the sidecar's {2, 4} payload.
  ASSERT_EQ(tembrisol_v2_tensor_read(o.model, 2, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(0, std::memcmp(bytes.data(), pattern_bytes(32, 22).data(), 32));
  ASSERT_EQ(tembrisol_v2_tensor_find(o.model, "blk.2.nextn.enorm.weight", &t), 0);
  // The appended enorm sits at index 3.
  ASSERT_EQ(tembrisol_v2_tensor_read(o.model, 3, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(0, std::memcmp(bytes.data(), pattern_bytes(16, 21).data(), 16));
  // Untouched layers still read from the base file.
  ASSERT_EQ(tembrisol_v2_tensor_read(o.model, 0, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(0, std::memcmp(bytes.data(), pattern_bytes(32, 1).data(), 32));

  // A second attach is refused, even from the same file.
  EXPECT_EQ(tembrisol_v2_model_attach_mtp(o.model, (dir + "/side.gguf").c_str()), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "an MTP sidecar is already attached");
}

TEST(ModelMtp, FailedAttachLeavesTheModelUnchanged) {
  const std::string dir = temp_dir();
  mtp_base(true).write(dir + "/base.gguf");
  mtp_base(false).write(dir + "/nodraft.gguf");
  mtp_sidecar(8).write(dir + "/geometry.gguf");
  mtp_sidecar(4, false).write(dir + "/missing.gguf");
  // Built without attn_q, so the only attn_q is this one with 9 elements, against 8 in the base.
  GgufWriter mismatch = mtp_sidecar(4, false);
  mismatch.tensor("blk.2.attn_q.weight", {3, 3}, kF32, pattern_bytes(36, 1));
  mismatch.write(dir + "/shape.gguf");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir + "/nodraft.gguf", "MTP sidecar has no draft block"},
      {dir + "/geometry.gguf", "MTP sidecar model geometry does not match the base GGUF"},
      {dir + "/missing.gguf", "MTP sidecar is missing tensor: blk.2.attn_q.weight"},
      {dir + "/shape.gguf", "MTP sidecar tensor shape mismatch: blk.2.attn_q.weight"},
      {dir + "/absent.gguf", "cannot open GGUF: " + dir + "/absent.gguf: No such file or directory"},
      {"", "model and MTP sidecar path are required"},
  };
  Opened o;
  ASSERT_EQ(tembrisol_v2_model_open((dir + "/base.gguf").c_str(), &o.model), 0);
  // Copied before any attempt, so every failure is checked against the same table.
  const auto before = o.model->tensors;
  for (const Case& c : cases) {
    EXPECT_EQ(tembrisol_v2_model_attach_mtp(o.model, c.path.c_str()), -1);
    EXPECT_EQ(std::string(tembrisol_v2_last_error()), c.error);
    ASSERT_EQ(o.model->tensors.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      // Offset and base must both match, so no entry was retargeted by a failed attach.
      EXPECT_EQ(o.model->tensors[i].offset, before[i].offset);
      EXPECT_EQ(o.model->tensors[i].base, before[i].base);
    }
    EXPECT_EQ(o.model->mtp_layer, 2);
    // mtp_sidecar stays null after each failure.
    EXPECT_EQ(o.model->mtp_sidecar, nullptr);
  }
}

TEST(ModelLookups, RolesAndRequiredTensors) {
  const std::string path = temp_dir() + "/roles.gguf";
  GgufWriter w;
  w.tensor("lm_head.weight", {4}, kF32, pattern_bytes(16, 1))
      .tensor("output.weight", {4}, kF32, pattern_bytes(16, 2))
      .tensor("embed_tokens.weight", {4}, kF32, pattern_bytes(16, 3));
  w.write(path);
  auto model = tembrisol::v2::open_model(path);
  // The lm_head role resolves to output.weight even though lm_head.weight comes earlier in the
  // table.
  EXPECT_EQ(tembrisol::v2::find_role_tensor(*model, "lm_head").name, "output.weight");
  EXPECT_EQ(tembrisol::v2::find_role_tensor(*model, "token_embeddings").name,
            "embed_tokens.weight");
  // output.weight sits at table position 1.
  EXPECT_EQ(tembrisol::v2::require_tensor_index(*model, "output.weight"), 1u);
  EXPECT_TRUE(tembrisol::v2::has_tensor(*model, "lm_head.weight"));
  // has_tensor matches whole names only.
  EXPECT_FALSE(tembrisol::v2::has_tensor(*model, "lm_head"));
  // With three tensors, index 3 is past the end and yields null rather than throwing.
  EXPECT_EQ(model->tensor_at(3), nullptr);
  // Runs f and returns the runtime_error text, or an empty string if nothing was thrown.
  auto error = [](auto f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error([&] { tembrisol::v2::find_role_tensor(*model, "vision"); }),
            "unknown Qwen tensor role");
  EXPECT_EQ(error([&] { tembrisol::v2::require_tensor_index(*model, "x"); }),
            "required Qwen tensor is missing: x");
}

// ---- pinning ---------------------------------------------------------------

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// Runs in a child: a locked-memory limit of `limit` bytes that cannot be
// raised and no capabilities, so locking stops at the limit.
[[noreturn]] void open_with_lock_limit(const std::string& path, rlim_t limit) {
  // Set in the child only, so the parent's environment is unchanged.
  setenv("TEMBRISOL_V2_MLOCK", "1", 1);
  struct rlimit capped {};
  // Setting both the soft and the hard limit keeps the process from raising its soft limit back
  // up.
  capped.rlim_cur = capped.rlim_max = limit;
  setrlimit(RLIMIT_MEMLOCK, &capped);
  // Zeroed capability sets drop every capability, including any right to lock past the limit that
  // a root run would otherwise have.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capset, &header, data);
  TembrisolV2Model* m = nullptr;
  const int status = tembrisol_v2_model_open(path.c_str(), &m);
  tembrisol_v2_model_close(m);
  // _Exit skips atexit handlers and static destructors inherited from the test process; the exit
  // code says only whether the open succeeded.
  std::_Exit(status == 0 ? 0 : 1);
}

// A limit of 0 makes every lock request fail.
[[noreturn]] void open_with_locking_refused(const std::string& path) { open_with_lock_limit(path, 0); }

// What the child opening the file under that limit prints on stderr.
std::string pinning_lines(const std::string& path, rlim_t limit) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  // Flushing first keeps pending stderr text from being written twice, once by each process.
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    // The child's stderr goes into the pipe, and the child never returns from
    // open_with_lock_limit.
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    open_with_lock_limit(path, limit);
  }
  // The parent closes its write end, so read sees end of file once the child exits.
  close(out[1]);
  std::string printed;
  char buffer[512];
  // Reads until end of file, appending each chunk.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = -1;
  waitpid(child, &status, 0);
  // The child must exit with 0, meaning the open succeeded whatever the locking outcome; the
  // printed text explains any failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  return printed;
}
#endif

}  // namespace

TEST(ModelPinning, LockedWhenAskedAndReportedWhenRefused) {
  const std::string path = temp_dir() + "/pin.gguf";
  sample_model().write(path);

  // Unset or "0": nothing is touched or locked, nothing is printed.
  for (const char* value : {static_cast<const char*>(nullptr), "0"}) {
    // nullptr stands for the unset case.
    if (value) setenv("TEMBRISOL_V2_MLOCK", value, 1); else unsetenv("TEMBRISOL_V2_MLOCK");
    testing::internal::CaptureStderr();
    { auto m = tembrisol::v2::open_model(path); }
    // Nothing at all may be printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  // Every lock refused: the open still succeeds and says so. AddressSanitizer
  // replaces mlock with a no-op that always succeeds, so this half needs the
  // plain build.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EXIT(open_with_locking_refused(path),
      testing::ExitedWithCode(0), "prefaulted but not pinned");
#endif

  // Turned on for this one open only, then unset so that later tests run without locking.
  setenv("TEMBRISOL_V2_MLOCK", "1", 1);
  testing::internal::CaptureStderr();
  Opened o;
  EXPECT_EQ(tembrisol_v2_model_open(path.c_str(), &o.model), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  unsetenv("TEMBRISOL_V2_MLOCK");
  // Where locking is allowed (root or a large enough limit) all of it is
  // pinned; otherwise the refusal is reported.
  EXPECT_TRUE(printed.find("tembrisol_v2: pinned all ") != std::string::npos ||
              printed.find("prefaulted but not pinned") != std::string::npos)
      << printed;
}

// The refused raise of the lock limit is told only where locking fell short,
// beside the outcome, never next to "pinned all". AddressSanitizer's mlock
// always succeeds, so this needs the plain build.
TEST(ModelPinning, LimitLineOnlyWhereLockingFellShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "mlock is a no-op under AddressSanitizer";
#else
  const std::string path = temp_dir() + "/pin-limit.gguf";
  sample_model().write(path);
  struct Case {
    rlim_t limit;
    const char* outcome;
    bool limit_line;
  };
  // Limit 0 refuses all locking, so the outcome line and the setrlimit line both appear. 1 MiB
  // fits the small file, so only "pinned all" appears.
  const Case cases[] = {
      {0, "pages prefaulted but not pinned", true},
      {1 << 20, "tembrisol_v2: pinned all ", false},  // the small file fits the old limit
  };
  for (const Case& c : cases) {
    const std::string printed = pinning_lines(path, c.limit);
    EXPECT_NE(printed.find(c.outcome), std::string::npos) << c.limit << ":\n" << printed;
    EXPECT_EQ(printed.find("tembrisol_v2: setrlimit(RLIMIT_MEMLOCK, ") != std::string::npos, c.limit_line)
        << c.limit << ":\n" << printed;
    // That phrase must appear in neither case.
    EXPECT_EQ(printed.find("likely cap out"), std::string::npos) << printed;
  }
#endif
}
