// The token-by-token forms of the gated delta rule against the double
// reference (bound in delta_test_util.h), and against each other where they
// share their arithmetic: the rows kernel repeats the one-token kernel, the
// scan prologue pair repeats the register kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "delta/delta_test_util.h"

namespace delta_test {
namespace {

TEST(DeltaKernels, EveryKernelHasARowWithItsFiberFlag) {
  struct Row {
    const char* name;
    bool fibers;
  };
  const Row rows[] = {
      {"delta_conv_step", false},          {"delta_conv_sequence", false},
      {"delta_conv_chunk", false},         {"delta_recurrent_sequence", true},
      {"qwen_delta_recurrent", true},      {"qwen_delta_recurrent_split", true},
      {"qwen_delta_recurrent_rows", true}, {"qwen_delta_recurrent_chunk", true},
      {"qwen_delta_recurrent_chunk_pre", true}, {"qwen_delta_scan_prologue", true},
      {"qwen_delta_wy_scores", true},      {"qwen_delta_wy_solve", true},
      {"qwen_delta_state_pass", true},     {"qwen_delta_norm_gate", true},
  };
  for (const Row& row : rows) {
    tv::KernelEntryFn entry = nullptr;
    std::uint64_t fibers = 0;
    ASSERT_TRUE(tv::find_emulated_kernel(row.name, &entry, &fibers)) << row.name;
    EXPECT_EQ(fibers != 0, row.fibers) << row.name;
  }
}

class DeltaSequential : public ::testing::TestWithParam<bool> {};

// Two key heads under four value heads: value heads h and h + 2 share key
// head h mod 2.
TEST_P(DeltaSequential, EveryFormMatchesTheReferenceAndTheTwinsAgreeBitForBit) {
  GatedDeltaShape shape;
  shape.key_heads = 2;
  shape.value_heads = 4;
  DeltaCase c(shape, 24, 7);
  c.weights.gate_sigmoid = GetParam();
  const Reference r = run_reference(c);
  const double bound = state_bound(2 * 128 + 8, c.tokens, r.scale);

  const FormRun single = run_single_token("qwen_delta_recurrent", c, c.state, 0, c.tokens);
  const FormRun rows = run_rows("qwen_delta_recurrent_rows", c, c.state, 0, c.tokens);
  const FormRun split = run_single_token("qwen_delta_recurrent_split", c, c.state, 0, c.tokens);
  const FormRun chunk = run_rows("qwen_delta_recurrent_chunk", c, c.state, 0, c.tokens);
  const FormRun pair = run_prologue_pair(c, c.state, 0, c.tokens);
  EXPECT_TRUE(same_bits(single.state, rows.state));
  EXPECT_TRUE(same_bits(single.output, rows.output));
  EXPECT_TRUE(same_bits(chunk.state, pair.state));
  EXPECT_TRUE(same_bits(chunk.output, pair.output));
  const std::pair<const char*, const FormRun*> checked[] = {{"recurrent", &single}, {"split", &split}, {"chunk", &chunk}};
  for (const auto& [name, run] : checked) {
    expect_state_near(c.shape, run->state, r.state, bound, name);
    expect_outputs_near(c, r, run->output, nullptr, bound, 0, name);
  }
  // The forms are not copies of one another.
  EXPECT_FALSE(same_bits(single.state, chunk.state));
}

INSTANTIATE_TEST_SUITE_P(Gates, DeltaSequential, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "sigmoid" : "silu");
                         });

// Head widths other than 128: powers of two and not, and one past 512 where
// the split form runs a single slice and its block sum is wider than the
// block.
TEST(DeltaSequential, OtherHeadWidths) {
  for (const int dim : {64, 96, 640}) {
    SCOPED_TRACE(dim);
    GatedDeltaShape shape;
    shape.key_dim = shape.value_dim = dim;
    shape.value_heads = 2;
    DeltaCase c(shape, 5, 11 + dim);
    const Reference r = run_reference(c);
    const double bound = state_bound(2 * dim + 8, c.tokens, r.scale);
    const FormRun split = run_single_token("qwen_delta_recurrent_split", c, c.state, 0, c.tokens);
    expect_state_near(c.shape, split.state, r.state, bound, "split");
    expect_outputs_near(c, r, split.output, nullptr, bound, 0, "split");
    const FormRun single = run_single_token("qwen_delta_recurrent", c, c.state, 0, c.tokens);
    const FormRun rows = run_rows("qwen_delta_recurrent_rows", c, c.state, 0, c.tokens);
    EXPECT_TRUE(same_bits(single.state, rows.state));
    // The register kernels take width 128 only.
    const FormRun chunk = run_rows("qwen_delta_recurrent_chunk", c, c.state, 0, c.tokens);
    EXPECT_TRUE(same_bits(chunk.state, c.state));
    EXPECT_TRUE(same_bits(chunk.output, c.zero_output()));
    if (dim <= 256) {
      expect_state_near(c.shape, single.state, r.state, bound, "recurrent");
      expect_outputs_near(c, r, single.output, nullptr, bound, 0, "recurrent");
    } else {
      // Past the shared read-out of 256 columns the 256-thread kernels do
      // nothing.
      EXPECT_TRUE(same_bits(single.state, c.state));
      EXPECT_TRUE(same_bits(single.output, c.zero_output()));
    }
  }
}

// The Qwen3-Next layout: key and value widths apart, value heads grouped over
// key heads (value heads 2g and 2g + 1 read key head g), decay from A_log,
// the SiLU gate unclamped.
TEST(DeltaSequential, RecurrentSequenceMatchesTheGroupedReference) {
  GatedDeltaShape shape;
  shape.key_heads = 2;
  shape.value_heads = 4;
  shape.key_dim = 64;
  shape.value_dim = 96;
  shape.grouped_key_heads = true;
  DeltaCase c(shape, 10, 5);
  c.weights.clamp_gate = false;
  std::vector<float> a_log;
  for (float& scale : c.weights.decay_scale) {
    a_log.push_back(std::log(-scale));
    scale = -std::exp(a_log.back());
  }
  const Reference r = run_reference(c);
  const double bound = state_bound(2 * 64 + 8, c.tokens, r.scale);
  FormRun run{c.state, c.zero_output(), {}};
  TokenView v(c, 0);
  const float *al = a_log.data(), *bias = c.weights.dt_bias.data(), *norm = c.weights.norm_weights.data();
  float *s = run.state.data(), *out = run.output.data();
  int tokens = c.tokens, kh = 2, vh = 4, kd = 64, vd = 96;
  float eps = c.weights.epsilon;
  launch("delta_recurrent_sequence", 4, 1, 256, 0,
         {&v.convolved, &v.gates, &v.beta_logits, &v.decay_logits, &al, &bias, &norm, &s, &out, &tokens, &kh, &vh,
          &kd, &vd, &eps});
  expect_state_near(c.shape, run.state, r.state, bound, "sequence");
  expect_outputs_near(c, r, run.output, nullptr, bound, 0, "sequence");
}

// Zero state and zero input stay zero; a saturated beta logit leaves the
// state only decayed (exactly S x decay), and a decay logit far past 20 takes
// the linear softplus without overflow.
TEST(DeltaSequential, ZeroInputAndSaturatedScalars) {
  GatedDeltaShape shape;
  shape.value_heads = 2;
  DeltaCase zero(shape, 3, 1);
  std::fill(zero.convolved.begin(), zero.convolved.end(), 0.0f);
  std::fill(zero.state.begin(), zero.state.end(), 0.0f);
  const std::vector<float> nothing(zero.state.size(), 0.0f);
  for (const FormRun& run :
       {run_single_token("qwen_delta_recurrent", zero, zero.state, 0, 3),
        run_single_token("qwen_delta_recurrent_split", zero, zero.state, 0, 3),
        run_rows("qwen_delta_recurrent_chunk", zero, zero.state, 0, 3), run_prologue_pair(zero, zero.state, 0, 3),
        run_wy(zero, zero.state, 0, 3)}) {
    EXPECT_TRUE(same_bits(run.state, nothing));
    for (float x : run.output) ASSERT_EQ(x, 0.0f);
  }

  DeltaCase held(shape, 1, 2);
  std::fill(held.beta_logits.begin(), held.beta_logits.end(), -200.0f);
  held.decay_logits = {50.0f, 60.0f};
  held.weights.decay_scale = {-0.001f, -0.002f};
  std::vector<float> decayed(held.state.size());
  for (int h = 0; h < 2; ++h) {
    const float decay = std::exp(held.weights.decay_scale[h] * (held.decay_logits[h] + held.weights.dt_bias[h]));
    for (int i = 0; i < 128 * 128; ++i) decayed[h * 128 * 128 + i] = held.state[h * 128 * 128 + i] * decay;
  }
  for (const FormRun& run : {run_single_token("qwen_delta_recurrent", held, held.state, 0, 1),
                             run_single_token("qwen_delta_recurrent_split", held, held.state, 0, 1),
                             run_rows("qwen_delta_recurrent_chunk", held, held.state, 0, 1),
                             run_prologue_pair(held, held.state, 0, 1)}) {
    EXPECT_TRUE(same_bits(run.state, decayed));
    for (float x : run.output) ASSERT_TRUE(std::isfinite(x));
  }
}

// A run split over two launches leaves the state and outputs of one launch.
TEST(DeltaSequential, StateCarriedAcrossTwoLaunchesEqualsOneLaunch) {
  GatedDeltaShape shape;
  shape.key_heads = 1;
  shape.value_heads = 2;
  DeltaCase c(shape, 24, 9);
  using Form = FormRun (*)(const DeltaCase&, const std::vector<float>&, int, int);
  const Form forms[] = {
      [](const DeltaCase& d, const std::vector<float>& s, int f, int n) {
        return run_rows("qwen_delta_recurrent_rows", d, s, f, n);
      },
      [](const DeltaCase& d, const std::vector<float>& s, int f, int n) {
        return run_rows("qwen_delta_recurrent_chunk", d, s, f, n);
      },
      run_prologue_pair,
  };
  for (const Form form : forms) {
    const FormRun whole = form(c, c.state, 0, 24);
    const FormRun head = form(c, c.state, 0, 10);
    const FormRun tail = form(c, head.state, 10, 14);
    EXPECT_TRUE(same_bits(whole.state, tail.state));
    std::vector<float> joined = head.output;
    joined.insert(joined.end(), tail.output.begin(), tail.output.end());
    EXPECT_TRUE(same_bits(whole.output, joined));
  }
}

}  // namespace
}  // namespace delta_test
