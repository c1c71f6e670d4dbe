/*
 * Tests of read_gguf on byte images built by GgufWriter or written by hand with ByteSink. Each
 * image is copied into an exact-size buffer, the model's map_base and file_bytes are pointed at
 * it, and read_gguf either fills the model or throws std::runtime_error, whose text error_of
 * returns. The tests cover header, metadata and tensor-table parsing, key matching by ending,
 * notes on mistyped keys, per-architecture completion of layer layouts, and refusal of truncated,
 * corrupted and oversized inputs. Most refusals are checked by their exact text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/gguf.h"
#include "model/model.h"
#include "support/gguf_writer.h"
#include "tokenizer/vocabulary.h"

using namespace tembrisol::v2;
using tembrisol::test::ByteSink;
using tembrisol::test::GgufWriter;
using tembrisol::test::pattern_bytes;
namespace t = tembrisol::test;

namespace {

// GGML type ids as written into tensor infos. Tests also write the id 77, which is none of these.
constexpr uint32_t kTypeF32 = 0, kTypeF16 = 1, kTypeQ8_0 = 8, kTypeQ4_K = 12, kTypeMxfp4 = 39,
                   kTypeNvfp4 = 40;

// A model read from an in-memory copy of exactly the file's size, so that a
// read one byte too far is caught by the sanitizer build.
struct BufferModel {
  // model points into buffer through map_base. model is declared after buffer, so it is destroyed
  // first, while those bytes are still alive.
  std::unique_ptr<uint8_t[]> buffer;
  std::unique_ptr<TembrisolV2Model> model = std::make_unique<TembrisolV2Model>();
};

std::unique_ptr<BufferModel> read_bytes(const std::vector<uint8_t>& bytes) {
  auto m = std::make_unique<BufferModel>();
  // An empty image still gets a 1-byte allocation, so map_base is never null. file_bytes stays 0,
  // so the reader has no bytes to use.
  m->buffer.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(m->buffer.get(), bytes.data(), bytes.size());
  m->model->map_base = m->buffer.get();
  m->model->file_bytes = bytes.size();
  read_gguf(*m->model);
  return m;
}

// Returns the exception text, or "<no error>" when the read succeeds; a successfully read model is
// dropped at once. Only runtime_error is caught, so any other exception escapes and fails the
// test.
std::string error_of(const std::vector<uint8_t>& bytes) {
  try {
    read_bytes(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string error_of(const GgufWriter& w) { return error_of(w.bytes()); }

// A value nested `levels` arrays deep around one UINT8.
std::vector<uint8_t> nested_array(int levels) {
  // Builds `levels` nested arrays of one element each, the innermost holding the UINT8 value 7.
  // The value's outer ARRAY type tag is written by the caller through raw. For levels = 5 there
  // are four (ARRAY, 1) headers, then (UINT8, 1) and the byte.
  ByteSink s;
  for (int i = 1; i < levels; ++i) {
    s.u32(t::kArr);
    s.u64(1);
  }
  s.u32(t::kU8);
  s.u64(1);
  s.u8(7);
  return s.bytes;
}

GgufWriter small_model() {
  GgufWriter w;
  // Twelve metadata keys and three tensors. The Q4_K tensor of 256 x 2 is two 144-byte blocks (288
  // bytes), and the F16 norm of 64 values is 128 bytes; the memcmp below and the truncation test
  // depend on these sizes. Token types {1, 1, 3} make id 2 the only control token.
  w.str("general.architecture", "qwen3")
      .str("general.name", "tiny")
      .u32("qwen3.block_count", 2)
      .u32("qwen3.embedding_length", 64)
      .u32("qwen3.attention.head_count", 4)
      .u32("qwen3.attention.head_count_kv", 2)
      .f32("qwen3.rope.freq_base", 1e6f)
      .strs("tokenizer.ggml.tokens", {"a", "b", "<|im_start|>"})
      .i32s("tokenizer.ggml.token_type", {1, 1, 3})
      .strs("tokenizer.ggml.merges", {"a b"})
      .str("tokenizer.ggml.pre", "qwen2")
      .str("tokenizer.chat_template", "{{ messages }}")
      .tensor("token_embd.weight", {64, 3}, kTypeF32, pattern_bytes(64 * 3 * 4, 1))
      .tensor("blk.0.attn_q.weight", {256, 2}, kTypeQ4_K, pattern_bytes(2 * 144, 2))
      .tensor("output_norm.weight", {64}, kTypeF16, pattern_bytes(128, 3));
  return w;
}

}  // namespace

TEST(GgufReader, ReadsHeaderMetadataTensorsAndVocabulary) {
  for (uint32_t version : {2u, 3u}) {
    GgufWriter w = small_model();
    std::vector<uint8_t> bytes = w.bytes();
    // Byte 4 is the low byte of the 32-bit version that follows the 4-byte magic, so the same
    // image is read as version 2 and as version 3.
    bytes[4] = static_cast<uint8_t>(version);
    auto m = read_bytes(bytes);
    const TembrisolV2Model& model = *m->model;
    EXPECT_EQ(model.gguf_version, version);
    EXPECT_EQ(model.metadata_key_count, 12u);
    EXPECT_EQ(model.architecture, "qwen3");
    EXPECT_EQ(model.config.architecture, "qwen3");
    EXPECT_EQ(model.name, "tiny");
    EXPECT_EQ(model.config.block_count, 2u);
    EXPECT_EQ(model.config.embedding_length, 64u);
    EXPECT_EQ(model.config.head_count, 4u);
    EXPECT_EQ(model.config.head_count_kv, 2u);
    EXPECT_EQ(model.config.rope_freq_base, 1e6f);
    EXPECT_EQ(model.config.vocab_size, 3u);
    EXPECT_EQ(model.chat_template, "{{ messages }}");
    EXPECT_EQ(model.vocabulary.pre_tokenizer_kind, "qwen2");
    EXPECT_EQ(model.vocabulary.token_ids.at("b"), 1u);
    EXPECT_EQ(model.vocabulary.merge_ranks.at("a b"), 0);
    ASSERT_EQ(model.vocabulary.control_tokens.size(), 1u);
    EXPECT_EQ(model.vocabulary.control_tokens[0].id, 2);

    ASSERT_EQ(model.tensors.size(), 3u);
    const uint64_t start = w.data_start();
    const std::vector<uint64_t> offsets = w.tensor_offsets();
    // Stored offsets are absolute: the writer's data start plus each tensor's relative offset.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(model.tensors[i].offset, start + offsets[i]);
    EXPECT_EQ(model.tensors[1].name, "blk.0.attn_q.weight");
    EXPECT_EQ(model.tensors[1].dims, (std::vector<uint64_t>{256, 2}));
    EXPECT_EQ(model.tensors[1].type, GgmlType::Q4_K);
    // Sizes run to the next tensor (padding included) and the last to the end.
    EXPECT_EQ(model.tensors[0].size, offsets[1] - offsets[0]);
    EXPECT_EQ(model.tensors[2].size, bytes.size() - model.tensors[2].offset);
    EXPECT_EQ(std::memcmp(tensor_data(model, model.tensors[1]), pattern_bytes(288, 2).data(), 288),
              0);
  }
}

TEST(GgufReader, HeaderAndValueFaults) {
  GgufWriter base = small_model();
  std::vector<uint8_t> good = base.bytes();

  std::vector<uint8_t> magic = good;
  magic[0] = 'X';
  std::vector<uint8_t> v1 = good;
  v1[4] = 1;
  // The magic decides: a GGUF file cut inside its header is truncated.
  EXPECT_EQ(error_of(std::vector<uint8_t>(good.begin(), good.begin() + 23)),
            "truncated GGUF: the file ends after 23 bytes, inside its 24-byte header");
  // Both the 24-byte and the 3-byte prefixes of the bad-magic image give the magic error, not a
  // truncation error.
  EXPECT_EQ(error_of(std::vector<uint8_t>(magic.begin(), magic.begin() + 24)),
            "not a GGUF file: it does not start with the GGUF magic");
  EXPECT_EQ(error_of(std::vector<uint8_t>(magic.begin(), magic.begin() + 3)),
            "not a GGUF file: it does not start with the GGUF magic");
  EXPECT_EQ(error_of(v1), "unsupported GGUF version: 1 (versions 2 and 3 are read)");

  struct Case {
    const char* what;
    GgufWriter writer;
    const char* error;
  };
  // Builds a GgufWriter from a filling lambda, so each case fits in one expression.
  auto with = [](auto fill) {
    GgufWriter w;
    fill(w);
    return w;
  };
  ByteSink long_string;
  // A string value whose length field claims 1000 bytes but which holds only 3.
  long_string.u64(1000);
  long_string.raw("abc", 3);
  // A STRING array that claims two elements but holds one.
  ByteSink bad_array;
  bad_array.u32(t::kStr);
  bad_array.u64(2);
  bad_array.str("x");
  // Metadata faults end with the entry index, the key and the entry's offset, 24, right after the
  // header. Tensor faults end with the tensor index and type. The byte needs are worked from the
  // shapes: F32 {8, 2} is 64 bytes, NVFP4 {128, 2} is four 64-value blocks of 36 (144), and MXFP4
  // {64, 3} is six blocks of 17 (102). In the last case, tensor 1's info starts at 24 + 35, since
  // tensor 0's info is an 8-byte length, "f32", a 4-byte rank, one 8-byte dimension, a 4-byte type
  // and an 8-byte offset.
  Case cases[] = {
      {"negative integer", with([](GgufWriter& w) { w.i32("split.count", -2); }),
       "GGUF integer value is negative: -2 (metadata entry 0 of 1, key split.count, at offset 24)"},
      // The key "k" ends at offset 24 + 8 + 1 + 4, where its value's length starts.
      {"string past the end", with([&](GgufWriter& w) { w.raw("k", t::kStr, long_string.bytes); }),
       "invalid GGUF string: the string at offset 37 claims 1000 bytes but only 19 remain in the "
       "file (it is truncated or damaged) (metadata entry 0 of 1, key k, at offset 24)"},
      {"unknown value type", with([](GgufWriter& w) { w.raw("k", 13, {}); }),
       "unsupported GGUF metadata type: type 13, where the types read are 0 to 12 (metadata entry 0 of 1, key k, "
       "at offset 24)"},
      {"nesting five levels", with([](GgufWriter& w) { w.raw("k", t::kArr, nested_array(5)); }),
       "GGUF metadata nests too deeply (metadata entry 0 of 1, key k, at offset 24)"},
      {"skipped array runs out", with([](GgufWriter& w) { w.raw("k", t::kArr, {4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}); }),
       "truncated GGUF value (metadata entry 0 of 1, key k, at offset 24)"},
      {"string array element runs out", with([&](GgufWriter& w) { w.raw("k", t::kArr, bad_array.bytes); }),
       "truncated GGUF (metadata entry 0 of 1, key k, at offset 24)"},
      {"integer list of floats", with([](GgufWriter& w) { w.f32s("x.target_layers", {1.0f}); }),
       "GGUF architecture array is not integer (metadata entry 0 of 1, key x.target_layers, at offset 24)"},
      {"float list of integers", with([](GgufWriter& w) { w.u32s("x.swiglu_clamp_exp", {1}); }),
       "GGUF architecture array is not float (metadata entry 0 of 1, key x.swiglu_clamp_exp, at offset 24)"},
      {"32-bit list out of range", with([](GgufWriter& w) { w.u64s("x.target_layers", {1ull << 32}); }),
       "GGUF architecture array value is out of range (metadata entry 0 of 1, key x.target_layers, at offset 24)"},
      {"32-bit list negative", with([](GgufWriter& w) { w.i32s("x.target_layers", {-1}); }),
       "GGUF architecture array value is out of range (metadata entry 0 of 1, key x.target_layers, at offset 24)"},
      {"64-bit list negative", with([](GgufWriter& w) { w.i64s("x.ple.head_offsets", {-1}); }),
       "GGUF architecture array value is negative (metadata entry 0 of 1, key x.ple.head_offsets, at offset 24)"},
      {"sliding pattern of integers", with([](GgufWriter& w) { w.raw("x.attention.sliding_window_pattern", t::kArr, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }),
       "GGUF sliding-window pattern must be boolean (metadata entry 0 of 1, key x.attention.sliding_window_pattern, at offset 24)"},
      {"image mean of two", with([](GgufWriter& w) { w.f32s("clip.vision.image_mean", {0.1f, 0.2f}); }),
       "clip.vision.image_mean must hold three channels (metadata entry 0 of 1, key clip.vision.image_mean, at offset 24)"},
      {"deepstack of floats", with([](GgufWriter& w) { w.f32s("clip.vision.is_deepstack_layers", {1.0f}); }),
       "clip.vision.is_deepstack_layers is not a flag array (metadata entry 0 of 1, key clip.vision.is_deepstack_layers, at offset 24)"},
      {"rank five", with([](GgufWriter& w) { w.tensor("t", {1, 1, 1, 1, 1}, kTypeF32, {0, 0, 0, 0}); }),
       "GGUF rank exceeds v2 ABI: 5 dimensions, at most 4 (tensor 0 of 1, t, its info at offset 24)"},
      {"Q4_K row of 300", with([](GgufWriter& w) { w.tensor("w", {300, 1}, kTypeQ4_K, std::vector<uint8_t>(288)); }),
       "GGUF tensor w has a row width of 300 that is not a multiple of its 256-element block (tensor index 0, type Q4_K)"},
      {"shape overflows", with([](GgufWriter& w) { w.tensor("w", {1ull << 62, 8}, kTypeF32, {}); }),
       "GGUF tensor w shape overflows (tensor index 0, type F32)"},
      {"F32 short", with([](GgufWriter& w) { w.tensor("w", {8, 2}, kTypeF32, std::vector<uint8_t>(60)); }),
       "GGUF tensor w is truncated: its shape needs 64 bytes but only 60 are present (the file is incomplete or its header is wrong) (tensor index 0, type F32)"},
      {"NVFP4 short", with([](GgufWriter& w) { w.tensor("w", {128, 2}, kTypeNvfp4, std::vector<uint8_t>(143)); }),
       "GGUF tensor w is truncated: its shape needs 144 bytes but only 143 are present (the file is incomplete or its header is wrong) (tensor index 0, type NVFP4)"},
      {"NVFP4 row of 96", with([](GgufWriter& w) { w.tensor("w", {96}, kTypeNvfp4, std::vector<uint8_t>(72)); }),
       "GGUF tensor w has a row width of 96 that is not a multiple of its 64-element block (tensor index 0, type NVFP4)"},
      {"MXFP4 short", with([](GgufWriter& w) { w.tensor("w", {64, 3}, kTypeMxfp4, std::vector<uint8_t>(101)); }),
       "GGUF tensor w is truncated: its shape needs 102 bytes but only 101 are present (the file is incomplete or its header is wrong) (tensor index 0, type MXFP4)"},
      {"offset past the end", with([](GgufWriter& w) { w.tensor("w", {1}, kTypeF32, {}, 4096); }),
       "GGUF tensor offset out of bounds: tensor 0 (w) starts at data offset 4096 but the data section holds 0 bytes"},
      {"unknown tensor type", with([](GgufWriter& w) { w.tensor("f32", {1}, kTypeF32, {0, 0, 0, 0}).tensor("odd", {4}, 77, std::vector<uint8_t>(4)); }),
       "unsupported GGUF tensor type: id 77 is no GGML type this library reads (tensor 1 of 2, odd, its info at offset 59)"},
  };
  // Exact text comparison, so any rewording of a reader message fails here.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.writer), c.error) << c.what;

  // Four levels of nesting are skipped.
  GgufWriter four;
  // The next key is still read after the nested array, so the skip must consume exactly the four
  // nested levels.
  four.raw("k", t::kArr, nested_array(4)).u32("x.block_count", 5);
  EXPECT_EQ(read_bytes(four.bytes())->model->config.block_count, 5u);

  // Alignment past the file: the data start is outside it.
  GgufWriter far;
  // Rounding the data start up to 1 << 20 puts it past the end of the 64-byte image.
  far.u32("general.alignment", 1u << 20);
  EXPECT_EQ(error_of(far), "GGUF tensor data is outside the file: the data would start at offset 1048576 "
                           "(alignment 1048576) of a 64-byte file");
}

TEST(GgufReader, FourBitTypesOfTheRightSizeAreAccepted) {
  GgufWriter w;
  // These shapes and byte counts match the NVFP4 and MXFP4 short cases above, each with one byte
  // more, so the size check is exact.
  w.tensor("nv", {128, 2}, kTypeNvfp4, std::vector<uint8_t>(144))
      .tensor("mx", {64, 3}, kTypeMxfp4, std::vector<uint8_t>(102));
  auto m = read_bytes(w.bytes());
  EXPECT_EQ(m->model->tensors.size(), 2u);
}

TEST(GgufReader, KeyMatchingRules) {
  GgufWriter w;
  w.u64("general.alignment", 64)  // not UINT32: skipped, alignment stays 32
      .u64("clip.vision.block_count", 7)  // falls through to the .block_count ending
      .u32("clip.vision.patch_size", 14)
      .u64("a.embedding_length", (1ull << 32) + 5)  // keeps its low 32 bits
      .strs("tokenizer.ggml.tokens", {"x"})
      .u32("tokenizer.ggml.vocab_size", 9)  // the later key wins
      .u32s("b.rope.dimension_sections", {1, 2})
      .str("b.rope.scaling.type", "yarn")
      .f64("b.rope.freq_base", 0.5)
      .u32("tokenizer.ggml.eos_token_id", 0xFFFFFFFFu)
      .f32s("clip.vision.image_std", {0.1f, 0.2f, 0.3f})
      .bools("clip.vision.is_deepstack_layers", {false, true, false, true})
      .u32s("c.attention.head_count", {2, 8, 4})
      .i32("tokenizer.ggml.mask_token_id", 5);
  auto m = read_bytes(w.bytes());
  const TembrisolV2Model& model = *m->model;
  // The UINT64 alignment entry is skipped, so the default of 32 remains.
  EXPECT_EQ(model.alignment, 32u);
  EXPECT_EQ(model.config.block_count, 7u);
  EXPECT_EQ(model.vision.block_count, 0u);
  EXPECT_EQ(model.vision.patch_size, 14u);
  EXPECT_EQ(model.config.embedding_length, 5u);
  EXPECT_EQ(model.config.vocab_size, 9u);
  EXPECT_EQ(model.config.rope_dimension_sections, (std::array<uint32_t, 4>{1, 2, 0, 0}));
  EXPECT_EQ(model.config.rope_scaling_yarn, 1);
  EXPECT_EQ(model.config.rope_freq_base, 0.5f);
  // The UINT32 0xFFFFFFFF is read back as -1 for the token id.
  EXPECT_EQ(model.config.eos_token_id, -1);
  EXPECT_EQ(model.vision.image_std[2], 0.3f);
  EXPECT_EQ(model.vision.deepstack_layers, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(model.config.head_count, 8u);  // the largest per-layer value
  EXPECT_EQ(model.config.mask_token_id, 5);
  // Keys that were never written keep their defaults: 1.0 for the expert weight scale and 32.0 for
  // YaRN's fast beta.
  EXPECT_EQ(model.config.expert_weights_scale, 1.0f);
  EXPECT_EQ(model.config.rope_yarn_beta_fast, 32.0f);

  GgufWriter zero;
  // With alignment 0 the tensor still lands on a 32-byte boundary.
  zero.alignment(0).tensor("a", {4}, kTypeF32, pattern_bytes(16, 1));
  auto z = read_bytes(zero.bytes());
  EXPECT_EQ(z->model->tensors[0].offset % 32, 0u);
}

// A key the reader knows by its ending but stored with a type no entry takes
// is skipped (its field keeps its default) and noted with what the file
// holds, so that a runtime reading the field can name it; the file still
// opens. The later of two writings of a key counts.
TEST(GgufReader, KeysOfAnotherTypeAreNotedWithWhatTheyHold) {
  // A FLOAT32 array of two values, stored below under a key where an unsigned integer is read.
  ByteSink doubled;
  doubled.u32(t::kF32);
  doubled.u64(2);
  doubled.f32(1.5f);
  doubled.f32(2.5f);
  GgufWriter w;
  w.str("general.architecture", "qwen35")
      .f32("qwen35.block_count", 6.0f)
      .i32("qwen35.attention.head_count", -4)
      .u32("qwen35.rope.freq_base", 1000000)
      .f64("qwen35.context_length", 4096.5)
      .str("qwen35.expert_count", "eight")
      .boolean("qwen35.attention.key_length", true)
      .raw("qwen35.embedding_length", t::kArr, doubled.bytes)
      .i64("qwen35.feed_forward_length", -1)
      .str("qwen35.attention.sliding_window", std::string(50, 'x'))
      // Written again as the reader takes it: no longer noted.
      .i32("qwen35.full_attention_interval", 2)
      .u32("qwen35.full_attention_interval", 2)
      // Names the reader does not know, and exact names, are not noted.
      .f32("qwen35.unknown_key", 1.0f)
      .u64("general.alignment", 64);
  auto m = read_bytes(w.bytes());
  const ArchConfig& c = m->model->config;
  // Each mistyped key leaves its field at the default of zero, while the UINT32 rewrite of
  // full_attention_interval is taken.
  EXPECT_EQ(c.block_count, 0u);
  EXPECT_EQ(c.head_count, 0u);
  EXPECT_EQ(c.rope_freq_base, 0.0f);
  EXPECT_EQ(c.full_attention_interval, 2u);
  const std::string uint = ", where an unsigned integer (UINT32 or UINT64) is read";
  // Notes keep file order. A STRING longer than 40 characters is shown as its first 40 followed by
  // "...".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"qwen35.block_count", "is stored as FLOAT32 (6)" + uint},
      {"qwen35.attention.head_count",
       "is stored as INT32 (-4), where an unsigned integer (UINT32 or UINT64) or an ARRAY is read"},
      {"qwen35.rope.freq_base", "is stored as UINT32 (1000000), where a float (FLOAT32 or FLOAT64) is read"},
      {"qwen35.context_length", "is stored as FLOAT64 (4096.5)" + uint},
      {"qwen35.expert_count", "is stored as STRING (\"eight\")" + uint},
      {"qwen35.attention.key_length", "is stored as BOOL (true)" + uint},
      {"qwen35.embedding_length", "is stored as ARRAY (2 elements of FLOAT32)" + uint},
      {"qwen35.feed_forward_length", "is stored as INT64 (-1)" + uint},
      {"qwen35.attention.sliding_window", "is stored as STRING (\"" + std::string(40, 'x') + "...\")" + uint},
  };
  EXPECT_EQ(c.mistyped_keys, expected);
}

TEST(GgufReader, NonStringTokensAreDroppedButCountedAndLookupsStayBounded) {
  // Token lists are appended across keys; a list of another element type
  // contributes no texts, while vocab_size takes the later list's count.
  GgufWriter w;
  w.u32s("tokenizer.ggml.tokens", {1, 2, 3}).strs("tokenizer.ggml.tokens", {"a", "b"});
  auto m = read_bytes(w.bytes());
  const TembrisolV2Model& model = *m->model;
  // Only the STRING list contributes texts; the UINT32 list before it adds none.
  EXPECT_EQ(model.vocabulary.tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(model.config.vocab_size, 2u);

  GgufWriter mixed;
  mixed.u32s("tokenizer.ggml.tokens", {1, 2, 3, 4, 5});
  auto m2 = read_bytes(mixed.bytes());
  EXPECT_TRUE(m2->model->vocabulary.tokens.empty());
  EXPECT_EQ(m2->model->config.vocab_size, 5u);
  // Every id below the declared size reads as text without leaving the list.
  for (uint32_t id = 0; id < m2->model->config.vocab_size; ++id) {
    EXPECT_EQ(vocabulary_token_text(m2->model->vocabulary, id), "");
  }
}

TEST(GgufReader, TensorSizesRunToTheNextOffsetWhateverTheTableOrder) {
  GgufWriter w;
  // The table order is c at 256, a and a_twin at 0, and b at 128. Each size runs to the next
  // distinct larger offset, so a, a_twin and b get 128 each, and c, the highest, runs to the end
  // of the file.
  w.tensor("c", {4}, kTypeF32, pattern_bytes(16, 1), 256)
      .tensor("a", {4}, kTypeF32, pattern_bytes(16, 2), 0)
      .tensor("a_twin", {4}, kTypeF32, {}, 0)
      .tensor("b", {4}, kTypeF32, pattern_bytes(16, 3), 128);
  std::vector<uint8_t> bytes = w.bytes();
  auto m = read_bytes(bytes);
  const auto& ts = m->model->tensors;
  EXPECT_EQ(ts[1].size, 128u);  // whatever its shape needs
  EXPECT_EQ(ts[2].size, 128u);  // a tensor at the same offset ends at the same place
  EXPECT_EQ(ts[3].size, 128u);
  EXPECT_EQ(ts[0].size, bytes.size() - ts[0].offset);
}

TEST(GgufReader, CompletionRules) {
  struct Case {
    const char* what;
    GgufWriter writer;
    const char* error;  // null: expect success
  };
  auto with = [](auto fill) {
    GgufWriter w;
    fill(w);
    return w;
  };

  // Laguna: every fourth layer is full attention.
  auto laguna = read_bytes(with([](GgufWriter& w) {
                             w.str("general.architecture", "laguna")
                                 .u32("laguna.attention.sliding_window", 4096)
                                 .u32("laguna.block_count", 8);
                           }).bytes());
  // In these lists 0 marks a full-attention layer. With 8 layers, layers 0 and 4 are full.
  EXPECT_EQ(laguna->model->config.sliding_window_layers,
            (std::vector<uint8_t>{0, 1, 1, 1, 0, 1, 1, 1}));

  // Bailing: the period comes from the per-layer KV heads.
  auto bailing = read_bytes(with([](GgufWriter& w) {
                              w.str("general.architecture", "bailingmoe3")
                                  .u32("bailingmoe3.block_count", 8)
                                  .u32s("bailingmoe3.attention.head_count_kv", {0, 0, 0, 4, 0, 0, 0, 4})
                                  .u32("bailingmoe3.attention.key_length", 64)
                                  .u32("bailingmoe3.attention.key_length_mla", 192);
                            }).bytes());
  // head_count_kv is nonzero at layers 3 and 7, which gives interval 4. key_length takes the MLA
  // value 192 over 64.
  EXPECT_EQ(bailing->model->config.full_attention_interval, 4u);
  EXPECT_EQ(bailing->model->config.key_length, 192u);
  EXPECT_EQ(bailing->model->config.sliding_window_layers,
            (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0}));

  // A period that does not divide the layers: the tail is full attention.
  auto period = read_bytes(with([](GgufWriter& w) {
                             w.u32("x.block_count", 7).u32("x.attention.sliding_window_pattern", 3);
                           }).bytes());
  // Layers whose index plus one is a multiple of 3 (2 and 5) are 0, and layer 6 is 1.
  EXPECT_EQ(period->model->config.sliding_window_layers,
            (std::vector<uint8_t>{1, 1, 0, 1, 1, 0, 1}));

  // Qwen3.5: the interval gives the same per-layer list as a checkpoint
  // folder's config.json; an explicit pattern or a zero interval stays as is.
  for (const char* arch : {"qwen35", "qwen35moe"}) {
    auto qwen35 = read_bytes(with([&](GgufWriter& w) {
                               w.str("general.architecture", arch)
                                   .u32(std::string(arch) + ".block_count", 6)
                                   .u32(std::string(arch) + ".full_attention_interval", 4);
                             }).bytes());
    // Interval 4 over 6 layers: only layer 3, where index plus one is 4, is full attention.
    EXPECT_EQ(qwen35->model->config.sliding_window_layers,
              (std::vector<uint8_t>{1, 1, 1, 0, 1, 1})) << arch;
  }
  auto qwen35_zero = read_bytes(with([](GgufWriter& w) {
                                  w.str("general.architecture", "qwen35").u32("qwen35.block_count", 4);
                                }).bytes());
  EXPECT_TRUE(qwen35_zero->model->config.sliding_window_layers.empty());
  auto qwen35_listed = read_bytes(with([](GgufWriter& w) {
                                    w.str("general.architecture", "qwen35")
                                        .u32("qwen35.block_count", 2)
                                        .u32("qwen35.full_attention_interval", 2)
                                        .bools("qwen35.attention.sliding_window_pattern", {false, true});
                                  }).bytes());
  // The explicit {false, true} pattern is kept as {0, 1}, where interval 2 alone would have given
  // {1, 0}.
  EXPECT_EQ(qwen35_listed->model->config.sliding_window_layers, (std::vector<uint8_t>{0, 1}));

  // The keys use the prefix "d." rather than the architecture name, so they are matched by their
  // endings.
  auto ds = read_bytes(with([](GgufWriter& w) {
                         w.str("general.architecture", "deepseek4")
                             .u32("d.attention.key_length", 512)
                             .u32("d.expert_shared_count", 2)
                             .u32("d.expert_feed_forward_length", 100)
                             .u32("d.feed_forward_length", 300);
                       }).bytes());
  // key_length becomes kv_lora_rank. The shared width is 2 shared experts x 100 = 200, and
  // feed_forward_width takes the expert length 100, not the 300.
  EXPECT_EQ(ds->model->config.kv_lora_rank, 512u);
  EXPECT_EQ(ds->model->config.expert_shared_feed_forward_length, 200u);
  EXPECT_EQ(ds->model->config.feed_forward_width, 100u);

  // Writes the two hyper_connection keys first, so the later cases get past that check and reach
  // the PLE checks.
  auto qwen4 = [&](auto fill) {
    return with([&](GgufWriter& w) {
      w.str("general.architecture", "qwen4exp")
          .u32("q.hyper_connection.count", 4)
          .u32("q.hyper_connection.low_rank", 8);
      fill(w);
    });
  };
  Case cases[] = {
      {"laguna heads disagree",
       with([](GgufWriter& w) {
         w.str("general.architecture", "laguna").u32("l.attention.sliding_window", 8)
             .u32("l.block_count", 4).u32s("l.attention.head_count", {8, 4, 8, 4});
       }),
       "Laguna sliding-window layout disagrees with the per-layer head count"},
      {"bailing wrong cadence",
       with([](GgufWriter& w) {
         // The first nonzero entry, at layer 2, sets period 3. The next full layer is then
         // expected at 5, where the array holds 0.
         w.str("general.architecture", "bailingmoe3").u32("b.block_count", 8)
             .u32s("b.attention.head_count_kv", {0, 0, 4, 0, 0, 0, 4, 0});
       }),
       "bailingmoe3 attention.head_count_kv disagrees with a period-3 cadence at layer 5"},
      {"bailing no full layer",
       with([](GgufWriter& w) {
         w.str("general.architecture", "bailingmoe3").u32s("b.attention.head_count_kv", {0, 0});
       }),
       "bailingmoe3 GGUF declares no full-attention layer in attention.head_count_kv"},
      {"deepseek short ratios",
       with([](GgufWriter& w) {
         // The dflash architecture is checked by the deepseek4 compress-ratio rule: two ratios for
         // three layers.
         w.str("general.architecture", "dflash").u32("d.block_count", 3)
             .u32s("d.attention.compress_ratios", {1, 2});
       }),
       "deepseek4 compress-ratio array is shorter than the model layer count"},
      {"qwen4exp without hyper keys",
       with([](GgufWriter& w) { w.str("general.architecture", "qwen4exp"); }),
       "qwen4exp GGUF is missing the hyper_connection count/low_rank keys"},
      {"qwen4exp ple geometry", qwen4([](GgufWriter& w) { w.u32s("q.ple.layers", {1}); }),
       "qwen4exp PLE geometry keys are missing"},
      {"qwen4exp multipliers",
       qwen4([](GgufWriter& w) {
         w.u32s("q.ple.layers", {1}).u32("q.ple.ngram_size", 3).u32("q.ple.heads_per_ngram", 2)
             .u64s("q.ple.layer_multipliers", {1, 2});
       }),
       "qwen4exp ple.layer_multipliers is shorter than ngram_size"},
      {"qwen4exp head arrays",
       qwen4([](GgufWriter& w) {
         w.u32s("q.ple.layers", {1}).u32("q.ple.ngram_size", 3).u32("q.ple.heads_per_ngram", 2)
             .u64s("q.ple.layer_multipliers", {1, 2, 3}).u64s("q.ple.head_offsets", {0, 1, 2, 3})
             .u64s("q.ple.head_vocab_sizes", {1, 2, 3});
       }),
       "qwen4exp ple head offset/vocab arrays are shorter than the head count"},
      {"qwen4exp zero vocab",
       qwen4([](GgufWriter& w) {
         w.u32s("q.ple.layers", {1}).u32("q.ple.ngram_size", 2).u32("q.ple.heads_per_ngram", 1)
             .u64s("q.ple.layer_multipliers", {1, 2}).u64s("q.ple.head_offsets", {0})
             .u64s("q.ple.head_vocab_sizes", {0});
       }),
       "qwen4exp ple.head_vocab_sizes has a zero entry (the n-gram hash takes it modulo)"},
      {"qwen4exp eos",
       qwen4([](GgufWriter& w) {
         w.u32s("q.ple.layers", {1}).u32("q.ple.ngram_size", 2).u32("q.ple.heads_per_ngram", 1)
             .u64s("q.ple.layer_multipliers", {1, 2}).u64s("q.ple.head_offsets", {0})
             .u64s("q.ple.head_vocab_sizes", {5});
       }),
       "qwen4exp ple.eos_token_id is missing"},
      {"qwen4exp ratios",
       qwen4([](GgufWriter& w) {
         w.u32("q.block_count", 2).u32s("q.attention.compress_ratios", {1});
       }),
       "qwen4exp compress-ratio array is shorter than the model layer count"},
      {"short sliding pattern",
       with([](GgufWriter& w) {
         w.u32("x.block_count", 3).bools("x.attention.sliding_window_pattern", {true, false});
       }),
       "GGUF sliding-window pattern is shorter than the model layer count"},
      {"short kv heads",
       with([](GgufWriter& w) {
         w.u32("x.block_count", 3).u32s("x.attention.head_count_kv", {1, 1});
       }),
       "GGUF per-layer KV-head array is shorter than the model layer count"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.writer), c.error) << c.what;
}

TEST(GgufReader, MtpDraftLayerIsFoundAndKeptOutOfTheLayerCount) {
  GgufWriter w;
  // Layer 40 holds nextn tensors, so it becomes the MTP draft layer and block_count drops from 41
  // to 40.
  w.u32("x.block_count", 41)
      .tensor("blk.40.nextn.eh_proj.weight", {4}, kTypeF32, pattern_bytes(16, 1))
      .tensor("blk.40.nextn.shared_head_norm.weight", {4}, kTypeF32, pattern_bytes(16, 2));
  auto m = read_bytes(w.bytes());
  EXPECT_EQ(m->model->mtp_layer, 40);
  EXPECT_EQ(m->model->config.block_count, 40u);

  struct Case {
    const char* first;
    const char* second;
    const char* error;
  } cases[] = {
      {"blk.3.nextn.a", "blk.4.nextn.b", "multiple Qwen MTP draft layers are unsupported"},
      {"blk.x.nextn.a", "a", "invalid Qwen MTP tensor layer index"},
      {"blk.nextn.a", "a", "invalid Qwen MTP tensor layer index"},
      {"blk.99999999999999999999.nextn.a", "a", "invalid Qwen MTP tensor layer index"},
  };
  // Refusals cover nextn tensors in two different layers, a layer index that is not a number, a
  // missing index, and an index of 20 digits, beyond 64 bits.
  for (const Case& c : cases) {
    GgufWriter bad;
    bad.tensor(c.first, {1}, kTypeF32, {0, 0, 0, 0}).tensor(c.second, {1}, kTypeF32, {0, 0, 0, 0});
    EXPECT_EQ(error_of(bad), c.error) << c.first;
  }
}

// Every prefix of a valid file is refused with a text; nothing reads past the
// end (the sanitizer build checks the exact-size buffer).
TEST(GgufReader, EveryTruncationIsRefused) {
  const std::vector<uint8_t> good = small_model().bytes();
  ASSERT_NO_THROW(read_bytes(good));
  // The last tensor's size runs to the end of the file, so cutting into its
  // data still reads; cuts before the last tensor's needed bytes must fail.
  auto full = read_bytes(good);
  // The last tensor is the F16 norm, whose shape needs 128 bytes. Every cut from 0 up to one byte
  // short of that end must throw with a non-empty text.
  const uint64_t needed_end = full->model->tensors.back().offset + 128;
  for (size_t n = 0; n < needed_end; ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    std::string error = error_of(cut);
    EXPECT_NE(error, "<no error>") << "length " << n;
    EXPECT_FALSE(error.empty());
  }
}

TEST(GgufReader, CorruptedBytesNeverCrash) {
  const std::vector<uint8_t> good = small_model().bytes();
  std::mt19937 rng(12345);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = good;
    // One to four random bytes are overwritten, all within the first 700 bytes. Each read must
    // succeed or throw runtime_error, and at least one of the 3000 must be refused.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Mostly in the header and metadata, where the structure lives.
      const size_t at = rng() % std::min<size_t>(bad.size(), 700);
      bad[at] = static_cast<uint8_t>(rng());
    }
    try {
      read_bytes(bad);
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(GgufReader, HugeCountsFailFastWithoutHugeAllocations) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Just the magic, version 3, a tensor count and a key count; the cases append their own bodies.
  auto header = [](uint64_t tensors, uint64_t keys) {
    ByteSink s;
    s.raw("GGUF", 4);
    s.u32(3);
    s.u64(tensors);
    s.u64(keys);
    return s;
  };
  ByteSink many_tensors = header(UINT64_MAX / 2, 0);
  ByteSink many_keys = header(0, UINT64_MAX);
  ByteSink huge_tokens = header(0, 1);
  huge_tokens.str("tokenizer.ggml.tokens");
  huge_tokens.u32(t::kArr);
  huge_tokens.u32(t::kStr);
  huge_tokens.u64(UINT64_MAX);
  ByteSink huge_list = header(0, 1);
  huge_list.str("x.target_layers");
  huge_list.u32(t::kArr);
  huge_list.u32(t::kU32);
  huge_list.u64(UINT64_MAX / 4);
  ByteSink huge_skip = header(0, 1);
  huge_skip.str("unknown");
  huge_skip.u32(t::kArr);
  huge_skip.u32(t::kArr);
  huge_skip.u64(UINT64_MAX);
  Case cases[] = {{"tensors", many_tensors.bytes},
                  {"keys", many_keys.bytes},
                  {"tokens", huge_tokens.bytes},
                  {"list", huge_list.bytes},
                  {"skip", huge_skip.bytes}};
  for (Case& c : cases) {
    // 64 zero bytes give each image a short body past what was written. Only a mention of GGUF is
    // required in the text.
    c.bytes.resize(c.bytes.size() + 64, 0);
    std::string e = error_of(c.bytes);
    EXPECT_NE(e.find("GGUF"), std::string::npos) << c.what << ": " << e;
  }
}

// A layer count past the file size is refused before any per-layer table is
// expanded to it (each expansion would otherwise ask for gigabytes).
TEST(GgufReader, LayerCountBeyondTheFileIsRefusedBeforeExpansion) {
  struct Case {
    const char* arch;
    const char* key;
  };
  // Each architecture is paired with a key that builds a per-layer table. Block count 0xFFFFFFFF
  // must be refused by name before that table is built.
  const Case cases[] = {{"qwen3", "qwen3.attention.sliding_window_pattern"},
                        {"laguna", "laguna.attention.sliding_window"},
                        {"bailingmoe3", "bailingmoe3.full_attention_interval"}};
  for (const Case& c : cases) {
    GgufWriter w;
    w.str("general.architecture", c.arch)
        .u32(std::string(c.arch) + ".block_count", 0xFFFFFFFFu)
        .u32(c.key, 2);
    EXPECT_NE(error_of(w).find("GGUF block count 4294967295 exceeds the file size"),
              std::string::npos)
        << c.arch << ": " << error_of(w);
  }
}
