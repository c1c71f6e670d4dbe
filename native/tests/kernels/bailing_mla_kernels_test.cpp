// The Bailing latent-attention kernels as emulated corpus entries: the decode
// pipeline and its single-kernel form, the prompt-tile kernels, against a
// double reference of the absorbed attention; the variants the text keeps bit
// for bit (projections, the three score kernels, one split, the decode and
// prefill rotations) compared bit for bit; the shapes the kernels refuse
// leave their outputs untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bailing_test_util.h"

namespace {

using bailing_test::ceil_div;
using bailing_test::expect_near_all;
using bailing_test::expect_same_bits;
using bailing_test::run;
using corpus_test::normal_values;

// Every output buffer is filled with this value before a launch, so a slot that still holds it
// afterwards was never written. The refusal tests, the masked prefill slots and the untouched
// cache rows all check for it exactly.
constexpr float kSentinel = 7.25f;

struct Geometry {
  // qk_nope and qk_rope split each head's query and key width, v_head_dim is the value width, and
  // kv_lora is the latent width each cache position holds.
  int heads, qk_nope, qk_rope, v_head_dim, kv_lora;
  // Each head's block of kv_b has qk_nope key rows followed by v_head_dim value rows, each kv_lora
  // wide; with 24 and 20 that is 44 rows per head.
  int kv_b_rows() const { return qk_nope + v_head_dim; }
};

// One layer's decoded kv_b and a cache of `positions` latent rows and rope keys.
struct Layer {
  Geometry g;
  int positions;
  std::vector<float> kv_b, latents, rope_keys;
  // The three tensors draw from seeds seed, seed + 1 and seed + 2, so fixtures built with the same
  // seed see the same cache. kv_b has the smaller spread 0.15 and the cache 0.5.
  Layer(const Geometry& geometry, int positions_, unsigned seed)
      : g(geometry),
        positions(positions_),
        kv_b(normal_values(static_cast<size_t>(g.heads) * g.kv_b_rows() * g.kv_lora, seed, 0.15f)),
        latents(normal_values(static_cast<size_t>(positions) * g.kv_lora, seed + 1, 0.5f)),
        rope_keys(normal_values(static_cast<size_t>(positions) * g.qk_rope, seed + 2, 0.5f)) {}
  // Row-major index into [head][row][c]. With 44 rows and kv_lora 80, head 1, row 2, c 3 lands at
  // (1 * 44 + 2) * 80 + 3 = 3683; the value rows start at row qk_nope.
  double kv_b_at(int head, int row, int c) const {
    return kv_b[(static_cast<size_t>(head) * g.kv_b_rows() + row) * g.kv_lora + c];
  }
};

// The absorbed attention, in double, of one query of `head` whose
// non-rotary part is already pulled through the key half (`projected`), over
// positions 0 .. visible - 1; the output scaled by `gate`.
struct QueryReference {
  // Each stage is kept so every kernel of the pipeline can be compared against its own
  // intermediate: kv_lora entries for projected and accumulated, one per visible position for
  // scores and weights, and v_head_dim for output.
  std::vector<double> projected, scores, weights, accumulated, output;
};

// projected is taken by value and moved in. Each score is the latent dot product plus the rotary
// dot product, scaled by 1 / sqrt(qk_nope + qk_rope); for 24 + 16 that is 1 / sqrt(40), about
// 0.158.
QueryReference reference_query(const Layer& l, int head, std::vector<double> projected, const float* q_rope,
                               int visible, double gate = 1.0) {
  const Geometry& g = l.g;
  QueryReference r;
  r.projected = std::move(projected);
  const double scale = 1.0 / std::sqrt(double(g.qk_nope + g.qk_rope));
  // Subtracting the maximum before exponentiating keeps exp from overflowing. With visible 0 the
  // scores and weights stay empty and the output is all zeros.
  double maximum = -1e300;
  for (int p = 0; p < visible; ++p) {
    double s = 0.0;
    for (int c = 0; c < g.kv_lora; ++c) s += r.projected[c] * l.latents[static_cast<size_t>(p) * g.kv_lora + c];
    for (int i = 0; i < g.qk_rope; ++i) s += double(q_rope[i]) * l.rope_keys[static_cast<size_t>(p) * g.qk_rope + i];
    r.scores.push_back(s * scale);
    maximum = std::max(maximum, s * scale);
  }
  double total = 0.0;
  for (double s : r.scores) total += std::exp(s - maximum);
  for (double s : r.scores) r.weights.push_back(std::exp(s - maximum) / total);
  r.accumulated.assign(g.kv_lora, 0.0);
  // The value phase stays in latent space: the weights combine latent rows first, and only the
  // kv_lora-wide sum meets the value half of kv_b below.
  for (int p = 0; p < visible; ++p)
    for (int c = 0; c < g.kv_lora; ++c)
      r.accumulated[c] += r.weights[p] * l.latents[static_cast<size_t>(p) * g.kv_lora + c];
  for (int v = 0; v < g.v_head_dim; ++v) {
    double o = 0.0;
    // Rows qk_nope + v of kv_b are the value rows, so the output is the value half times the
    // accumulated latent, scaled by the gate (1 for decode, a sigmoid for prefill).
    for (int c = 0; c < g.kv_lora; ++c) o += l.kv_b_at(head, g.qk_nope + v, c) * r.accumulated[c];
    r.output.push_back(o * gate);
  }
  return r;
}

// Pulls the non-rotary query through the key half of kv_b: projected[c] sums q_nope[i] *
// kv_b[head][i][c] over the qk_nope key rows. The result is kv_lora wide and scores directly
// against cached latents.
std::vector<double> reference_projection(const Layer& l, int head, const float* q_nope) {
  std::vector<double> projected(l.g.kv_lora, 0.0);
  for (int c = 0; c < l.g.kv_lora; ++c)
    for (int i = 0; i < l.g.qk_nope; ++i) projected[c] += double(q_nope[i]) * l.kv_b_at(head, i, c);
  return projected;
}

// ---------------------------------------------------------------------------
// Decode: one token's query over the whole cache.

struct Decode {
  Layer layer;
  std::vector<float> query_nope, query_rope;
  std::vector<QueryReference> want;
  // The queries use seeds seed + 3 and seed + 4, after the layer's three. The double reference for
  // every head is computed once here, over all positions, before any kernel runs.
  Decode(const Geometry& g, int positions, unsigned seed)
      : layer(g, positions, seed),
        query_nope(normal_values(static_cast<size_t>(g.heads) * g.qk_nope, seed + 3)),
        query_rope(normal_values(static_cast<size_t>(g.heads) * g.qk_rope, seed + 4)) {
    for (int h = 0; h < g.heads; ++h) {
      want.push_back(reference_query(
          layer, h, reference_projection(layer, h, query_nope.data() + static_cast<size_t>(h) * g.qk_nope),
          query_rope.data() + static_cast<size_t>(h) * g.qk_rope, positions));
    }
  }
  const Geometry& g() const { return layer.g; }
  // A per-head field of the reference, flattened head after head.
  std::vector<double> flat(std::vector<double> QueryReference::*field) const {
    std::vector<double> out;
    // Concatenating head after head gives the same [head][...] order the kernels write, so the
    // flat vector compares element for element with a kernel's output.
    for (const QueryReference& r : want) out.insert(out.end(), (r.*field).begin(), (r.*field).end());
    return out;
  }
  // Sizes of the head-major buffers: one kv_lora row per head for projections and accumulations,
  // and one positions row per head for scores and weights.
  size_t latent_values() const { return static_cast<size_t>(g().heads) * g().kv_lora; }
  size_t score_values() const { return static_cast<size_t>(g().heads) * layer.positions; }
};

// Returns the kernel's output, with any unwritten slots still at kSentinel. Both forms get heads +
// 1 blocks in x. The fused form spreads the latent width over y blocks of 32 threads, so kv_lora
// 80 needs 3 blocks with the last half used; the plain form runs one 64-thread block per x index.
std::vector<float> project(const Decode& d, const char* kernel) {
  const Geometry& g = d.g();
  std::vector<float> projected(d.latent_values(), kSentinel);
  const bool fused = std::string(kernel) == "bailing_mla_project_fused";
  EXPECT_EQ(run(kernel, g.heads + 1, fused ? ceil_div(g.kv_lora, 32) : 1, fused ? 32 : 64, d.query_nope.data(),
                d.layer.kv_b.data(), projected.data(), g.heads, g.qk_nope, g.v_head_dim, g.kv_lora),
            0);
  return projected;
}

std::vector<float> scores(const Decode& d, const std::vector<float>& projected, const char* kernel) {
  const Geometry& g = d.g();
  const int positions = d.layer.positions;
  std::vector<float> out(d.score_values(), kSentinel);
  const std::string name = kernel;
  // The default grid has one x block per head and one y block per 8 positions, so 37 positions
  // give 5. The pair kernel covers two heads per block, so 3 heads need 2 blocks and the second
  // holds one head. The fused kernel drops the head axis from the grid.
  unsigned gx = g.heads, gy = ceil_div(positions, 8);
  if (name == "bailing_mla_scores_pair") gx = ceil_div(g.heads, 2);
  if (name == "bailing_mla_scores_fused") gx = ceil_div(positions, 8), gy = 1;
  EXPECT_EQ(run(kernel, gx, gy, 256, projected.data(), d.query_rope.data(), d.layer.latents.data(),
                d.layer.rope_keys.data(), out.data(), positions, g.heads, g.qk_nope, g.qk_rope, g.kv_lora),
            0);
  return out;
}

std::vector<float> value_phase(const Decode& d, const std::vector<float>& weights, const char* kernel, int splits) {
  const Geometry& g = d.g();
  const int positions = d.layer.positions;
  const std::string name = kernel;
  // Holds one kv_lora row per head for each split; with splits at most 1 this is a single
  // accumulated buffer.
  std::vector<float> out(d.latent_values() * std::max(1, splits), kSentinel);
  if (name == "bailing_mla_accumulate") {
    EXPECT_EQ(run(kernel, g.heads, ceil_div(g.kv_lora, 32), 32, weights.data(), d.layer.latents.data(), out.data(),
                  positions, g.heads, g.kv_lora),
              0);
  } else {
    // The split kernel launches one x block per (head, split) pair, while the fused kernel
    // launches one per split. Both take the split count as their last argument.
    const unsigned gx = name == "bailing_mla_accumulate_split" ? g.heads * splits : splits;
    EXPECT_EQ(run(kernel, gx, ceil_div(g.kv_lora, 32), 32, weights.data(), d.layer.latents.data(), out.data(),
                  positions, g.heads, g.kv_lora, splits),
              0);
  }
  return out;
}

std::vector<float> output(const Decode& d, const std::vector<float>& accumulated, const char* kernel) {
  const Geometry& g = d.g();
  std::vector<float> out(static_cast<size_t>(g.heads) * g.v_head_dim, kSentinel);
  const bool fused = std::string(kernel) == "bailing_mla_output_fused";
  // The fused output spreads the value width over y blocks of 8 rows at 256 threads, so v_head_dim
  // 20 takes 3 blocks. The plain form runs one 64-thread block per head.
  EXPECT_EQ(run(kernel, g.heads, fused ? ceil_div(g.v_head_dim, 8) : 1, fused ? 256 : 64, accumulated.data(),
                d.layer.kv_b.data(), out.data(), g.heads, g.qk_nope, g.v_head_dim, g.kv_lora),
            0);
  return out;
}

// Runs the whole decode in one launch with heads + 1 blocks. scratch holds the per-head scores
// between its phases, and out receives heads * v_head_dim values.
std::vector<float> single_kernel(const Decode& d, int kv_lora, unsigned threads = 128) {
  const Geometry& g = d.g();
  std::vector<float> scratch(d.score_values(), kSentinel);
  std::vector<float> out(static_cast<size_t>(g.heads) * g.v_head_dim, kSentinel);
  EXPECT_EQ(run("bailing_mla_attention", g.heads + 1, 1, threads, d.query_nope.data(), d.query_rope.data(),
                d.layer.kv_b.data(), d.layer.latents.data(), d.layer.rope_keys.data(), scratch.data(), out.data(),
                d.layer.positions, g.heads, g.qk_nope, g.qk_rope, g.v_head_dim, kv_lora),
            0);
  // For these shapes a refusal is expected, so the scores scratch must come back untouched;
  // callers check out themselves.
  if (kv_lora > 512 || threads != 128) {
    for (float v : scratch) EXPECT_EQ(v, kSentinel) << "scores written";
  }
  return out;
}

// Widths that leave partial warps and blocks everywhere; 3 heads leave the
// pair kernel an odd last block, 18 heads give the fused kernels a second
// group of heads.
class BailingMlaDecode : public ::testing::TestWithParam<int> {};

TEST_P(BailingMlaDecode, PipelineMatchesTheReferenceAndItsTwinsAgreeBitForBit) {
  // Heads come from the parameter. qk_nope 24, qk_rope 16, v_head_dim 20, kv_lora 80 and 37
  // positions, none a multiple of 32, with seed 11.
  const Decode d({GetParam(), 24, 16, 20, 80}, 37, 11);
  const std::vector<float> projected = project(d, "bailing_mla_project");
  expect_same_bits(project(d, "bailing_mla_project_fused"), projected, "fused projection");
  // Only the first projection is compared to the reference. The fused one is held to it bit for
  // bit, and every later stage consumes this same float vector.
  expect_near_all(projected, d.flat(&QueryReference::projected), 2e-5, "projection");

  std::vector<float> weights = scores(d, projected, "bailing_mla_scores");
  expect_same_bits(scores(d, projected, "bailing_mla_scores_pair"), weights, "pair scores");
  expect_same_bits(scores(d, projected, "bailing_mla_scores_fused"), weights, "fused scores");
  expect_near_all(weights, d.flat(&QueryReference::scores), 2e-5, "scores");

  // The softmax works in place on weights, one row of positions per head, so after this call the
  // buffer holds weights rather than scores.
  ASSERT_EQ(run("bailing_mla_softmax", d.g().heads + 1, 1, 128, weights.data(), d.layer.positions, d.g().heads), 0);
  expect_near_all(weights, d.flat(&QueryReference::weights), 2e-5, "weights");

  const std::vector<float> accumulated = value_phase(d, weights, "bailing_mla_accumulate", 1);
  // One split written straight into the accumulated buffer, as the runtime does.
  expect_same_bits(value_phase(d, weights, "bailing_mla_accumulate_fused", 1), accumulated, "one fused split");
  expect_near_all(accumulated, d.flat(&QueryReference::accumulated), 2e-5, "accumulated");

  // The three output routes share one expected vector from the double reference and are compared
  // by tolerance, not by bits.
  const std::vector<double> want = d.flat(&QueryReference::output);
  expect_near_all(output(d, accumulated, "bailing_mla_output"), want, 2e-5, "output");
  expect_near_all(output(d, accumulated, "bailing_mla_output_fused"), want, 2e-5, "fused output");
  // single_kernel starts again from the raw queries, so it checks the whole chain rather than
  // reusing the accumulated buffer above.
  expect_near_all(single_kernel(d, d.g().kv_lora), want, 2e-5, "single kernel");
}

INSTANTIATE_TEST_SUITE_P(Heads, BailingMlaDecode, ::testing::Values(3, 18));

TEST(BailingMlaDecodeSplits, EverySplitCountSumsTheWholeContext) {
  // 5 heads, kv_lora 70 and 37 positions, with seed 23.
  const Decode d({5, 16, 8, 12, 70}, 37, 23);
  std::vector<float> weights(d.score_values());
  // The weights are the double reference rounded to float, so the value phase is tested without
  // depending on the score and softmax kernels.
  for (int h = 0; h < d.g().heads; ++h)
    for (int p = 0; p < d.layer.positions; ++p) weights[h * d.layer.positions + p] = float(d.want[h].weights[p]);
  const std::vector<float> whole = value_phase(d, weights, "bailing_mla_accumulate", 1);
  // 64 splits of 37 positions leave empty splits, which store zeros.
  for (int splits : {1, 4, 64}) {
    const std::string what = std::to_string(splits) + " splits";
    // partials holds one kv_lora row per head for each split. The fused form must write the same
    // bits as the plain split kernel for every split count.
    const std::vector<float> partials = value_phase(d, weights, "bailing_mla_accumulate_split", splits);
    expect_same_bits(value_phase(d, weights, "bailing_mla_accumulate_fused", splits), partials, what);
    std::vector<float> reduced(d.latent_values(), kSentinel);
    ASSERT_EQ(run("bailing_mla_accumulate_reduce", d.g().heads, ceil_div(d.g().kv_lora, 32), 32, partials.data(),
                  reduced.data(), d.g().heads, d.g().kv_lora, splits),
              0);
    // With one split the reduction adds a single partial, so it must equal the unsplit
    // accumulation bit for bit. With more splits the summation order differs, and only the
    // tolerance against the reference holds.
    if (splits == 1) {
      expect_same_bits(reduced, whole, what);
    } else {
      expect_near_all(reduced, d.flat(&QueryReference::accumulated), 2e-5, what);
    }
    for (int s = 0; s < splits; ++s) {
      // Split s covers positions from 37 * s / splits up to but not including 37 * (s + 1) /
      // splits, and it is empty when the two bounds are equal. With 64 splits, s = 0 gives 0 and
      // 37 / 64 = 0, so that split is empty and its partial must be all zeros.
      if ((37 * (s + 1)) / splits != (37 * s) / splits) continue;
      for (size_t i = 0; i < d.latent_values(); ++i) ASSERT_EQ(partials[s * d.latent_values() + i], 0.0f) << what;
    }
  }
}

TEST(BailingMlaDecodeSingleKernel, OnePositionGivesTheValueHalfOfItsLatent) {
  // A single cached position, with 2 heads, qk_nope 16, v_head_dim 12, kv_lora 70 and seed 31.
  const Decode d({2, 16, 8, 12, 70}, 1, 31);
  const std::vector<float> out = single_kernel(d, 70);
  for (int h = 0; h < 2; ++h) {
    for (int r = 0; r < 12; ++r) {
      float want = 0.0f;  // the weight is exactly 1, so the value phase copies the latent row
      // The expected value is summed in float over ascending c, with the value rows starting at
      // qk_nope = 16. Because the comparison is on bits, the kernel's output must equal exactly
      // this sequential float sum.
      for (int c = 0; c < 70; ++c) want += float(d.layer.kv_b_at(h, 16 + r, c)) * d.layer.latents[c];
      EXPECT_EQ(corpus_test::bits_of(out[h * 12 + r]), corpus_test::bits_of(want)) << h << " " << r;
    }
  }
}

TEST(BailingMlaDecodeSingleKernel, LatentsPast512OrOtherBlocksWriteNothing) {
  // kv_lora 513 is one past the 512 the single kernel accepts. The second fixture is in range but
  // launched with 64 threads instead of 128. Both outputs must stay at kSentinel.
  const Decode d({2, 8, 8, 8, 513}, 3, 41);
  for (float v : single_kernel(d, 513)) EXPECT_EQ(v, kSentinel);
  const Decode small({2, 8, 8, 8, 64}, 3, 43);
  for (float v : single_kernel(small, 64, 64)) EXPECT_EQ(v, kSentinel);
}

TEST(BailingMlaSoftmax, EqualScoresGiveEqualWeightsAndNoMassGivesZeros) {
  // 300 positions are more than the 128 threads of the block that handles each row.
  const int positions = 300;
  std::vector<float> rows(3 * positions);
  for (int p = 0; p < positions; ++p) {
    rows[p] = 2.5f;
    rows[positions + p] = -INFINITY;  // no exponential survives: the sum is 0
    // Only position 123 scores 80, and the others trail it by 160. exp(-160) is below the smallest
    // float, so the weights are exactly 1 and 0.
    rows[2 * positions + p] = p == 123 ? 80.0f : -80.0f;
  }
  // Three rows get exactly three blocks; no extra block is launched here.
  ASSERT_EQ(run("bailing_mla_softmax", 3, 1, 128, rows.data(), positions, 3), 0);
  for (int p = 0; p < positions; ++p) {
    // Equal scores each give exp(0) = 1, so every weight must be exactly 1 / 300 in float.
    ASSERT_EQ(rows[p], 1.0f / positions) << p;
    ASSERT_EQ(rows[positions + p], 0.0f) << p;
    ASSERT_EQ(rows[2 * positions + p], p == 123 ? 1.0f : 0.0f) << p;
  }
}

// ---------------------------------------------------------------------------
// Prefill: a tile of rows at base_position, causal over the cache.

struct Tile {
  Layer layer;  // its latents and rope keys are the cache up to base + rows
  // The tile's rows start at position base. capacity is the stride of each score row and is 5
  // slots longer than the cache, so the slots past the last visible position can be checked for
  // untouched values.
  int rows, base, capacity;
  // projected is the already absorbed non-rotary query, kv_lora values per head per row, drawn
  // directly rather than computed from kv_b. gates holds one pre-sigmoid value per query.
  std::vector<float> projected, query_rope, gates;
  Tile(const Geometry& g, int rows_, int base_, unsigned seed)
      : layer(g, base_ + rows_, seed),
        rows(rows_),
        base(base_),
        capacity(base_ + rows_ + 5),
        projected(normal_values(static_cast<size_t>(rows_) * g.heads * g.kv_lora, seed + 3, 0.6f)),
        query_rope(normal_values(static_cast<size_t>(rows_) * g.heads * g.qk_rope, seed + 4)),
        gates(normal_values(static_cast<size_t>(rows_) * g.heads, seed + 5, 2.0f)) {
    // A zero gate makes the first query's sigmoid exactly 0.5, so one output is scaled by a known
    // factor.
    gates[0] = 0.0f;
  }
  const Geometry& g() const { return layer.g; }
  // Queries run row after row with heads inner, so query q is head q % heads of row q / heads.
  int queries() const { return rows * g().heads; }
  // Causal limit: row r sits at position base + r and sees positions 0 .. base + r. With 2 heads
  // and base 3, query 5 is row 2 and sees 6 positions.
  int visible(int q) const { return base + q / g().heads + 1; }
  QueryReference want(int q) const {
    const size_t latent = static_cast<size_t>(g().kv_lora);
    // Slices out query q's projected row and rotary part and uses its gate's sigmoid; the cache is
    // the whole layer, cut at visible(q).
    return reference_query(
        layer, q % g().heads, std::vector<double>(projected.begin() + q * latent, projected.begin() + (q + 1) * latent),
        query_rope.data() + static_cast<size_t>(q) * g().qk_rope, visible(q), bailing_test::sigmoid(gates[q]));
  }
};

std::vector<float> tile_scores(const Tile& t, const char* kernel) {
  const Geometry& g = t.g();
  // One capacity-wide row per query; slots at or past visible keep kSentinel unless a kernel
  // writes them.
  std::vector<float> out(static_cast<size_t>(t.queries()) * t.capacity, kSentinel);
  const bool gemm = std::string(kernel) == "bailing_mla_scores_rows_gemm";
  // The GEMM form tiles 64 queries by 64 positions, so 80 queries take 2 x blocks and 43 positions
  // take 1 y block. The row form uses one x block per query and one y block per 8 positions, which
  // is 6 for 43.
  const unsigned gx = gemm ? ceil_div(t.queries(), 64) : t.queries();
  const unsigned gy = gemm ? ceil_div(t.base + t.rows, 64) : ceil_div(t.base + t.rows, 8);
  EXPECT_EQ(
      run(kernel, gx, gy, 256, t.projected.data(), t.query_rope.data(), t.layer.latents.data(),
          t.layer.rope_keys.data(), out.data(), t.rows, t.base, t.capacity, g.heads, g.qk_nope, g.qk_rope, g.kv_lora),
      0);
  return out;
}

// 40 rows of 2 heads: 80 queries, two query tiles of the GEMMs (the second
// partial), whole tiles above the diagonal; visible ranges past 16 positions.
TEST(BailingMlaPrefill, ScoresBothWaysSkipTheMaskedSlots) {
  // 2 heads, kv_lora 72 and 40 rows from base 3, so the cache holds 43 positions and capacity is
  // 48; seed 51.
  const Tile t({2, 16, 16, 12, 72}, 40, 3, 51);
  const std::vector<float> warp = tile_scores(t, "bailing_mla_scores_rows");
  const std::vector<float> gemm = tile_scores(t, "bailing_mla_scores_rows_gemm");
  for (int q = 0; q < t.queries(); ++q) {
    const QueryReference r = t.want(q);
    for (int p = 0; p < t.capacity; ++p) {
      const size_t at = static_cast<size_t>(q) * t.capacity + p;
      // Slots past the causal limit, including the 5 past the cache, must keep kSentinel in both
      // forms.
      if (p >= t.visible(q)) {
        ASSERT_EQ(warp[at], kSentinel) << q << " " << p;
        ASSERT_EQ(gemm[at], kSentinel) << q << " " << p;
        continue;
      }
      // The tolerance grows with the score's magnitude: it is 2e-5 absolute near zero and becomes
      // relative for large scores.
      ASSERT_NEAR(warp[at], r.scores[p], 2e-5 * (1 + std::fabs(r.scores[p]))) << q << " " << p;
      ASSERT_NEAR(gemm[at], r.scores[p], 2e-5 * (1 + std::fabs(r.scores[p]))) << q << " " << p;
    }
  }
}

// The three-step value phase (either accumulate) and the fused online
// softmax give the reference; the gated output follows.
TEST(BailingMlaPrefill, ThreeStepAndFusedAgreeWithTheReference) {
  // base 0 runs a single row at position 0, and base 3 runs 40 rows as in the score test; both use
  // seed 61.
  for (const int base : {0, 3}) {
    const Tile t({2, 16, 16, 12, 72}, base == 0 ? 1 : 40, base, 61);
    const Geometry& g = t.g();
    const std::string what = "base " + std::to_string(base);
    std::vector<float> weights = tile_scores(t, "bailing_mla_scores_rows");
    // softmax_rows turns each query's scores into weights in place over its visible slots, using
    // queries + 1 blocks.
    ASSERT_EQ(
        run("bailing_mla_softmax_rows", t.queries() + 1, 1, 128, weights.data(), t.rows, t.base, t.capacity, g.heads),
        0);
    const size_t latent_values = static_cast<size_t>(t.queries()) * g.kv_lora;
    std::vector<float> serial(latent_values, kSentinel), gemm(latent_values, kSentinel),
        fused(latent_values, kSentinel);
    ASSERT_EQ(run("bailing_mla_accumulate_rows", t.queries(), ceil_div(g.kv_lora, 32), 32, weights.data(),
                  t.layer.latents.data(), serial.data(), t.rows, t.base, t.capacity, g.heads, g.kv_lora),
              0);
    // The GEMM accumulation tiles 64 queries by 64 latent columns with 256 threads, so kv_lora 72
    // needs 2 y blocks.
    ASSERT_EQ(run("bailing_mla_accumulate_rows_gemm", ceil_div(t.queries(), 64), ceil_div(g.kv_lora, 64), 256,
                  weights.data(), t.layer.latents.data(), gemm.data(), t.rows, t.base, t.capacity, g.heads, g.kv_lora),
              0);
    // The fused kernel starts from projected and the rotary query, not from weights, and writes
    // the accumulated latents directly with 512 threads per query.
    ASSERT_EQ(run("bailing_mla_fused_rows", t.queries(), 1, 512, t.projected.data(), t.query_rope.data(),
                  t.layer.latents.data(), t.layer.rope_keys.data(), fused.data(), t.rows, t.base, g.heads, g.qk_nope,
                  g.qk_rope, g.kv_lora),
              0);
    std::vector<double> want, want_output;
    for (int q = 0; q < t.queries(); ++q) {
      const QueryReference r = t.want(q);
      want.insert(want.end(), r.accumulated.begin(), r.accumulated.end());
      want_output.insert(want_output.end(), r.output.begin(), r.output.end());
    }
    expect_near_all(serial, want, 2e-5, what + " serial");
    expect_near_all(gemm, want, 2e-5, what + " gemm");
    expect_near_all(fused, want, 2e-5, what + " fused");
    if (base == 0) {
      // One row at position 0: its weight is exactly 1 in both forms.
      const std::vector<float> latent(t.layer.latents.begin(), t.layer.latents.begin() + g.kv_lora);
      for (int h = 0; h < g.heads; ++h) {
        const std::vector<float> row(serial.begin() + h * g.kv_lora, serial.begin() + (h + 1) * g.kv_lora);
        expect_same_bits(row, latent, "serial head " + std::to_string(h));
        expect_same_bits(std::vector<float>(fused.begin() + h * g.kv_lora, fused.begin() + (h + 1) * g.kv_lora), latent,
                         "fused head " + std::to_string(h));
      }
    }
    std::vector<float> out(static_cast<size_t>(t.queries()) * g.v_head_dim, kSentinel);
    // The output takes the serial accumulation and applies each query's sigmoid gate, including
    // the 0.5 of query 0.
    ASSERT_EQ(run("bailing_mla_output_rows", t.queries() + 1, 1, 64, serial.data(), t.layer.kv_b.data(), t.gates.data(),
                  out.data(), t.rows, g.heads, g.qk_nope, g.v_head_dim, g.kv_lora),
              0);
    expect_near_all(out, want_output, 2e-5, what + " gated output");
  }
}

TEST(BailingMlaPrefill, FusedRowsRefusesOtherBlocksAndWideLatents) {
  // The first shape has 600 latents with 512 threads, the count the 72-wide test runs with. The
  // second has 64 latents with 256 threads. The kernel refuses both, so out must keep kSentinel.
  const Tile wide({1, 8, 8, 8, 600}, 2, 0, 71);
  const Tile narrow({1, 8, 8, 8, 64}, 2, 0, 73);
  for (const auto& [t, threads] : {std::pair<const Tile*, unsigned>{&wide, 512}, {&narrow, 256}}) {
    std::vector<float> out(static_cast<size_t>(t->queries()) * t->g().kv_lora, kSentinel);
    ASSERT_EQ(run("bailing_mla_fused_rows", t->queries(), 1, threads, t->projected.data(), t->query_rope.data(),
                  t->layer.latents.data(), t->layer.rope_keys.data(), out.data(), t->rows, t->base, t->g().heads,
                  t->g().qk_nope, t->g().qk_rope, t->g().kv_lora),
              0);
    for (float v : out) ASSERT_EQ(v, kSentinel);
  }
}

// The prompt tile's cache rows and queries: the latent normalised with its
// gain, the rope key and the query heads rotated at each row's position,
// exactly as the decode kernels rotate them one token at a time.
TEST(BailingMlaPrefill, PrepareRowsWritesTheCacheAsTheDecodeStepsDo) {
  // 3 heads, 300 latent channels and 4 rows at base 9; each query head is 26 wide, with its rotary
  // part trailing.
  const int heads = 3, qk_nope = 10, qk_rope = 16, kv_lora = 300, rows = 4, base = 9;
  const float epsilon = 1e-6f, theta = 10000.0f;
  const int width = qk_nope + qk_rope;
  // Each compressed row holds kv_lora latent values followed by qk_rope raw key values.
  const std::vector<float> compressed = normal_values(static_cast<size_t>(rows) * (kv_lora + qk_rope), 81);
  const std::vector<float> query = normal_values(static_cast<size_t>(rows) * heads * width, 82);
  const std::vector<float> gain = normal_values(kv_lora, 83);
  // A capacity of 15 leaves 9 slots before base and 2 after the tile, and all of them must stay at
  // kSentinel.
  const int capacity = base + rows + 2;
  std::vector<float> latents(static_cast<size_t>(capacity) * kv_lora, kSentinel);
  std::vector<float> rope_keys(static_cast<size_t>(capacity) * qk_rope, kSentinel);
  std::vector<float> nope(static_cast<size_t>(rows) * heads * qk_nope, kSentinel);
  std::vector<float> rope(static_cast<size_t>(rows) * heads * qk_rope, kSentinel);
  ASSERT_EQ(
      run("bailing_mla_prepare_rows", rows + 1, 1, 256, compressed.data(), query.data(), gain.data(), latents.data(),
          rope_keys.data(), nope.data(), rope.data(), rows, base, heads, qk_nope, qk_rope, kv_lora, epsilon, theta),
      0);
  for (int p = 0; p < capacity; ++p) {
    const int r = p - base;
    // r is clamped at 0 so the pointer stays inside compressed for cache slots before base. Those
    // slots take the branch below and never read it.
    const float* source = compressed.data() + static_cast<size_t>(std::max(r, 0)) * (kv_lora + qk_rope);
    if (r < 0 || r >= rows) {
      for (int i = 0; i < kv_lora; ++i) ASSERT_EQ(latents[static_cast<size_t>(p) * kv_lora + i], kSentinel);
      for (int i = 0; i < qk_rope; ++i) ASSERT_EQ(rope_keys[static_cast<size_t>(p) * qk_rope + i], kSentinel);
      continue;
    }
    double squares = 0.0;
    for (int i = 0; i < kv_lora; ++i) squares += double(source[i]) * source[i];
    // RMS normalisation: inverse is 1 / sqrt(mean of squares + epsilon), and each value is scaled
    // by it and by its gain.
    const double inverse = 1.0 / std::sqrt(squares / kv_lora + epsilon);
    for (int i = 0; i < kv_lora; ++i) {
      const double want = source[i] * inverse * gain[i];
      ASSERT_NEAR(latents[static_cast<size_t>(p) * kv_lora + i], want, 2e-6 * (1 + std::fabs(want))) << p << " " << i;
    }
    // The decode step: copy the raw key, rotate it as one head of rope width.
    std::vector<float> key(source + kv_lora, source + kv_lora + qk_rope);
    // The decode path rotates one head whose whole qk_rope width is rotary, at the absolute
    // position p. It must give the same bits the prepare kernel stored.
    ASSERT_EQ(run("bailing_partial_rope", 1, 1, 64, key.data(), 1, qk_rope, qk_rope, p, theta), 0);
    expect_same_bits(std::vector<float>(rope_keys.begin() + static_cast<long>(p) * qk_rope,
                                        rope_keys.begin() + static_cast<long>(p + 1) * qk_rope),
                     key, "rope key at " + std::to_string(p));
    for (int j = 0; j < qk_rope / 2; ++j) {
      double e, o;
      // rotate_reference rotates the adjacent pair (2j, 2j + 1) as frequency index j. The kernel's
      // key is held to that double value within 1e-5.
      bailing_test::rotate_reference(source[kv_lora + 2 * j], source[kv_lora + 2 * j + 1], j, qk_rope, p, theta, &e,
                                     &o);
      ASSERT_NEAR(key[2 * j], e, 1e-5);
      ASSERT_NEAR(key[2 * j + 1], o, 1e-5);
    }
    // The decode query: rotate the heads' trailing channels, then split.
    std::vector<float> q(query.begin() + static_cast<long>(r) * heads * width,
                         query.begin() + static_cast<long>(r + 1) * heads * width);
    std::vector<float> split_nope(static_cast<size_t>(heads) * qk_nope),
        split_rope(static_cast<size_t>(heads) * qk_rope);
    // Each head is 26 wide, and only its trailing 16 channels rotate, at position p, before the
    // split into nope and rope parts.
    ASSERT_EQ(run("bailing_partial_rope", heads, 1, 64, q.data(), heads, width, qk_rope, p, theta), 0);
    ASSERT_EQ(run("bailing_split_query", heads, 1, 128, static_cast<const float*>(q.data()), split_nope.data(),
                  split_rope.data(), heads, qk_nope, qk_rope),
              0);
    expect_same_bits(std::vector<float>(nope.begin() + static_cast<long>(r) * heads * qk_nope,
                                        nope.begin() + static_cast<long>(r + 1) * heads * qk_nope),
                     split_nope, "query nope of row " + std::to_string(r));
    expect_same_bits(std::vector<float>(rope.begin() + static_cast<long>(r) * heads * qk_rope,
                                        rope.begin() + static_cast<long>(r + 1) * heads * qk_rope),
                     split_rope, "query rope of row " + std::to_string(r));
    // The non-rotary part passes through unchanged, so it must equal the raw query values exactly.
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < qk_nope; ++i)
        ASSERT_EQ(split_nope[h * qk_nope + i], query[(static_cast<size_t>(r) * heads + h) * width + i]);
  }
}

}  // namespace
