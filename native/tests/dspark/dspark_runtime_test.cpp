// The DSpark drafter's record and lifecycle, feature fusion and KV
// injection: creation refusals, the ring's read-back window, injected rows
// against a plain double-precision computation, the context limit, the ring
// overwrite in both caches, reset, and the encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "deepseek4/norm_rope.h"
#include "dspark/dspark_support.h"

namespace {

using namespace dspark_test;

// The KV row of layer L for a fused row at position p, in double: projection,
// weighted RMS norm, plain rotation of the tail.
std::vector<double> reference_kv_row(const TembrisolV2Model& model, const TinyDeepseek4Spec& s, uint32_t L,
                                     const std::vector<float>& row, uint32_t p) {
  // Every tensor of layer L carries the prefix "blk.L.", so L = 1 reads "blk.1.attn_kv.weight" and
  // "blk.1.attn_kv_a_norm.weight".
  const std::string prefix = "blk." + std::to_string(L) + ".";
  const std::vector<float> w = tensor_floats(model, prefix + "attn_kv.weight");
  const std::vector<float> norm = tensor_floats(model, prefix + "attn_kv_a_norm.weight");
  // W is the KV width (head_dim, 32 in these tests) and C is the fused row's width (hidden, 64).
  // The weight is read row-major as W rows of C values, so element (i, j) sits at i * C + j.
  const uint32_t W = s.head_dim, C = s.hidden, rd = s.rope_dims;
  std::vector<double> kv(W, 0.0);
  double squares = 0.0;
  for (uint32_t i = 0; i < W; ++i) {
    // The sum runs in double, so the reference carries less rounding than the runtime. The
    // caller's tolerance has to absorb the runtime's own rounding.
    for (uint32_t j = 0; j < C; ++j) kv[i] += static_cast<double>(w[static_cast<size_t>(i) * C + j]) * row[j];
    squares += kv[i] * kv[i];
  }
  // r is the root of the mean square plus eps. eps keeps an all-zero projection from dividing by
  // zero.
  const double r = std::sqrt(squares / W + s.eps);
  for (uint32_t i = 0; i < W; ++i) kv[i] = kv[i] / r * norm[i];
  // Only the last rd values rotate, in pairs, starting at W - rd. With W = 32 and rd = 8 that is
  // indices 24..31. With rd = 7 the pairs j = 0, 2, 4 cover 25..30 and leave index 31 alone. With
  // rd = 0 the loop does not run.
  for (uint32_t j = 0; j + 1 < rd; j += 2) {
    // The angle is base^(-j/rd) times the position. At p = 0 every angle is 0 and the row is
    // unchanged, and pair j = 0 always turns by exactly p radians.
    const double theta = std::pow(static_cast<double>(s.rope_base), -static_cast<double>(j) / rd) * p;
    double& x0 = kv[W - rd + j];
    double& x1 = kv[W - rd + j + 1];
    // Both originals are copied first because x1's formula needs x0 as it was before x0 is
    // overwritten.
    const double a = x0, b = x1;
    x0 = a * std::cos(theta) - b * std::sin(theta);
    x1 = a * std::sin(theta) + b * std::cos(theta);
  }
  return kv;
}

// Reads one cached KV row into a head_dim buffer. A refusal is recorded as a non-fatal failure and
// the zero-filled buffer is still returned.
std::vector<float> cached(const Drafter& d, int layer, int position) {
  std::vector<float> out(d.spec.head_dim);
  EXPECT_EQ(tembrisol_v2_dspark_cached(d.rt, layer, position, out.data(), out.size()), 0) << last_error();
  return out;
}

// The buffer has one value to spare, so any count up to head_dim + 1 stays inside it. The status
// code is returned so refusal cases can check it.
int try_cached(const Drafter& d, int layer, int position, uint64_t count) {
  std::vector<float> out(d.spec.head_dim + 1);
  return tembrisol_v2_dspark_cached(d.rt, layer, position, out.data(), count);
}

// Each refusal must return -1, leave the exact last-error text, and leave the caller's output
// pointer as it was.
TEST(DsparkRuntime, CreationRefusals) {
  struct Case {
    const char* name;
    TinyDeepseek4Spec spec;
    uint32_t context;
    std::string text;
  };
  std::vector<Case> cases;
  // This case sets both the target architecture and a hash-routed layer. The expected text is the
  // architecture one, so the architecture is checked before the hash layers.
  TinyDeepseek4Spec target = sidecar_spec();
  target.architecture = "deepseek4";
  target.hash_layers = 1;
  cases.push_back({"target", target, 16, "not a DFlash/DSpark sidecar"});
  // The sidecar spec declares context 256, so asking for 257 is one past the limit.
  cases.push_back(
      {"context", sidecar_spec(), 257, "DSpark context exceeds checkpoint limit: context 257, the checkpoint's 256"});
  TinyDeepseek4Spec no_context = sidecar_spec();
  no_context.context = 0;  // no context-length key at all
  cases.push_back({"no_context_key", no_context, 16,
                   "DSpark context exceeds checkpoint limit: context 16, the sidecar has no dflash.context_length key"});
  TinyDeepseek4Spec no_window = sidecar_spec();
  no_window.window = 0;
  cases.push_back({"no_window", no_window, 16, "DSpark KV geometry is incomplete"});
  TinyDeepseek4Spec wide_rope = sidecar_spec();
  // 34 rotary dimensions exceed the KV width of 32, which the runtime reports as incomplete
  // geometry.
  wide_rope.rope_dims = 34;
  cases.push_back({"wide_rope", wide_rope, 16, "DSpark KV geometry is incomplete"});
  TinyDeepseek4Spec hashed = sidecar_spec();
  hashed.hash_layers = 1;
  cases.push_back({"hashed", hashed, 16, "DSpark sidecar has hash-routed layers, which the drafter cannot route"});
  TinyDeepseek4Spec incomplete = sidecar_spec();
  // Leaving out one decoder tensor makes creation fail with the decoder's own missing-tensor text.
  incomplete.omit = {"blk.1.ffn_norm.weight"};
  cases.push_back({"decoder", incomplete, 16, "deepseek4 layer is missing blk.1.ffn_norm.weight"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = open_tiny(c.spec, std::string("refused_") + c.name + ".gguf");
    // The sentinel is never dereferenced. It only proves that a refused creation writes nothing to
    // out.
    auto* sentinel = reinterpret_cast<DsparkRuntime*>(0x1);
    DsparkRuntime* out = sentinel;
    EXPECT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), c.context, &out), -1);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(out, sentinel);
  }

  auto model = open_tiny(sidecar_spec(), "sidecar.gguf");
  DsparkRuntime* out = nullptr;
  // Each required argument is checked and named on its own. out stays null throughout.
  EXPECT_EQ(tembrisol_v2_dspark_runtime_create(nullptr, 16, &out), -1);
  EXPECT_EQ(last_error(), "DSpark model, context and output are required: the model is null");
  EXPECT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), 0, &out), -1);
  EXPECT_EQ(last_error(), "DSpark model, context and output are required: context is 0");
  EXPECT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), 16, nullptr), -1);
  EXPECT_EQ(last_error(), "DSpark model, context and output are required: out is null");
  EXPECT_EQ(out, nullptr);

  // The checkpoint's own context length is accepted; the window is clamped
  // to the context.
  ASSERT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), 256, &out), 0) << last_error();
  // The sidecar's window of 8 fits in context 256. The ring then holds 2 layers × 8 rows × 32
  // halves = 512 values.
  EXPECT_EQ(out->window, 8u);
  EXPECT_EQ(out->kv_width, 32u);
  EXPECT_EQ(out->kv_cache.size(), 2u * 8 * 32);
  EXPECT_EQ(out->decoder->layers.size(), 2u);
  tembrisol_v2_dspark_runtime_free(out);
  // A context of 5 is smaller than the window of 8. The window shrinks to 5, and so does every
  // decoder layer's window_rows.
  ASSERT_EQ(tembrisol_v2_dspark_runtime_create(model.get(), 5, &out), 0) << last_error();
  EXPECT_EQ(out->window, 5u);
  EXPECT_EQ(out->decoder->layers[0].window_rows, 5u);
  tembrisol_v2_dspark_runtime_free(out);
  // Freeing null is accepted.
  tembrisol_v2_dspark_runtime_free(nullptr);
}

// Ten injections fill positions 0..9. A window of 4 keeps only 10 − 4 = 6 through 9 readable.
TEST(DsparkRuntime, WindowOfFourReadsBackTheLastFourPositions) {
  TinyDeepseek4Spec s = sidecar_spec();
  s.window = 4;
  Drafter d(s, 64, "window4.gguf");
  inject_rows(d, 10);
  // A count of exactly 32, the KV width, is enough.
  for (int p = 6; p <= 9; ++p) EXPECT_EQ(try_cached(d, 1, p, 32), 0) << p << ": " << last_error();
  const uint64_t W = s.head_dim;
  struct Refusal {
    int layer, position;
    uint64_t count;
    const char* why;  // after "invalid DSpark cache read: "
  };
  // The cases probe each bound in turn: positions just outside 6..9, layers on both sides of 0..1,
  // a negative position, and a count one short of the width.
  for (const Refusal& r : {Refusal{1, 5, W, "position is 5, outside 6..9 (the cached window)"},
                           Refusal{1, 10, W, "position is 10, outside 6..9 (the cached window)"},
                           Refusal{2, 9, W, "layer is 2, outside 0..1"}, Refusal{-1, 9, W, "layer is -1, outside 0..1"},
                           Refusal{0, -1, W, "position is -1, outside 6..9 (the cached window)"},
                           Refusal{0, 9, W - 1, "count 31 is below the KV width 32"}}) {
    SCOPED_TRACE(std::to_string(r.layer) + " " + std::to_string(r.position) + " " + std::to_string(r.count));
    EXPECT_EQ(try_cached(d, r.layer, r.position, r.count), -1);
    EXPECT_EQ(last_error(), std::string("invalid DSpark cache read: ") + r.why);
  }
  EXPECT_EQ(tembrisol_v2_dspark_cached(d.rt, 0, 9, nullptr, W), -1);
  EXPECT_EQ(last_error(), "invalid DSpark cache read: output is null");
  // cached(d, 0, 9) runs first only to supply a valid buffer. The null runtime is what must be
  // refused.
  EXPECT_EQ(tembrisol_v2_dspark_cached(nullptr, 0, 9, cached(d, 0, 9).data(), W), -1);
  EXPECT_EQ(last_error(), "invalid DSpark cache read: the runtime is null");

  // A reset forgets every position until one is injected again.
  ASSERT_EQ(tembrisol_v2_dspark_runtime_reset(d.rt), 0) << last_error();
  // Right after a reset even position 0 reports that nothing is cached, not that it is outside a
  // window.
  EXPECT_EQ(try_cached(d, 0, 0, W), -1);
  EXPECT_EQ(last_error(), "invalid DSpark cache read: nothing is cached yet");
  // A single injection after the reset makes position 0 readable, so numbering restarts at 0.
  inject_rows(d, 1);
  EXPECT_EQ(try_cached(d, 0, 0, W), 0) << last_error();
  EXPECT_EQ(tembrisol_v2_dspark_runtime_reset(nullptr), -1);
  EXPECT_EQ(last_error(), "invalid DSpark runtime: the runtime is null");
}

TEST(DsparkRuntime, InjectedRowsMatchAPlainComputation) {
  // rope_dims 7 leaves its last value unrotated, 0 rotates nothing.
  for (uint32_t rope_dims : {8u, 7u, 0u}) {
    SCOPED_TRACE(rope_dims);
    TinyDeepseek4Spec s = sidecar_spec();
    s.rope_dims = rope_dims;
    Drafter d(s, 64, "rope" + std::to_string(rope_dims) + ".gguf");
    std::vector<std::vector<float>> rows;
    for (uint32_t p = 0; p < 10; ++p) {
      // Seeds 7p + 3 give each position a distinct row, with values spread over [-2, 2).
      rows.push_back(random_row(s.hidden, 7 * p + 3, 2.0f));
      ASSERT_EQ(tembrisol_v2_dspark_inject(d.rt, rows.back().data(), static_cast<int>(s.hidden)), 0) << last_error();
    }
    // Injection advances both the runtime's count and every decoder layer's position by one.
    EXPECT_EQ(d.rt->cached_tokens, 10u);
    for (const auto& layer : d.rt->decoder->layers) EXPECT_EQ(layer.position, 10u);
    for (uint32_t L = 0; L < 2; ++L) {
      // With the spec's window of 8, ten injections leave positions 2..9 readable.
      for (uint32_t p = 2; p < 10; ++p) {
        const std::vector<double> expected = reference_kv_row(*d.model, s, L, rows[p], p);
        const std::vector<float> got = cached(d, static_cast<int>(L), static_cast<int>(p));
        for (uint32_t i = 0; i < s.head_dim; ++i) {
          // The bound is 1e-3 absolute plus 1e-3 relative. This allows for the cache holding
          // 16-bit halves, which the overwrite test reads back directly.
          ASSERT_NEAR(got[i], expected[i], 1e-3 + 1e-3 * std::fabs(expected[i])) << "layer " << L << " p " << p << " i " << i;
        }
      }
    }
  }
}

TEST(DsparkRuntime, FifthInjectionOverwritesRingRowZeroInBothCaches) {
  TinyDeepseek4Spec s = sidecar_spec();
  s.window = 4;
  Drafter d(s, 64, "overwrite.gguf");
  // Four injections fill ring slots 0..3 with positions 0..3.
  inject_rows(d, 4);
  const uint32_t W = s.head_dim, window = 4;
  auto ring_row = [&](uint32_t L, uint32_t slot) {
    // The ring is layer-major: layer L, slot k starts at (L × window + k) × W halves. For example,
    // L = 1, slot 0 starts at 128.
    const uint16_t* r = d.rt->kv_cache.data() + (static_cast<uint64_t>(L) * window + slot) * W;
    return std::vector<uint16_t>(r, r + W);
  };
  auto window_row = [&](uint32_t L, uint32_t slot) {
    // Each decoder layer keeps its own window cache, laid out slot by slot with W halves per slot.
    const uint16_t* r = d.rt->decoder->layers[L].window_cache.data() + static_cast<uint64_t>(slot) * W;
    return std::vector<uint16_t>(r, r + W);
  };
  std::vector<std::vector<uint16_t>> before_row0, before_row1;
  for (uint32_t L = 0; L < 2; ++L) {
    // Before any overwrite, both caches already hold identical bits for slot 0.
    EXPECT_EQ(ring_row(L, 0), window_row(L, 0));
    before_row0.push_back(ring_row(L, 0));
    before_row1.push_back(ring_row(L, 1));
  }
  // Seed 900 differs from the first four rows' seeds 100..103. The new row is position 4 and lands
  // in slot 4 mod 4 = 0.
  inject_rows(d, 1, 900);
  for (uint32_t L = 0; L < 2; ++L) {
    SCOPED_TRACE(L);
    EXPECT_NE(ring_row(L, 0), before_row0[L]);
    EXPECT_EQ(ring_row(L, 0), window_row(L, 0));
    // Only slot 0 changes; slot 1 still holds position 1.
    EXPECT_EQ(ring_row(L, 1), before_row1[L]);
    const std::vector<float> fourth = cached(d, static_cast<int>(L), 4);
    const std::vector<uint16_t> row = ring_row(L, 0);
    // Exact equality holds because the read only converts the stored halves to float.
    for (uint32_t i = 0; i < W; ++i) EXPECT_EQ(fourth[i], tembrisol::v2::f16_bits_to_f32(row[i]));
    // Position 0 has left the window, while position 1 is still inside it.
    EXPECT_EQ(try_cached(d, static_cast<int>(L), 0, W), -1);
    EXPECT_EQ(try_cached(d, static_cast<int>(L), 1, W), 0);
  }
}

TEST(DsparkRuntime, InjectionRefusalsAndTheContextLimit) {
  TinyDeepseek4Spec s = sidecar_spec();
  Drafter d(s, 3, "context3.gguf");
  const std::vector<float> row = random_row(s.hidden, 5);
  // The width must equal hidden exactly. One above, one below, negative and zero are all refused.
  for (int width : {63, 65, -1, 0}) {
    EXPECT_EQ(tembrisol_v2_dspark_inject(d.rt, row.data(), width), -1);
    EXPECT_EQ(last_error(),
              "invalid DSpark injection: width " + std::to_string(width) + " is not the sidecar's width 64");
  }
  EXPECT_EQ(tembrisol_v2_dspark_inject(d.rt, nullptr, 64), -1);
  EXPECT_EQ(last_error(), "invalid DSpark injection: row is null");
  EXPECT_EQ(tembrisol_v2_dspark_inject(nullptr, row.data(), 64), -1);
  EXPECT_EQ(last_error(), "invalid DSpark injection: the runtime is null");
  // None of the refused calls advanced the count.
  EXPECT_EQ(d.rt->cached_tokens, 0u);

  inject_rows(d, 3);
  // The fourth row is refused because 3 cached tokens already fill a context of 3. The count stays
  // at 3.
  EXPECT_EQ(tembrisol_v2_dspark_inject(d.rt, row.data(), 64), -1);
  EXPECT_EQ(last_error(), "DSpark cache is past its context limit: 3 tokens cached fill the context of 3");
  EXPECT_EQ(d.rt->cached_tokens, 3u);
  // A reset clears the count, so injection works again.
  ASSERT_EQ(tembrisol_v2_dspark_runtime_reset(d.rt), 0) << last_error();
  EXPECT_EQ(tembrisol_v2_dspark_inject(d.rt, row.data(), 64), 0) << last_error();

  // A layer without its KV norm fails without advancing the position.
  for (auto& t : d.model->tensors) {
    if (t.name == "blk.1.attn_kv_a_norm.weight") t.name = "blk.1.attn_kv_a_norm.hidden";
  }
  EXPECT_EQ(tembrisol_v2_dspark_inject(d.rt, row.data(), 64), -1);
  EXPECT_EQ(last_error(), "DSpark KV norm is missing");
  EXPECT_EQ(d.rt->cached_tokens, 1u);
}

TEST(DsparkRuntime, ResetDrafterEqualsAFreshOne) {
  TinyDeepseek4Spec s = sidecar_spec();
  s.window = 4;
  Drafter used(s, 64, "reset_used.gguf");
  Drafter fresh(s, 64, "reset_fresh.gguf");
  // A block of 3 positions of hidden values each, passed to decode with a count of 3.
  const std::vector<float> block = random_row(3ull * s.hidden, 77);
  std::vector<float> collapsed(block.size()), normed(block.size());
  // The used drafter receives six rows and a decode before its reset, which changes the ring, the
  // window caches and the positions.
  inject_rows(used, 6, 500);
  ASSERT_EQ(tembrisol_v2_dspark_decode_hidden(used.rt, block.data(), 3, collapsed.data(), normed.data(), block.size()), 0)
      << last_error();
  ASSERT_EQ(tembrisol_v2_dspark_runtime_reset(used.rt), 0) << last_error();

  std::vector<float> collapsed_used(block.size()), normed_used(block.size());
  std::vector<float> collapsed_fresh(block.size()), normed_fresh(block.size());
  // Both drafters get the same two rows, seeds 40 and 41, so after a complete reset every output
  // and cache must match bit for bit.
  inject_rows(used, 2, 40);
  inject_rows(fresh, 2, 40);
  ASSERT_EQ(tembrisol_v2_dspark_decode_hidden(used.rt, block.data(), 3, collapsed_used.data(), normed_used.data(),
                                              block.size()), 0) << last_error();
  ASSERT_EQ(tembrisol_v2_dspark_decode_hidden(fresh.rt, block.data(), 3, collapsed_fresh.data(), normed_fresh.data(),
                                              block.size()), 0) << last_error();
  // Vector equality compares floats exactly. Any state the reset left behind would change these
  // outputs or the caches compared below.
  EXPECT_EQ(collapsed_used, collapsed_fresh);
  EXPECT_EQ(normed_used, normed_fresh);
  EXPECT_EQ(used.rt->cached_tokens, fresh.rt->cached_tokens);
  EXPECT_EQ(used.rt->kv_cache, fresh.rt->kv_cache);
  for (size_t L = 0; L < 2; ++L) {
    const auto& a = used.rt->decoder->layers[L];
    const auto& b = fresh.rt->decoder->layers[L];
    EXPECT_EQ(a.window_cache, b.window_cache);
    EXPECT_EQ(a.position, b.position);
  }
}

TEST(DsparkEncode, FusesTheTargetFeatures) {
  TinyDeepseek4Spec s = sidecar_spec();
  auto model = open_tiny(s, "encode.gguf");
  // T counts the sidecar's target layers, here 2, so the encoder takes 2 × 64 = 128 features.
  const uint64_t H = s.hidden, T = s.target_layers.size();
  const std::vector<float> features = random_row(H * T, 11, 3.0f);
  // The output is prefilled with -7, so any value the encoder failed to write would stand out.
  std::vector<float> out(H, -7.0f);
  ASSERT_EQ(tembrisol_v2_dspark_encode(model.get(), features.data(), H * T, out.data(), H), 0) << last_error();

  const std::vector<float> fc = tensor_floats(*model, "fc.weight");
  const std::vector<float> norm = tensor_floats(*model, "enc.output_norm.weight");
  std::vector<double> expected(H, 0.0);
  double squares = 0.0;
  for (uint64_t i = 0; i < H; ++i) {
    // fc is read row-major as H rows of H × T values. Output i is row i dotted with the whole
    // feature vector.
    for (uint64_t j = 0; j < H * T; ++j) expected[i] += static_cast<double>(fc[i * H * T + j]) * features[j];
    squares += expected[i] * expected[i];
  }
  const double r = std::sqrt(squares / H + s.eps);
  // The tolerance is tighter here than in the KV test: the result is compared as float rather than
  // read back from 16-bit halves.
  for (uint64_t i = 0; i < H; ++i) EXPECT_NEAR(out[i], expected[i] / r * norm[i], 1e-5) << i;

  struct Refusal {
    const TembrisolV2Model* model;
    const float* features;
    uint64_t count;
    float* out;
    uint64_t capacity;
    const char* text;
  };
  TinyDeepseek4Spec target = s;
  target.architecture = "deepseek4";
  auto target_model = open_tiny(target, "encode_target.gguf");
  // The feature count must equal exactly H × T, so both 64 and 129 are refused. The capacity only
  // has to reach H.
  for (const Refusal& r : {
           Refusal{nullptr, features.data(), H * T, out.data(), H,
                   "DSpark encoder arguments are required: the sidecar is null"},
           Refusal{model.get(), nullptr, H * T, out.data(), H, "DSpark encoder arguments are required: features is null"},
           Refusal{model.get(), features.data(), H * T, nullptr, H, "DSpark encoder arguments are required: output is null"},
           Refusal{target_model.get(), features.data(), H * T, out.data(), H, "not a DFlash/DSpark sidecar"},
           Refusal{model.get(), features.data(), H, out.data(), H,
                   "DSpark encoder feature shape is invalid: feature_count 64 (the sidecar takes 2 target layers x the "
                   "width 64 = 128), capacity 64 (at least 64)"},
           Refusal{model.get(), features.data(), H * T + 1, out.data(), H,
                   "DSpark encoder feature shape is invalid: feature_count 129 (the sidecar takes 2 target layers x "
                   "the width 64 = 128), capacity 64 (at least 64)"},
           Refusal{model.get(), features.data(), H * T, out.data(), H - 1,
                   "DSpark encoder feature shape is invalid: feature_count 128 (the sidecar takes 2 target layers x "
                   "the width 64 = 128), capacity 63 (at least 64)"},
       }) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(tembrisol_v2_dspark_encode(r.model, r.features, r.count, r.out, r.capacity), -1);
    EXPECT_EQ(last_error(), r.text);
  }

  // The norm is looked up after the projection; a missing projection fails
  // with the product's own text.
  TinyDeepseek4Spec no_norm = s;
  no_norm.omit = {"enc.output_norm.weight"};
  auto no_norm_model = open_tiny(no_norm, "encode_no_norm.gguf");
  // With the projection present and the norm absent, the encoder reports its own norm-missing
  // text.
  EXPECT_EQ(tembrisol_v2_dspark_encode(no_norm_model.get(), features.data(), H * T, out.data(), H), -1);
  EXPECT_EQ(last_error(), "DSpark encoder norm is missing");
  TinyDeepseek4Spec no_fc = s;
  no_fc.omit = {"fc.weight"};
  auto no_fc_model = open_tiny(no_fc, "encode_no_fc.gguf");
  EXPECT_EQ(tembrisol_v2_dspark_encode(no_fc_model.get(), features.data(), H * T, out.data(), H), -1);
  // Without the projection weight, the failure carries the generic tensor-lookup text instead.
  EXPECT_EQ(last_error(), "tensor not found: fc.weight");
}

}  // namespace
