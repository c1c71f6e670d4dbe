// The single host operations of a DeepSeek4 layer through their exports:
// the independent fixture's cases, the rules behind them, and the argument
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "tembrisol.h"
#include "text/json.h"

namespace {

using tembrisol::v2::JsonKind;
using tembrisol::v2::JsonValue;
using tembrisol::v2::json_member;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns a std::string copy, so EXPECT_EQ against a literal compares the error text rather than
// two pointers.
std::string last_error() { return tembrisol_v2_last_error(); }

// JSON has no literal for NaN or the infinities, so the fixture spells them as the strings "nan",
// "inf" and "-inf". Any other value, including any other string, falls through to its number
// field, narrowed to float.
float json_float(const JsonValue& v) {
  if (v.kind == JsonKind::String) {
    if (v.string_value == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (v.string_value == "inf") return kInf;
    if (v.string_value == "-inf") return -kInf;
  }
  return static_cast<float>(v.number);
}

// Converts an array element by element, in order, through json_float, so special values may appear
// anywhere in a fixture array.
std::vector<float> floats(const JsonValue& v) {
  std::vector<float> out;
  for (const JsonValue& e : v.elements) out.push_back(json_float(e));
  return out;
}

// integer truncates the JSON number toward zero. number goes through json_float, so scalar
// parameters may also be given as "inf" or "nan".
int integer(const JsonValue& obj, const char* key) { return static_cast<int>(json_member(obj, key).number); }
float number(const JsonValue& obj, const char* key) { return json_float(json_member(obj, key)); }

// Parses the fixture once per process through a function-local static, and every fixture test
// shares the result. A missing shared directory or an unopenable file gives nullptr, which is
// cached too, so later calls do not retry. The parsed value is allocated with new and kept for the
// whole process.
const JsonValue* load_ops() {
  static const JsonValue* cases = [] () -> const JsonValue* {
    const std::string dir = tembrisol::test::shared_dir();
    if (dir.empty()) return nullptr;
    // Binary mode keeps the file's bytes unchanged on their way into the parser.
    std::ifstream in(dir + "/fixtures/deepseek4/deepseek4-ops.json", std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return new JsonValue(tembrisol::v2::parse_json(s.data(), s.size()));
  }();
  return cases;
}

// |actual - expected| <= rel x |expected| + abs, NaN only against NaN.
std::string compare(const std::vector<float>& actual, const std::vector<float>& expected, double rel, double abs) {
  // The size check comes first, so the element loop never indexes past the shorter vector; the
  // message reports only the actual size.
  if (actual.size() != expected.size()) return "size " + std::to_string(actual.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    const double a = actual[i], e = expected[i];
    // NaN passes only against NaN. For example, a = NaN with e = 1 fails, and so does a = 1 with e
    // = NaN.
    if (std::isnan(e) || std::isnan(a)) {
      if (std::isnan(e) != std::isnan(a)) return "element " + std::to_string(i) + ": " + std::to_string(a);
      continue;
    }
    // Infinities need exact equality, sign included. Without this branch the bound would not work:
    // with rel > 0 it becomes infinite, so any finite a would pass, and with rel = 0 it becomes
    // NaN.
    if (std::isinf(e) || std::isinf(a)) {
      if (a != e) return "element " + std::to_string(i) + ": " + std::to_string(a);
      continue;
    }
    // Mixed bound. With rel 1e-5, abs 1e-6 and e = 2, a passes when |a − 2| ≤ 2.1e-5. With rel 0
    // the bound is abs alone.
    if (std::fabs(a - e) > rel * std::fabs(e) + abs) {
      return "element " + std::to_string(i) + ": " + std::to_string(a) + " vs " + std::to_string(e);
    }
  }
  // An empty string means agreement. Callers compare against "", so a failure prints the first
  // offending element.
  return "";
}

// Agrees with the case's "expect", or with "formula_expect" where the
// independent functions and the documented formula part ways.
std::string compare_either(const std::vector<float>& actual, const JsonValue& c, double rel, double abs) {
  // formula_expect is tried only when expect fails and the case has that member; if both fail,
  // both messages are joined.
  std::string first = compare(actual, floats(json_member(c, "expect")), rel, abs);
  if (first.empty() || !tembrisol::v2::json_has_member(c, "formula_expect")) return first;
  std::string second = compare(actual, floats(json_member(c, "formula_expect")), rel, abs);
  return second.empty() ? "" : first + " / formula: " + second;
}

// Each test reads the shared, process-long parse through ops_, which it does not own. SetUp skips
// the test, rather than failing it, when the fixture file cannot be loaded.
class Deepseek4OpsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = load_ops();
    if (ops_ == nullptr) GTEST_SKIP() << tembrisol::test::shared_fixture_absent("fixtures/deepseek4/deepseek4-ops.json");
  }
  // The elements of a named top-level array, such as "rms_norm" or "router".
  const std::vector<JsonValue>& list(const char* name) const { return json_member(*ops_, name).elements; }
  const JsonValue* ops_ = nullptr;
};

TEST_F(Deepseek4OpsFixture, NormRopeAndHalfRounding) {
  for (size_t i = 0; const JsonValue& c : list("rms_norm")) {
    const int width = integer(c, "width"), rows = integer(c, "rows");
    std::vector<float> source = floats(json_member(c, "source")), weight = floats(json_member(c, "weight"));
    std::vector<float> out(source.size());
    // An empty weight array becomes nullptr, so the fixture can exercise the norm without a
    // weight. The output has the same size as the source.
    ASSERT_EQ(tembrisol_v2_deepseek4_rms_norm(source.data(), weight.empty() ? nullptr : weight.data(), width, rows,
                                              number(c, "epsilon"), out.data()), 0);
    EXPECT_EQ(compare(out, floats(json_member(c, "expect")), 1e-5, 1e-6), "") << "rms_norm case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("rope")) {
    std::vector<float> values = floats(json_member(c, "values"));
    // The largest input magnitude feeds the rope tolerance below.
    float largest = 0.0f;
    for (float v : values) largest = std::max(largest, std::fabs(v));
    const int position = integer(c, "position");
    ASSERT_EQ(tembrisol_v2_deepseek4_rope(values.data(), integer(c, "head_width"), integer(c, "rope_dims"),
                                          integer(c, "rows"), position, number(c, "base"), number(c, "freq_scale"),
                                          integer(c, "inverse"), number(c, "ext_factor"), number(c, "attn_factor"),
                                          number(c, "beta_fast"), number(c, "beta_slow"),
                                          integer(c, "trained_context")), 0);
    // The absolute slack grows with position and input size, because angle errors scale with
    // position. For example, position 1000 and largest 10 allow 2e-6 + 2e-3.
    EXPECT_EQ(compare(values, floats(json_member(c, "expect")), 2e-6, 2e-6 + 2e-7 * position * largest), "")
        << "rope case " << i++;
  }
  // NaN is matched by isnan alone. Other values need exact equality plus the same sign bit, since
  // EXPECT_EQ treats −0 and +0 as equal.
  for (const JsonValue& c : list("half_round_trip")) {
    const float x = number(c, "x"), expect = number(c, "expect");
    const float got = tembrisol_v2_deepseek4_half_round_trip(x);
    if (std::isnan(expect)) {
      EXPECT_TRUE(std::isnan(got)) << x;
    } else {
      EXPECT_EQ(got, expect) << "x = " << x;
      EXPECT_EQ(std::signbit(got), std::signbit(expect)) << "x = " << x;
    }
  }
}

TEST_F(Deepseek4OpsFixture, AttentionCompressionAndIndexer) {
  for (size_t i = 0; const JsonValue& c : list("attention")) {
    const int rows = integer(c, "rows"), dim = integer(c, "dim"), keys = integer(c, "keys");
    std::vector<float> q = floats(json_member(c, "query")), kv = floats(json_member(c, "kv"));
    std::vector<float> sinks = floats(json_member(c, "sinks"));
    std::vector<uint8_t> mask;
    // Mask entries arrive as JSON numbers and are narrowed to bytes.
    for (const JsonValue& m : json_member(c, "mask").elements) mask.push_back(static_cast<uint8_t>(m.number));
    std::vector<float> out(static_cast<size_t>(rows) * dim);
    // Empty sinks or mask arrays are passed as nullptr, which exercises the export's optional
    // inputs.
    ASSERT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), sinks.empty() ? nullptr : sinks.data(),
                                               mask.empty() ? nullptr : mask.data(), rows, dim, keys,
                                               number(c, "scale"), out.data()), 0);
    EXPECT_EQ(compare(out, floats(json_member(c, "expect")), 1e-4, 1e-5), "") << "attention case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("compress")) {
    std::vector<float> values = floats(json_member(c, "values")), scores = floats(json_member(c, "scores"));
    // The compressed result is a single row of width values.
    std::vector<float> out(static_cast<size_t>(integer(c, "width")));
    ASSERT_EQ(tembrisol_v2_deepseek4_compress(values.data(), scores.data(), integer(c, "rows"), integer(c, "width"),
                                              out.data()), 0);
    // This uses compare_either, since compress cases may carry a formula_expect alternative.
    EXPECT_EQ(compare_either(out, c, 1e-5, 1e-6), "") << "compress case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("gather_block")) {
    std::vector<float> kv = floats(json_member(c, "kv_state")), score = floats(json_member(c, "score_state"));
    const int width = integer(c, "width"), ratio = integer(c, "ratio");
    // Both buffers hold 2 × ratio rows, the count seen for an overlapping gather at block 0. They
    // are prefilled with 7.
    std::vector<float> kv_out(2 * static_cast<size_t>(ratio) * width, 7.0f), score_out(kv_out.size(), 7.0f);
    int rows = 0;
    ASSERT_EQ(tembrisol_v2_deepseek4_gather_block(kv.data(), score.data(), integer(c, "state_width"), width, ratio,
                                                  integer(c, "block"), integer(c, "overlap"), kv_out.data(),
                                                  score_out.data(), &rows), 0);
    // ASSERT, because the resize below trusts the reported row count.
    ASSERT_EQ(rows, integer(c, "expect_rows")) << "gather case " << i;
    // Trimmed to the rows the export reported, so only written rows are compared, and compared
    // exactly (rel and abs 0).
    kv_out.resize(static_cast<size_t>(rows) * width);
    score_out.resize(kv_out.size());
    EXPECT_EQ(compare(kv_out, floats(json_member(c, "expect_kv")), 0, 0), "") << "gather case " << i;
    EXPECT_EQ(compare(score_out, floats(json_member(c, "expect_scores")), 0, 0), "") << "gather case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("visible_keys")) {
    // One mask entry per raw key, followed by one per compressed block. For example, 8 raw keys
    // and 3 blocks give 11 entries.
    std::vector<uint8_t> mask(static_cast<size_t>(integer(c, "raw_keys") + integer(c, "blocks")));
    // The count starts at −1, so a count that is never written fails the comparison.
    int count = -1;
    ASSERT_EQ(tembrisol_v2_deepseek4_visible_keys(integer(c, "position"), integer(c, "raw_keys"), integer(c, "blocks"),
                                                  integer(c, "ratio"), integer(c, "window"), mask.data(), &count), 0);
    std::vector<uint8_t> expect;
    for (const JsonValue& m : json_member(c, "expect_mask").elements) expect.push_back(static_cast<uint8_t>(m.number));
    EXPECT_EQ(mask, expect) << "visible_keys case " << i;
    EXPECT_EQ(count, integer(c, "expect_count")) << "visible_keys case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("indexer_scores")) {
    std::vector<float> q = floats(json_member(c, "queries")), k = floats(json_member(c, "key_rows"));
    std::vector<float> w = floats(json_member(c, "weights")), expect = floats(json_member(c, "expect"));
    std::vector<float> out(expect.size());
    ASSERT_EQ(tembrisol_v2_deepseek4_indexer_scores(q.data(), k.data(), w.data(), integer(c, "heads"), integer(c, "dim"),
                                                    integer(c, "keys"), out.data()), 0);
    float largest = 0.0f;
    for (float e : expect) largest = std::max(largest, std::fabs(e));
    // Absolute tolerance only, scaled by the largest expected score. For example, a largest score
    // of 50 allows 1e-3 on every element, including the near-zero ones.
    EXPECT_EQ(compare(out, expect, 0, 2e-5 * largest), "") << "indexer case " << i++;
  }
}

TEST_F(Deepseek4OpsFixture, HyperConnectionsAndHead) {
  for (size_t i = 0; const JsonValue& c : list("hyper_connection")) {
    const int dim = integer(c, "dim"), copies = integer(c, "copies");
    std::vector<float> x = floats(json_member(c, "x")), fn = floats(json_member(c, "fn"));
    std::vector<float> scale = floats(json_member(c, "scale")), base = floats(json_member(c, "base"));
    std::vector<float> layer = floats(json_member(c, "layer_output"));
    // The mixes layout is copies pre values, then copies post values, then copies × copies comb
    // values. For example, 3 copies need 15 entries.
    std::vector<float> mixes(static_cast<size_t>(copies) * (copies + 2)), pre(copies), post(copies);
    // comb is copies × copies, collapsed is one dim-wide row, and expanded holds one dim-wide row
    // per copy.
    std::vector<float> comb(static_cast<size_t>(copies) * copies), collapsed(dim), expanded(static_cast<size_t>(copies) * dim);
    ASSERT_EQ(tembrisol_v2_deepseek4_hyper_connection(x.data(), fn.data(), scale.data(), base.data(), dim, copies,
                                                      integer(c, "iterations"), number(c, "norm_epsilon"),
                                                      number(c, "hc_epsilon"), layer.data(), mixes.data(), pre.data(),
                                                      post.data(), comb.data(), collapsed.data(), expanded.data()), 0);
    // Each stage is checked separately, so a failure names the stage where the results part ways.
    EXPECT_EQ(compare(mixes, floats(json_member(c, "expect_mixes")), 2e-5, 2e-5), "") << "hc mixes " << i;
    EXPECT_EQ(compare(pre, floats(json_member(c, "expect_pre")), 2e-5, 2e-5), "") << "hc pre " << i;
    EXPECT_EQ(compare(post, floats(json_member(c, "expect_post")), 2e-5, 2e-5), "") << "hc post " << i;
    EXPECT_EQ(compare(comb, floats(json_member(c, "expect_comb")), 2e-5, 2e-5), "") << "hc comb " << i;
    EXPECT_EQ(compare(collapsed, floats(json_member(c, "expect_collapsed")), 2e-5, 2e-5), "") << "hc collapsed " << i;
    EXPECT_EQ(compare(expanded, floats(json_member(c, "expect_expanded")), 2e-5, 2e-5), "") << "hc expanded " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("head")) {
    const int dim = integer(c, "dim"), copies = integer(c, "copies");
    std::vector<float> x = floats(json_member(c, "x")), fn = floats(json_member(c, "fn"));
    std::vector<float> scale = floats(json_member(c, "scale")), base = floats(json_member(c, "base"));
    // One weight per copy, and one output row of width dim.
    std::vector<float> weights(copies), out(dim);
    ASSERT_EQ(tembrisol_v2_deepseek4_head(x.data(), fn.data(), scale.data(), base.data(), dim, copies,
                                          number(c, "norm_epsilon"), number(c, "offset"), weights.data(), out.data()), 0);
    EXPECT_EQ(compare(weights, floats(json_member(c, "expect_weights")), 1e-5, 1e-5), "") << "head weights " << i;
    EXPECT_EQ(compare(out, floats(json_member(c, "expect")), 2e-5, 2e-5), "") << "head output " << i++;
  }
}

TEST_F(Deepseek4OpsFixture, RoutingSwigluAndTopK) {
  for (size_t i = 0; const JsonValue& c : list("router")) {
    const int experts = integer(c, "experts"), k = integer(c, "k");
    std::vector<float> logits = floats(json_member(c, "logits")), bias = floats(json_member(c, "bias"));
    // The ids start at −1 and are overwritten from ids_in. With select 0 they are inputs the
    // router must use; with select 1 the router writes them.
    std::vector<int32_t> ids(k, -1);
    for (size_t j = 0; const JsonValue& id : json_member(c, "ids_in").elements) ids[j++] = static_cast<int32_t>(id.number);
    std::vector<float> weights(k);
    ASSERT_EQ(tembrisol_v2_deepseek4_router(logits.data(), bias.empty() ? nullptr : bias.data(), experts, k,
                                            number(c, "route_scale"), number(c, "min_denominator"),
                                            integer(c, "select"), ids.data(), weights.data()), 0);
    std::vector<int32_t> expect_ids;
    for (const JsonValue& id : json_member(c, "expect_ids").elements) expect_ids.push_back(static_cast<int32_t>(id.number));
    // Chosen or given ids must match exactly; weights are checked with a purely relative bound.
    EXPECT_EQ(ids, expect_ids) << "router case " << i;
    EXPECT_EQ(compare(weights, floats(json_member(c, "expect_weights")), 1e-5, 0), "") << "router case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("swiglu")) {
    std::vector<float> gate = floats(json_member(c, "gate")), up = floats(json_member(c, "up"));
    std::vector<float> out(gate.size());
    ASSERT_EQ(tembrisol_v2_deepseek4_swiglu(gate.data(), up.data(), integer(c, "count"), number(c, "limit"), out.data()), 0);
    EXPECT_EQ(compare_either(out, c, 1e-5, 1e-6), "") << "swiglu case " << i++;
  }
  for (size_t i = 0; const JsonValue& c : list("top_k")) {
    std::vector<float> scores = floats(json_member(c, "scores"));
    // Prefilled with 9, so an entry the export leaves unwritten cannot match a 0/1 expectation.
    std::vector<uint8_t> mask(scores.size(), 9);
    ASSERT_EQ(tembrisol_v2_deepseek4_top_k(scores.data(), integer(c, "n"), integer(c, "k"), mask.data()), 0);
    std::vector<uint8_t> expect;
    for (const JsonValue& m : json_member(c, "expect_mask").elements) expect.push_back(static_cast<uint8_t>(m.number));
    EXPECT_EQ(mask, expect) << "top_k case " << i++;
  }
}

// Half has 10 mantissa bits, and its largest finite value is 65504. 65520 lies halfway to the next
// step, 65536, and rounds to infinity, while the float just below it rounds down. 2^-25 is half
// the smallest subnormal, 2^-24, so it ties to even 0. 1 + 2^-11 ties between 1 and 1 + 2^-10 and
// goes to even 1. 1 + 3·2^-11 ties between 1 + 2^-10 and 1 + 2^-9 and goes to 1 + 2^-9.
TEST(Deepseek4Ops, HalfRoundTripRounding) {
  struct Case {
    float x, expect;
  } cases[] = {
      {1.0f, 1.0f},
      {65504.0f, 65504.0f},
      {std::nextafter(65520.0f, 0.0f), 65504.0f},
      {65520.0f, kInf},
      {1e6f, kInf},
      {-1e6f, -kInf},
      {std::ldexp(1.0f, -25), 0.0f},
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), std::ldexp(1.0f, -24)},
      {1.0f + std::ldexp(1.0f, -11), 1.0f},                       // tie to even
      {1.0f + 3.0f * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
      {std::ldexp(1.0f, -20), std::ldexp(1.0f, -20)},             // subnormal half, exact
      {-0.0f, -0.0f},
  };
  for (const Case& c : cases) {
    const float got = tembrisol_v2_deepseek4_half_round_trip(c.x);
    EXPECT_EQ(got, c.expect) << c.x;
    // The sign check tells −0 from +0, which EXPECT_EQ alone would accept.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expect)) << c.x;
  }
  // A negative NaN must come back as a NaN that keeps its sign bit.
  const float nan = tembrisol_v2_deepseek4_half_round_trip(-std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(std::signbit(nan));
}

TEST(Deepseek4Ops, RopeWithoutYarnIsThePlainRotationAndTheInverseUndoesIt) {
  // With width 12 and 7 rope dims, the rotated tail is indices 5 to 11. The pairs are (5,6), (7,8)
  // and (9,10), and index 11 is left unpaired.
  const int width = 12, dims = 7, rows = 2, position = 37;
  const float base = 1000.0f, freq_scale = 0.5f, attn = 1.0f;
  std::vector<float> x(width * rows);
  for (int i = 0; i < width * rows; ++i) x[i] = std::sin(0.7f * i) + 0.1f * i;
  // ext_factor 0 and a negative trained context both switch YaRN off.
  for (auto [ext, trained] : {std::pair{0.0f, 256}, std::pair{1.0f, -5}}) {
    std::vector<float> y = x;
    ASSERT_EQ(tembrisol_v2_deepseek4_rope(y.data(), width, dims, rows, position, base, freq_scale, 0, ext, attn, 32.0f,
                                          1.0f, trained), 0);
    for (int r = 0; r < rows; ++r) {
      const float* in = x.data() + r * width;
      const float* out = y.data() + r * width;
      for (int j = 0; j < width - dims; ++j) EXPECT_EQ(out[j], in[j]);  // before the tail
      EXPECT_EQ(out[width - 1], in[width - 1]);                       // odd tail: last value stays
      for (int i = 0; i + 1 < dims; i += 2) {
        // Pair i turns by base^(−i/dims) × position × freq_scale. For example, i = 2 gives
        // 1000^(−2/7) × 37 × 0.5.
        const float theta = std::pow(base, -static_cast<float>(i) / dims) * position * freq_scale;
        const float a = in[width - dims + i], b = in[width - dims + i + 1];
        EXPECT_NEAR(out[width - dims + i], a * std::cos(theta) - b * std::sin(theta), 1e-5f);
        EXPECT_NEAR(out[width - dims + i + 1], a * std::sin(theta) + b * std::cos(theta), 1e-5f);
      }
    }
    // inverse = 1 on the rotated values must restore x to within 1e-5, for both ways of switching
    // YaRN off.
    ASSERT_EQ(tembrisol_v2_deepseek4_rope(y.data(), width, dims, rows, position, base, freq_scale, 1, ext, attn, 32.0f,
                                          1.0f, trained), 0);
    for (int i = 0; i < width * rows; ++i) EXPECT_NEAR(y[i], x[i], 1e-5f);
  }
  // The magnitude factor scales even at position 0.
  std::vector<float> y = x;
  // At position 0 every angle is 0, so the rotation is the identity. With 4 rope dims and
  // attn_factor 2, only indices 8 to 11 double, and 0 to 7 stay as they were.
  ASSERT_EQ(tembrisol_v2_deepseek4_rope(y.data(), width, 4, 1, 0, base, 1.0f, 0, 0.0f, 2.0f, 32.0f, 1.0f, 0), 0);
  for (int j = 0; j < width; ++j) EXPECT_EQ(y[j], j < width - 4 ? x[j] : 2.0f * x[j]);
}

TEST(Deepseek4Ops, AttentionWithoutVisibleKeys) {
  const int rows = 2, dim = 4, keys = 3;
  // Every query value is 0.5. The key rows are 1–4, 5–8 and 9–12, and the same rows serve as the
  // values.
  std::vector<float> q(rows * dim, 0.5f), kv(keys * dim);
  for (int i = 0; i < keys * dim; ++i) kv[i] = 1.0f + i;
  const uint8_t none[keys] = {0, 0, 0};
  const float sinks[rows] = {0.3f, -2.0f};
  // The sink takes all the mass; without a sink nothing is defined, and the
  // row is written as zeros rather than 0/0.
  for (const float* s : {static_cast<const float*>(sinks), static_cast<const float*>(nullptr)}) {
    // Prefilled with 9, so the zeros must be written by the export.
    std::vector<float> out(rows * dim, 9.0f);
    ASSERT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), s, none, rows, dim, keys, 1.0f, out.data()), 0);
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
  // A sink far below every score leaves plain softmax attention; far above,
  // the output goes to zero.
  const uint8_t first_two[keys] = {1, 1, 0};
  const float low[rows] = {-1e4f, -1e4f}, high[rows] = {1e4f, 1e4f};
  std::vector<float> plain(rows * dim), with_low(rows * dim), with_high(rows * dim);
  // Only keys 0 and 1 are visible, with score scale 0.1. Three runs: no sink, a very low sink and
  // a very high sink.
  ASSERT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), nullptr, first_two, rows, dim, keys, 0.1f, plain.data()), 0);
  ASSERT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), low, first_two, rows, dim, keys, 0.1f, with_low.data()), 0);
  ASSERT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), high, first_two, rows, dim, keys, 0.1f, with_high.data()), 0);
  // s0 = 0.1 × 0.5 × 10 = 0.5 and s1 = 0.1 × 0.5 × 26 = 1.3, so p0 = 1 / (1 + e^0.8) ≈ 0.31.
  const float s0 = 0.1f * 0.5f * (1 + 2 + 3 + 4), s1 = 0.1f * 0.5f * (5 + 6 + 7 + 8);
  const float p0 = 1.0f / (1.0f + std::exp(s1 - s0));
  for (int d = 0; d < dim; ++d) {
    EXPECT_NEAR(plain[d], p0 * kv[d] + (1.0f - p0) * kv[dim + d], 1e-5f);
    // Exact equality: a sink 1e4 below the scores must contribute nothing in float arithmetic, and
    // one 1e4 above must take all the mass.
    EXPECT_EQ(with_low[d], plain[d]);
    EXPECT_EQ(with_high[d], 0.0f);
  }
}

// Overlapping state rows are 2 × width wide. At block 0 the first ratio output rows have no
// earlier block to take from, so they are zero values with −inf scores. The next ratio rows are
// the second halves of state rows 0 to ratio − 1.
TEST(Deepseek4Ops, GatherOverlapAtBlockZero) {
  const int width = 2, ratio = 3;
  // 24 values, which is 6 state rows of width 4: two blocks of ratio 3 rows each.
  std::vector<float> kv(2 * width * ratio * 2), score(kv.size());
  for (size_t i = 0; i < kv.size(); ++i) {
    kv[i] = static_cast<float>(i);
    score[i] = 100.0f + static_cast<float>(i);
  }
  std::vector<float> kv_out(2 * ratio * width), score_out(kv_out.size());
  int rows = 0;
  ASSERT_EQ(tembrisol_v2_deepseek4_gather_block(kv.data(), score.data(), 2 * width, width, ratio, 0, 1, kv_out.data(),
                                                score_out.data(), &rows), 0);
  EXPECT_EQ(rows, 2 * ratio);
  for (int i = 0; i < ratio; ++i) {
    for (int c = 0; c < width; ++c) {
      EXPECT_EQ(kv_out[i * width + c], 0.0f);
      EXPECT_EQ(score_out[i * width + c], -kInf);
      // Traced for i = 1 and c = 0: kv_out[8] = kv[1 × 4 + 2 + 0] = kv[6] = 6.
      EXPECT_EQ(kv_out[(ratio + i) * width + c], kv[i * 2 * width + width + c]);  // second half of row i
      EXPECT_EQ(score_out[(ratio + i) * width + c], score[i * 2 * width + width + c]);
    }
  }
}

// In the first case, position 5 with window 3 sees raw keys 3 to 5; window 0 removes the limit. A
// block is visible once its last position, ratio × (block + 1) − 1, is reached. So at position 7
// with ratio 4, blocks 0 (ending at 3) and 1 (ending at 7) are visible and block 2 is not.
TEST(Deepseek4Ops, VisibleKeys) {
  struct Case {
    int position, raw, blocks, ratio, window;
    std::vector<uint8_t> mask;
  } cases[] = {
      {5, 8, 0, 0, 3, {0, 0, 0, 1, 1, 1, 0, 0}},
      {5, 8, 0, 0, 0, {1, 1, 1, 1, 1, 1, 0, 0}},
      {3, 4, 2, 4, 0, {1, 1, 1, 1, 1, 0}},
      {7, 8, 3, 4, 2, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0}},  // block 1 complete exactly at 4 x 2 - 1
      {2, 1, 0, 0, 9, {1}},              // raw keys clip the window
  };
  for (const Case& c : cases) {
    // Prefilled with 9, so any entry the export leaves unwritten fails the comparison.
    std::vector<uint8_t> mask(c.mask.size(), 9);
    int count = -1;
    ASSERT_EQ(tembrisol_v2_deepseek4_visible_keys(c.position, c.raw, c.blocks, c.ratio, c.window, mask.data(), &count), 0);
    EXPECT_EQ(mask, c.mask) << "position " << c.position;
    int ones = 0;
    for (uint8_t m : c.mask) ones += m;
    // The reported count must equal the number of ones in the expected mask.
    EXPECT_EQ(count, ones);
  }
}

TEST(Deepseek4Ops, IndexerScoresKeepOnlyPositiveHeadDots) {
  const float queries[] = {1, 0, 0, 1, -1, 1};  // 3 heads of width 2
  const float keys[] = {2, 1, -3, -1, 0, 0};    // 3 keys
  const float weights[] = {0.5f, 2.0f, 4.0f};
  float scores[3];
  // Arguments are 3 heads, width 2 and 3 keys. Queries are laid out per head and keys per key,
  // each dim values long.
  ASSERT_EQ(tembrisol_v2_deepseek4_indexer_scores(queries, keys, weights, 3, 2, 3, scores), 0);
  EXPECT_FLOAT_EQ(scores[0], 0.5f * 2 + 2.0f * 1);  // head 3's dot -1 adds nothing
  EXPECT_FLOAT_EQ(scores[1], 4.0f * 2);             // only head 3 is positive
  // An all-zero key gives every head a dot of 0, which is not positive, so its score is 0.
  EXPECT_EQ(scores[2], 0.0f);
}

TEST(Deepseek4Ops, SinkhornAndTheTransposedComb) {
  // One copy, one iteration: comb = (1 + e) / (1 + 2e), pre = sigmoid + e,
  // post = 2 sigmoid.
  const float e = 0.25f;
  // fn holds (copies + 2) × copies × dim = 3 × 1 × 2 values. scale has one entry each for pre,
  // post and comb.
  const float x[] = {1.0f, -2.0f}, fn[] = {0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 0.6f}, scale[] = {1.0f, 2.0f, 3.0f};
  const float base[] = {0.1f, -0.1f, 0.2f};
  float mixes[3], pre, post, comb;
  // The layer output, collapsed and expanded pointers may be null here, whereas a null comb is
  // refused.
  ASSERT_EQ(tembrisol_v2_deepseek4_hyper_connection(x, fn, scale, base, 2, 1, 1, 1e-6f, e, nullptr, mixes, &pre,
                                                    &post, &comb, nullptr, nullptr), 0);
  // With e = 0.25 this is 1.25 / 1.5 ≈ 0.833.
  EXPECT_FLOAT_EQ(comb, (1 + e) / (1 + 2 * e));
  // The pre logit is mixes[0] × scale[0] + base[0].
  EXPECT_FLOAT_EQ(pre, 1.0f / (1.0f + std::exp(-(mixes[0] * 1.0f + 0.1f))) + e);
  EXPECT_FLOAT_EQ(post, 2.0f / (1.0f + std::exp(-(mixes[1] * 2.0f - 0.1f))));

  // Three copies, one iteration: after the row softmax (+e) each column is
  // divided by e + its sum, so its sum becomes sum / (e + sum).
  const int copies = 3, dim = 2;
  // fns holds 3 × 5 × 6 = 90 values and bases holds 15, matching copies × (copies + 2) mixes.
  std::vector<float> xs(copies * dim), fns(copies * (copies + 2) * copies * dim), bases(copies * (copies + 2));
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = 0.3f * i - 0.5f;
  for (size_t i = 0; i < fns.size(); ++i) fns[i] = std::sin(1.3f * i);
  for (size_t i = 0; i < bases.size(); ++i) bases[i] = 0.1f * i;
  std::vector<float> mx(copies * (copies + 2)), pres(copies), posts(copies), combs(copies * copies);
  std::vector<float> layer = {1.5f, -0.5f}, expanded(copies * dim);
  ASSERT_EQ(tembrisol_v2_deepseek4_hyper_connection(xs.data(), fns.data(), scale, bases.data(), dim, copies, 1, 1e-6f,
                                                    e, layer.data(), mx.data(), pres.data(), posts.data(),
                                                    combs.data(), nullptr, expanded.data()), 0);
  std::vector<float> raw(copies * copies);
  for (int a = 0; a < copies; ++a) {
    float m = -kInf, s = 0.0f;
    // Comb logits start at mixes index 2 × copies and are laid out row a, column b, each scaled by
    // scale[2] and offset by its base.
    for (int b = 0; b < copies; ++b) m = std::max(m, mx[2 * copies + a * copies + b] * scale[2] + bases[2 * copies + a * copies + b]);
    for (int b = 0; b < copies; ++b) {
      raw[a * copies + b] = std::exp(mx[2 * copies + a * copies + b] * scale[2] + bases[2 * copies + a * copies + b] - m);
      s += raw[a * copies + b];
    }
    // Row softmax plus e, which is the state before the single column step the test checks.
    for (int b = 0; b < copies; ++b) raw[a * copies + b] = raw[a * copies + b] / s + e;
  }
  for (int b = 0; b < copies; ++b) {
    float before = 0.0f, after = 0.0f;
    for (int a = 0; a < copies; ++a) {
      before += raw[a * copies + b];
      after += combs[a * copies + b];
    }
    // For example, a column that sums to 1.5 must sum to 1.5 / 1.75 ≈ 0.857 afterwards.
    EXPECT_NEAR(after, before / (e + before), 1e-6f) << "column " << b;
  }
  // Copy i of the expansion takes comb[j][i] from copy j (the transpose).
  for (int i = 0; i < copies; ++i) {
    for (int d = 0; d < dim; ++d) {
      // Each copy starts from post × the layer output, then adds the comb-weighted copies.
      float want = posts[i] * layer[d];
      for (int j = 0; j < copies; ++j) want += combs[j * copies + i] * xs[j * dim + d];
      EXPECT_FLOAT_EQ(expanded[i * dim + d], want);
    }
  }
}

TEST(Deepseek4Ops, RouterSelectionAndWeights) {
  // Logits 25 and 20.5 are their own softplus; 20 goes through log1p(exp).
  const float logits[] = {25.0f, 20.5f, 20.0f, 20.5f};
  int32_t ids[2];
  float weights[2];
  // Expert scores are sqrt(softplus(logit)), so expert 0 scores sqrt(25) = 5. With route scale 1
  // the two weights are normalised to sum to 1.
  ASSERT_EQ(tembrisol_v2_deepseek4_router(logits, nullptr, 4, 2, 1.0f, 1e-20f, 1, ids, weights), 0);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 1);  // ties with expert 3: the lower index wins
  EXPECT_FLOAT_EQ(weights[0] + weights[1], 1.0f);
  EXPECT_FLOAT_EQ(weights[0] / weights[1], 5.0f / std::sqrt(20.5f));

  // A bias lifts expert 2 into the choice; its weight comes from its own score.
  const float bias[] = {0.0f, 0.0f, 0.5f, 0.0f};
  // Expert 2 scores sqrt(20) ≈ 4.47, and its bias lifts it to about 4.97, above sqrt(20.5) ≈ 4.53.
  // With route scale 2 its weight is still computed from the unbiased 4.47.
  ASSERT_EQ(tembrisol_v2_deepseek4_router(logits, bias, 4, 2, 2.0f, 1e-20f, 1, ids, weights), 0);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 2);
  const float s0 = 5.0f, s2 = std::sqrt(std::log1p(std::exp(20.0f)));
  EXPECT_FLOAT_EQ(weights[1], s2 / (s0 + s2) * 2.0f);

  // A floor above the sum: score / floor x scale, summing below the scale.
  int32_t given[] = {3, 1};
  // With select 0 the given ids 3 and 1 are used as they are. Their score sum, about 9.06, is
  // below the floor of 100, so each weight is score / 100 × 3; for example, weights[0] ≈ 0.136.
  ASSERT_EQ(tembrisol_v2_deepseek4_router(logits, nullptr, 4, 2, 3.0f, 100.0f, 0, given, weights), 0);
  EXPECT_FLOAT_EQ(weights[0], std::sqrt(20.5f) / 100.0f * 3.0f);
  EXPECT_LT(weights[0] + weights[1], 3.0f);
}

TEST(Deepseek4Ops, SwigluClampsBothInputs) {
  const float gate[] = {50.0f, -50.0f, 3.0f, -0.5f}, up[] = {-40.0f, 2.0f, 30.0f, 0.25f};
  float out[4];
  // With limit 7 both inputs are clamped to [−7, 7]: gate 50 becomes 7, up −40 becomes −7, and up
  // 30 becomes 7.
  ASSERT_EQ(tembrisol_v2_deepseek4_swiglu(gate, up, 4, 7.0f, out), 0);
  auto silu = [](float a) { return a / (std::exp(-a) + 1.0f); };
  EXPECT_FLOAT_EQ(out[0], silu(7.0f) * -7.0f);
  EXPECT_FLOAT_EQ(out[1], silu(-7.0f) * 2.0f);
  EXPECT_FLOAT_EQ(out[2], silu(3.0f) * 7.0f);
  EXPECT_FLOAT_EQ(out[3], silu(-0.5f) * 0.25f);
  // Limit 0 clamps both inputs to 0, and silu(0) × 0 = 0 everywhere.
  ASSERT_EQ(tembrisol_v2_deepseek4_swiglu(gate, up, 4, 0.0f, out), 0);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Deepseek4Ops, TopKMask) {
  // Three scores tie at 3, so the chosen k show how ties are broken.
  const float scores[] = {1.0f, 3.0f, 3.0f, -1.0f, 3.0f};
  struct Case {
    int k;
    std::vector<uint8_t> mask;
  } cases[] = {
      {0, {0, 0, 0, 0, 0}}, {2, {0, 1, 1, 0, 0}}, {4, {1, 1, 1, 0, 1}}, {5, {1, 1, 1, 1, 1}}, {9, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    // Prefilled with 7, so every entry must be written.
    std::vector<uint8_t> mask(5, 7);
    ASSERT_EQ(tembrisol_v2_deepseek4_top_k(scores, 5, c.k, mask.data()), 0);
    // With k = 2, indices 1 and 2 win the three-way tie over index 4, so lower indices win. With k
    // = 4 the next best, 4 and then 0, are added. Any k ≥ 5 marks all five.
    EXPECT_EQ(mask, c.mask) << "k = " << c.k;
  }
  uint8_t untouched = 7;
  // With n = 0 nothing may be written, even though k is 3.
  ASSERT_EQ(tembrisol_v2_deepseek4_top_k(scores, 0, 3, &untouched), 0);
  EXPECT_EQ(untouched, 7);
}

TEST(Deepseek4Ops, RefusedArgumentsWriteNothing) {
  float f[64] = {};
  float out[64];
  uint8_t mask[8];
  int32_t ids[2] = {0, 4};
  struct Case {
    const char* name;
    // std::function lets lambdas with different bodies share one array. They capture the buffers
    // by reference, so each refill below is seen by the next call.
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {"rms null", [&] { return tembrisol_v2_deepseek4_rms_norm(nullptr, nullptr, 4, 1, 0.0f, out); }, "rms-norm arguments are invalid: source is null"},
      {"rms width", [&] { return tembrisol_v2_deepseek4_rms_norm(f, nullptr, 0, 1, 0.0f, out); }, "rms-norm arguments are invalid: width is not positive"},
      {"rope dims", [&] { return tembrisol_v2_deepseek4_rope(out, 4, 6, 1, 0, 1e4f, 1, 0, 0, 1, 32, 1, 0); }, "rope arguments are invalid: rope_dims is greater than head_width"},
      {"rope rows", [&] { return tembrisol_v2_deepseek4_rope(out, 4, 2, 0, 0, 1e4f, 1, 0, 0, 1, 32, 1, 0); }, "rope arguments are invalid: rows is not positive"},
      {"attention keys", [&] { return tembrisol_v2_deepseek4_attention(f, f, nullptr, nullptr, 1, 4, 0, 1.0f, out); }, "attention arguments are invalid: keys is not positive"},
      {"compress null", [&] { return tembrisol_v2_deepseek4_compress(f, nullptr, 1, 4, out); }, "compress arguments are invalid: scores is null"},
      {"gather block", [&] { return tembrisol_v2_deepseek4_gather_block(f, f, 4, 4, 2, -1, 0, out, out, nullptr); }, "gather-block arguments are invalid: block is negative"},
      {"gather kind", [&] { return tembrisol_v2_deepseek4_gather_block(f, f, 4, 4, 2, 0, 1, out, out, nullptr); }, "state width does not match the block kind: state_width 4, width 4, overlapping (twice the width)"},
      {"gather kind plain", [&] { return tembrisol_v2_deepseek4_gather_block(f, f, 8, 4, 2, 0, 0, out, out, nullptr); }, "state width does not match the block kind: state_width 8, width 4, plain (the width)"},
      {"visible negative", [&] { return tembrisol_v2_deepseek4_visible_keys(0, -1, 0, 0, 0, mask, nullptr); }, "visible-key arguments are invalid: raw_keys is negative"},
      {"visible ratio", [&] { return tembrisol_v2_deepseek4_visible_keys(3, 1, 1, 0, 0, mask, nullptr); }, "compressed blocks need a non-zero ratio: blocks is 1 and ratio is 0"},
      {"indexer keys", [&] { return tembrisol_v2_deepseek4_indexer_scores(f, f, f, 1, 4, -1, out); }, "indexer score arguments are invalid: key_count is negative"},
      {"hc inputs", [&] { return tembrisol_v2_deepseek4_hyper_connection(f, f, f, f, 4, 1, 1, 0, 0, nullptr, nullptr, out, out, nullptr, nullptr, nullptr); }, "hyper-connection inputs are required: comb is null"},
      {"hc geometry", [&] { return tembrisol_v2_deepseek4_hyper_connection(f, f, f, f, 4, 1, 0, 0, 0, nullptr, nullptr, out, out, out, nullptr, nullptr); }, "hyper-connection geometry is invalid: iterations is not positive"},
      {"head", [&] { return tembrisol_v2_deepseek4_head(f, f, f, f, 4, 0, 0, 0, out, out); }, "head arguments are invalid: copies is not positive"},
      {"router k", [&] { return tembrisol_v2_deepseek4_router(f, nullptr, 4, 5, 1, 0, 1, ids, out); }, "router arguments are invalid: k is greater than experts"},
      {"router id", [&] { return tembrisol_v2_deepseek4_router(f, nullptr, 4, 2, 1, 0, 0, ids, out); }, "routed expert id is out of range: ids[1] is 4, experts 4"},
      {"swiglu", [&] { return tembrisol_v2_deepseek4_swiglu(f, f, 0, 1, out); }, "swiglu arguments are invalid: count is not positive"},
      {"top-k", [&] { return tembrisol_v2_deepseek4_top_k(f, 4, -1, mask); }, "top-k arguments are invalid: k is negative"},
  };
  for (const Case& c : cases) {
    // Refilled before every case, so a stray write by any case shows up in the checks for that
    // same case.
    std::fill(std::begin(out), std::end(out), 5.0f);
    std::fill(std::begin(mask), std::end(mask), 5);
    // Every refusal returns −1 and sets the exact error text read back through last_error.
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(last_error(), c.text) << c.name;
    // ASSERT stops at the first changed element, keeping the output for one bad case short.
    for (float v : out) ASSERT_EQ(v, 5.0f) << c.name;
    for (uint8_t m : mask) ASSERT_EQ(m, 5) << c.name;
  }
  // With select 1 the ids are outputs: their input values do not matter.
  int32_t junk[2] = {-7, 99};
  float weights[2];
  // The same ids array that was refused with select 0 is accepted here, even with −7 and 99 in it.
  EXPECT_EQ(tembrisol_v2_deepseek4_router(f, nullptr, 4, 2, 1, 0, 1, junk, weights), 0);
}

}  // namespace
