// Per-layer embedding rows of qwen4exp: the row size and its refusals, the
// earlier tokens a hash reads (with the end-of-sequence stand-in), the
// bigram and trigram rows of a token, the range check, and staging from the
// tiny qwen4exp fixture, where a prompt block's rows equal the rows of its
// tokens staged one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model.h"
#include "runtime/ple_staging.h"
#include "runtime/runtime_test_util.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PleStaging, RowBytesAndTheirRefusals) {
  EXPECT_EQ(tv::ple_row_bytes(0, 100), 400u);   // f32
  EXPECT_EQ(tv::ple_row_bytes(8, 64), 68u);     // Q8_0: two blocks of 34
  EXPECT_EQ(tv::ple_row_bytes(20, 64), 36u);    // IQ4_NL: two blocks of 18
  EXPECT_EQ(tv::ple_row_bytes(12, 512), 288u);  // Q4_K: two super-blocks of 144
  EXPECT_EQ(error_of([] { tv::ple_row_bytes(12, 100); }),
            "native qwen4exp PLE rows must be a multiple of 256 wide for type 12 (Q4_K)");
  EXPECT_EQ(error_of([] { tv::ple_row_bytes(99, 64); }), "native qwen4exp PLE table type is not implemented yet: 99 (unknown)");
}

TEST(PleStaging, EarlierTokens) {
  const uint32_t eos = 7;
  const std::vector<uint32_t> block = {40, 41, 42};
  const struct {
    const char* what;
    std::vector<uint32_t> history;
    size_t index;
    uint32_t p1, p2;
  } cases[] = {
      {"first token of a new sequence", {}, 0, eos, eos},
      {"one-token history", {30}, 0, 30, eos},
      {"history ending in end-of-sequence", {10, 11, eos}, 0, eos, eos},
      {"two history tokens", {10, 11}, 0, 11, 10},
      {"second block token", {10, 11}, 1, 40, 11},
      {"third block token", {10, 11}, 2, 41, 40},
      {"second block token, no history", {}, 1, 40, eos},
      {"an end-of-sequence token two back still counts", {eos, 12}, 0, 12, eos},
  };
  for (const auto& c : cases) {
    uint32_t p1 = 0, p2 = 0;
    tv::ple_previous_tokens(eos, block.data(), c.index, c.history.data(), c.history.size(), &p1, &p2);
    EXPECT_EQ(p1, c.p1) << c.what;
    EXPECT_EQ(p2, c.p2) << c.what;
  }
}

TEST(PleStaging, BigramAndTrigramRows) {
  tv::PleHashing h;
  h.width = 4;
  h.heads_per_ngram = 2;
  h.ngram_size = 4;  // three groups of two: every group past the first takes the trigram
  h.multipliers[0] = 3;
  h.multipliers[1] = 5;
  h.multipliers[2] = 11;
  h.vocab_sizes = {7, 9, 13, 17, 19, 23};
  h.offsets = {0, 7, 16, 29, 46, 65};
  ASSERT_EQ(h.rows_per_token(), 6);
  const uint64_t bigram = (20u * 3) ^ (30u * 5);       // 60 ^ 150 = 170
  const uint64_t trigram = bigram ^ (40u * 11);         // 170 ^ 440 = 274
  std::vector<uint64_t> rows(6);
  tv::ple_token_rows(h, 20, 30, 40, 88, rows.data());
  const std::vector<uint64_t> expected = {bigram % 7,       7 + bigram % 9,   16 + trigram % 13,
                                          29 + trigram % 17, 46 + trigram % 19, 65 + trigram % 23};
  EXPECT_EQ(rows, expected);
  // Wrapping 64-bit products.
  h.multipliers[0] = 0x9E3779B97F4A7C15ull;
  tv::ple_token_rows(h, 0xFFFFFFFFu, 30, 40, 88, rows.data());
  const uint64_t wrapped = (0xFFFFFFFFull * 0x9E3779B97F4A7C15ull) ^ 150u;
  EXPECT_EQ(rows[0], wrapped % 7);
  // A table one row short of the last head's range.
  h.multipliers[0] = 3;
  EXPECT_EQ(error_of([&] { tv::ple_token_rows(h, 20, 30, 40, 65 + trigram % 23, rows.data()); }),
            "native qwen4exp PLE row is out of range");
}

TEST(PleStaging, TinyFixtureBlockEqualsTokenByToken) {
  const std::string fixture = "fixtures/forward/qwen4exp-tiny.gguf";
  const std::string path = shared_dir() + "/" + fixture;
  if (shared_dir().empty() || !std::ifstream(path).good()) GTEST_SKIP() << shared_fixture_absent(fixture);
  BackendScope cpu(1);
  OwnedModel m(path);
  ASSERT_NE(m.model, nullptr);
  NativeRuntime rt;
  rt.model = m.model;
  for (size_t i = 0; i < m.model->tensors.size(); ++i) {
    if (m.model->tensors[i].name == "per_layer_token_embd.weight") rt.family.ple_token_embedding = static_cast<int64_t>(i);
  }
  ASSERT_GE(rt.family.ple_token_embedding, 0);
  const tv::PleHashing h = tv::ple_hashing(m.model->config);
  ASSERT_EQ(h.rows_per_token(), 4);  // two heads per n-gram, orders 2 and 3
  ASSERT_EQ(h.width, 64);
  const size_t per_token = static_cast<size_t>(h.rows_per_token()) * h.width;

  const std::vector<uint32_t> history = {5, 17};
  const std::vector<uint32_t> block = {3, h.eos, 88, 41};
  rt.sequence.slot_tokens = history;
  std::vector<float> batch(block.size() * per_token, -1.0f);
  tv::stage_ple_rows_batch(rt, block.data(), static_cast<uint32_t>(block.size()), batch.data());
  std::vector<uint32_t> seen = history;
  for (size_t i = 0; i < block.size(); ++i) {
    std::vector<float> one(per_token, -2.0f);
    tv::stage_ple_rows_token(rt, block[i], seen, one.data());
    EXPECT_EQ(0, std::memcmp(one.data(), batch.data() + i * per_token, per_token * sizeof(float))) << "token " << i;
    seen.push_back(block[i]);
  }
  // The first row of the first token is the bigram row of (3 after 17), read
  // straight from the f32 table.
  const tv::TensorRecord& table = m.model->tensors[static_cast<size_t>(rt.family.ple_token_embedding)];
  ASSERT_EQ(table.type, tv::GgmlType::F32);
  const uint64_t row = ((3ull * h.multipliers[0]) ^ (17ull * h.multipliers[1])) % h.vocab_sizes[0] + h.offsets[0];
  EXPECT_EQ(0, std::memcmp(batch.data(), tv::tensor_data(*m.model, table) + row * 4 * h.width, 4 * h.width));
  // No PLE table: the form's failure text.
  rt.family.ple_token_embedding = -1;
  EXPECT_EQ(error_of([&] { tv::stage_ple_rows_token(rt, 3, history, batch.data()); }),
            "native qwen4exp PLE staging failed");
  EXPECT_EQ(error_of([&] { tv::stage_ple_rows_batch(rt, block.data(), 2, batch.data()); }),
            "native qwen4exp PLE rows staging failed");
}

}  // namespace
}  // namespace tembrisol::test
