// Which kernels a rows projection launches, read from the rows forward's
// launch counters (switched on here, as each ctest runs in its own process;
// run alone when the whole program runs at once): Q8 activations on
// 256-multiple widths, one quantisation per distinct input, the eight-row
// kernels up to 8 rows and on the CPU backend the native whole-prompt (MMQ)
// kernel above, the float-activation products otherwise, expert models on
// the CPU backend; the importance matrix; the MMQ launch geometry; the
// "[dense]" trace once per line.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/rows_projection.h"
#include "runtime/kernel_program.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// A rows context bound to the first `rows` rows of a prepared runtime, its
// `normed` rows filled with values.
struct BoundRows {
  tv::RowsForwardContext ctx;
  BoundRows(NativeRuntime& rt, uint32_t rows) {
    const tv::ArchConfig& c = rt.model->config;
    ctx.rt = &rt;
    ctx.hidden_width = static_cast<int32_t>(c.embedding_length);
    ctx.experts = static_cast<int32_t>(c.expert_count);
    ctx.experts_used = static_cast<int32_t>(c.expert_used_count);
    ctx.ffn_width = static_cast<int32_t>(rt.weights.ffn_width);
    ctx.projection_stride = static_cast<int32_t>(rt.weights.max_matrix_rows);
    tv::resolve_rows_regions(ctx, rows, false);
    tv::RowRange whole;
    whole.rows = rows;
    whole.hidden = ctx.device.hidden;
    whole.hidden_next = ctx.device.hidden_next;
    tv::bind_rows_range(ctx, whole);
    std::mt19937 rng(rows);
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (size_t i = 0; i < static_cast<size_t>(rows) * c.embedding_length; ++i) ctx.bound.normed[i] = value(rng);
  }
};

// Launch counts by kernel of one call.
template <typename Call>
std::map<std::string, uint64_t> launches_of(Call&& call) {
  tv::launch_counters().clear();
  call();
  std::map<std::string, uint64_t> out;
  for (const auto& [name, counter] : tv::launch_counters()) out[name] = counter.calls;
  tv::launch_counters().clear();
  return out;
}

bool counting_on() {
  static ScopedEnv counting("TEMBRISOL_PREFILL_LAUNCHES", std::string("1"));
  return tv::launch_counting_enabled();
}

int64_t tensor(const TembrisolV2Model& model, const char* name) { return tv::find_tensor_index(model, name); }

using Counts = std::map<std::string, uint64_t>;

class RowsProjection : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(RowsProjection, KernelByWidthRowsAndType) {
  if (!counting_on()) GTEST_SKIP() << "TEMBRISOL_PREFILL_LAUNCHES was read off before; run this test alone";
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.hidden = 256;
  spec.matrix_type = 8;
  OwnedModel wide(write_tiny_model(spec, "projection_q8.gguf"));
  spec.hidden = 64;
  OwnedModel narrow(write_tiny_model(spec, "projection_q8_narrow.gguf"));
  for (const TembrisolV2Model* m : {wide.model, narrow.model}) {
    DecodeRun run(m, zero_options());
    ASSERT_EQ(run.error(), "");
    const int64_t q = tensor(*m, "blk.3.attn_q.weight"), k = tensor(*m, "blk.3.attn_k.weight");
    const int32_t n = static_cast<int32_t>(m->config.embedding_length);
    const bool q8 = n % 256 == 0;
    struct Case {
      uint32_t rows;
      Counts wide, narrow;
    };
    const Case cases[] = {
        {1, {{"quantize_q8_blocks", 1}, {"q80_q8_matvec_transposed_warp", 1}}, {}},
        {2, {{"quantize_q8_blocks_rows", 1}, {"q80_q8_matvec_transposed_rows", 1}},
         {{"q8_matvec_transposed_pair", 1}}},
        {3, {{"quantize_q8_blocks_rows", 1}, {"q80_q8_matvec_transposed_rows", 1}},
         {{"q8_matvec_transposed_triple", 1}}},
        {8, {{"quantize_q8_blocks_rows", 1}, {"q80_q8_matvec_transposed_rows", 1}}, {}},
        {40, {{"quantize_q8_blocks_rows", 1}, {"q80_q8_mmq", 1}}, {{"q8_matmul_tiled", 1}}},
    };
    for (const Case& c : cases) {
      BoundRows b(run.runtime(), c.rows);
      const Counts got = launches_of([&] {
        tv::rows_dense_projection(b.ctx, q, b.ctx.bound.normed, b.ctx.bound.proj_a, n, 128);
      });
      // One row, or 1 and 4 to 8 rows of narrow Q8_0, go per row through the
      // operator's matrix-vector kernel, outside the rows wrapper.
      EXPECT_EQ(got, q8 ? c.wide : c.narrow) << n << " wide, " << c.rows << " rows";
    }
    if (!q8) continue;
    // The K product of the same input reuses its codes; a norm in between
    // makes a new input.
    BoundRows b(run.runtime(), 12);
    const Counts twice = launches_of([&] {
      tv::rows_dense_projection(b.ctx, q, b.ctx.bound.normed, b.ctx.bound.proj_a, n, 128);
      tv::rows_dense_projection(b.ctx, k, b.ctx.bound.normed, b.ctx.bound.proj_b, n, 32);
      b.ctx.clear_q8_cache();
      tv::rows_dense_projection(b.ctx, k, b.ctx.bound.normed, b.ctx.bound.proj_b, n, 32);
    });
    EXPECT_EQ(twice.at("quantize_q8_blocks_rows"), 2u);
    EXPECT_EQ(twice.at("q80_q8_mmq"), 3u);
    // Q8 activations switched off: the float-activation tiles.
    ScopedEnv off("TEMBRISOL_IQ2_Q8_DECODE", std::string("0"));
    const Counts floats = launches_of([&] {
      tv::rows_dense_projection(b.ctx, q, b.ctx.bound.normed, b.ctx.bound.proj_a, n, 128);
    });
    EXPECT_EQ(floats, (Counts{{"q8_matmul_tiled", 1}}));
  }
}

TEST_F(RowsProjection, ExpertModelRowsTakeTheNativeMmqOnTheCpu) {
  if (!counting_on()) GTEST_SKIP() << "TEMBRISOL_PREFILL_LAUNCHES was read off before; run this test alone";
  // Q4_K has MMQ kernels but no tiled one: on an expert model (as on a dense
  // one) 9 rows on the CPU backend take the native MMQ kernel in one launch,
  // 8 rows the Q8 eight-row kernel; neither the float rows kernel.
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.hidden = 256;
  spec.matrix_type = 12;
  OwnedModel m(write_tiny_model(spec, "projection_moe_q4k.gguf"));
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  const int64_t q = tensor(*m.model, "blk.3.attn_q.weight");
  BoundRows nine(run.runtime(), 9);
  EXPECT_EQ(launches_of([&] { tv::rows_dense_projection(nine.ctx, q, nine.ctx.bound.normed, nine.ctx.bound.proj_a, 256, 128); }),
            (Counts{{"quantize_q8_blocks_rows", 1}, {"q4k_q8_mmq", 1}}));
  BoundRows eight(run.runtime(), 8);
  EXPECT_EQ(launches_of([&] { tv::rows_dense_projection(eight.ctx, q, eight.ctx.bound.normed, eight.ctx.bound.proj_a, 256, 128); }),
            (Counts{{"quantize_q8_blocks_rows", 1}, {"q4k_q8_matvec_transposed_rows", 1}}));
}

TEST_F(RowsProjection, ImportanceMatrixGathersColumnSquares) {
  ScopedEnv imatrix("TEMBRISOL_IMATRIX", std::string("1"));
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "projection_imatrix.gguf"));
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  ASSERT_NE(rt.imatrix.arena, nullptr);
  const int64_t q = tensor(*m.model, "blk.3.attn_q.weight");
  BoundRows b(rt, 5);
  tv::rows_dense_projection(b.ctx, q, b.ctx.bound.normed, b.ctx.bound.proj_a, 64, 128);
  tv::rows_dense_projection(b.ctx, q, b.ctx.bound.normed, b.ctx.bound.proj_a, 64, 128);
  ASSERT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
  EXPECT_EQ(rt.imatrix.calls[static_cast<size_t>(q)], 10u);
  const float* sums = static_cast<const float*>(rt.imatrix.arena) + rt.imatrix.offsets[static_cast<size_t>(q)];
  for (int c = 0; c < 64; ++c) {
    double expected = 0.0;
    for (int r = 0; r < 5; ++r) expected += 2.0 * b.ctx.bound.normed[r * 64 + c] * b.ctx.bound.normed[r * 64 + c];
    EXPECT_NEAR(sums[c], expected, 1e-4 * (1.0 + expected)) << "column " << c;
  }
}

TEST(RowsProjectionPlan, MmqLaunchGeometry) {
  // The minimum-correcting K-quants: 512 threads, 32 x 64 tiles, no tail.
  const tv::MmqLaunchPlan fixed = tv::plan_mmq_launch(300, true, false, true);
  EXPECT_EQ(fixed.block, 512);
  EXPECT_EQ(fixed.row_tile, 32);
  EXPECT_EQ(fixed.token_tile, 64);
  EXPECT_EQ(fixed.main_rows, 300);
  EXPECT_EQ(fixed.tail_rows, 0);
  EXPECT_EQ(fixed.main_shared, 0);
  // The shape's tiles: a remainder of 1 to 32 tokens goes to the tail kernel.
  const tv::MmqShape s = tv::qwen_mmq_shape();
  const int token_tile = s.token_fragments * s.token_warps * 8;
  const tv::MmqLaunchPlan over = tv::plan_mmq_launch(token_tile * 2 + 44, false, true, true);
  EXPECT_EQ(over.block, s.token_warps * s.row_warps * 32);
  EXPECT_EQ(over.row_tile, s.row_fragments * s.row_warps * 16);
  EXPECT_EQ(over.token_tile, token_tile);
  EXPECT_EQ(over.tail_rows, 0);
  EXPECT_EQ(over.main_shared, (s.token_warps * s.token_fragments + 2 * s.row_warps * s.row_fragments) * 2560);
  const tv::MmqLaunchPlan tail = tv::plan_mmq_launch(token_tile * 2 + 24, false, true, true);
  EXPECT_EQ(tail.main_rows, token_tile * 2);
  EXPECT_EQ(tail.tail_rows, 24);
  EXPECT_EQ(tail.tail_shared, s.row_warps * s.row_fragments * 5120 + 10240);
  EXPECT_EQ(tv::plan_mmq_launch(5, false, false, true).tail_rows, 5);
  EXPECT_EQ(tv::plan_mmq_launch(token_tile + 24, false, false, false).tail_rows, 0);
}

TEST_F(RowsProjection, DenseTracePrintsEachLineOnce) {
  static ScopedEnv trace("TEMBRISOL_DENSE_TRACE", std::string("1"));
  testing::internal::CaptureStderr();
  tv::dense_trace(8, 256, 128, 40, "q80_q8_matmul_tiled");
  tv::dense_trace(8, 256, 128, 40, "q80_q8_matmul_tiled");
  tv::dense_trace(8, 256, 128, 41, "q80_q8_matmul_tiled");
  const std::string text = testing::internal::GetCapturedStderr();
  if (text.empty()) GTEST_SKIP() << "TEMBRISOL_DENSE_TRACE was read off before; run this test alone";
  EXPECT_EQ(text,
            "[dense] type=8 256x128 rows=40 -> q80_q8_matmul_tiled\n"
            "[dense] type=8 256x128 rows=41 -> q80_q8_matmul_tiled\n");
}

}  // namespace
}  // namespace tembrisol::test
