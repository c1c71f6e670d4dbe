// The host expert paths against a plain reference: the single-token CPU MoE
// per weight type and on each of its paths, the batched CPU MoE against the
// single-token results row by row on each of its paths, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "experts/expert_test_util.h"
#include "quant/cpu_features.h"
#include "runtime/experts/cpu_moe_rows_internal.h"
#include "runtime/experts/cpu_moe_token_internal.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/experts/row_tiles.h"
#include "runtime/tensor_types.h"
#include "support/run_command.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;
using tv::CpuMoeTokenPath;
using tv::GgmlType;

std::string failure_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class CpuMoe : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

struct TokenCase {
  GgmlType gate, up, down;
};

// Each type through cpu_moe_token, on the path the machine picks for it, and
// the scalar reference. The Q8 path quantizes the input and the hidden rows
// to 8 bits (relative error up to about 1%); every float path stays within
// the summation order.
TEST_F(CpuMoe, TokenMatchesTheReferenceForEveryType) {
  const TokenCase cases[] = {
      {GgmlType::Q8_0, GgmlType::Q8_0, GgmlType::Q8_0},        {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K},
      {GgmlType::Q6_K, GgmlType::Q6_K, GgmlType::Q6_K},        {GgmlType::Q5_K, GgmlType::Q5_K, GgmlType::Q6_K},
      {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K},        {GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q2_K},
      {GgmlType::IQ2_XS, GgmlType::IQ2_XS, GgmlType::IQ3_XXS}, {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::IQ4_XS},
      {GgmlType::IQ1_S, GgmlType::IQ1_S, GgmlType::IQ4_NL},    {GgmlType::IQ3_S, GgmlType::IQ3_S, GgmlType::IQ2_S},
  };
  for (const TokenCase& c : cases) {
    ExpertModelSpec spec;
    spec.gate = c.gate;
    spec.up = c.up;
    spec.down = c.down;
    const std::string label = std::string(tv::ggml_type_name(c.gate)) + "/" + tv::ggml_type_name(c.down);
    SCOPED_TRACE(label);
    ExpertRuntime er(spec, "token_" + std::to_string(static_cast<int>(c.gate)) + ".gguf");
    ASSERT_NE(er.model.model, nullptr);
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(er.runtime(), er.plan());
    const std::vector<float> input = random_values(spec.hidden, 1.0f, 99);
    const std::vector<int32_t> ids = {2, 0, 3};
    const std::vector<float> weights = {0.5f, 0.3f, 0.2f};
    std::vector<float> hidden(ids.size() * spec.width), out(spec.hidden, std::nanf(""));
    tv::cpu_moe_token(er.runtime(), er.plan(), ids.data(), weights.data(), 3, input.data(), hidden.data(), out.data());
    const std::vector<double> expected = moe_token_reference(x, ids, weights, input.data());
    const CpuMoeTokenPath path = tv::cpu_moe_token_path(er.runtime(), er.plan());
    const bool q8 = path == CpuMoeTokenPath::Q8 || path == CpuMoeTokenPath::Iq1sQ8 || path == CpuMoeTokenPath::Q8Rows;
    EXPECT_LT(relative_error(out.data(), expected), q8 ? 3e-2 : 2e-4);
  }
}

// The paths of a call compute the same sums: the Q8 paths and the Q4_K row
// tiles against the plain path on the same experts. The decode's row dots
// (Q8Rows) run with three routes over a hidden width of three 256-value
// units, so that items of gate/up rows and of output rows end unevenly
// against the experts.
TEST_F(CpuMoe, TokenPathsAgree) {
  const uint32_t features = tembrisol_cpu_features();
  const bool rows = (features & tv::kCpuAvx2) != 0;
  struct PathCase {
    GgmlType type, down;
    CpuMoeTokenPath path;
    bool available;
    double tolerance;
  } cases[] = {
      {GgmlType::Q8_0, GgmlType::Q8_0, CpuMoeTokenPath::Q8, (features & tv::kCpuAvx2) != 0, 3e-2},
      {GgmlType::Q6_K, GgmlType::Q6_K, CpuMoeTokenPath::Q8, (features & tv::kCpuAvx2) != 0, 3e-2},
      {GgmlType::Q4_K, GgmlType::Q4_K, CpuMoeTokenPath::Q4kTiles, (features & (tv::kCpuAvx2 | tv::kCpuAvx512)) != 0,
       1e-5},
      {GgmlType::IQ1_S, GgmlType::Q6_K, CpuMoeTokenPath::Iq1sQ8, (features & tv::kCpuAvx512Vnni) != 0, 3e-2},
      {GgmlType::IQ3_S, GgmlType::Q6_K, CpuMoeTokenPath::Iq1sQ8, (features & tv::kCpuAvx512Vnni) != 0, 3e-2},
      {GgmlType::Q8_0, GgmlType::Q8_0, CpuMoeTokenPath::Q8Rows, rows, 2e-2},
      {GgmlType::Q4_K, GgmlType::Q6_K, CpuMoeTokenPath::Q8Rows, rows, 2e-2},
      {GgmlType::Q5_K, GgmlType::Q4_K, CpuMoeTokenPath::Q8Rows, rows, 2e-2},
      {GgmlType::Q2_K, GgmlType::Q3_K, CpuMoeTokenPath::Q8Rows, rows, 2e-2},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(tv::ggml_type_name(c.type)) + "/" + tv::ggml_type_name(c.down));
    if (!c.available) continue;
    ExpertModelSpec spec;
    spec.gate = spec.up = c.type;
    spec.down = c.down;
    const bool wide = c.path == CpuMoeTokenPath::Q8Rows;
    if (wide) spec.hidden = 768;
    ExpertRuntime er(spec, "paths.gguf");
    ASSERT_NE(er.model.model, nullptr);
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(er.runtime(), er.plan());
    const std::vector<float> input = random_values(spec.hidden, 1.0f, 5);
    const int32_t ids[] = {1, 3, 0};
    const float weights[] = {0.5f, 0.25f, 0.25f};
    const int32_t count = wide ? 3 : 2;
    std::vector<float> hidden(3 * spec.width), plain(spec.hidden), fast(spec.hidden);
    tv::run_cpu_moe_token(er.runtime(), x, ids, weights, count, input.data(), hidden.data(), plain.data(),
                          CpuMoeTokenPath::Plain);
    tv::run_cpu_moe_token(er.runtime(), x, ids, weights, count, input.data(), hidden.data(), fast.data(), c.path);
    std::vector<double> reference(plain.begin(), plain.end());
    EXPECT_LT(relative_error(fast.data(), reference), c.tolerance);
    if (c.path == CpuMoeTokenPath::Q8Rows) {
      // Inside a pool job the items run one after another on one thread:
      // the same bits as the pool's order, the down items never waiting.
      std::vector<float> serial(spec.hidden);
      tv::parallel_for_each(1, [&](int64_t) {
        tv::run_cpu_moe_token(er.runtime(), x, ids, weights, count, input.data(), hidden.data(), serial.data(),
                              c.path);
      });
      EXPECT_EQ(serial, fast);
    }
  }
}

// Gate and up scales scale inside the SiLU and outside it; a layer without
// scale tensors is a layer whose scales are all 1.
TEST_F(CpuMoe, TokenAppliesGateAndUpScales) {
  ExpertModelSpec spec;
  spec.gate_scale = {1.5f, 0.5f, 2.0f, 1.0f};
  spec.up_scale = {0.25f, 1.0f, 3.0f, 0.5f};
  ExpertRuntime scaled(spec, "scaled.gguf");
  spec.gate_scale = spec.up_scale = {1.0f, 1.0f, 1.0f, 1.0f};
  ExpertRuntime ones(spec, "ones.gguf");
  spec.gate_scale.clear();
  spec.up_scale.clear();
  ExpertRuntime none(spec, "none.gguf");
  const std::vector<float> input = random_values(spec.hidden, 1.0f, 8);
  const std::vector<int32_t> ids = {0, 2};
  const std::vector<float> weights = {0.6f, 0.4f};
  std::vector<float> hidden(2 * spec.width), a(spec.hidden), b(spec.hidden), c(spec.hidden);
  tv::cpu_moe_token(scaled.runtime(), scaled.plan(), ids.data(), weights.data(), 2, input.data(), hidden.data(),
                    a.data());
  tv::cpu_moe_token(ones.runtime(), ones.plan(), ids.data(), weights.data(), 2, input.data(), hidden.data(), b.data());
  tv::cpu_moe_token(none.runtime(), none.plan(), ids.data(), weights.data(), 2, input.data(), hidden.data(), c.data());
  EXPECT_EQ(b, c);
  const tv::RoutedExpertTensors x = tv::routed_expert_tensors(scaled.runtime(), scaled.plan());
  EXPECT_LT(relative_error(a.data(), moe_token_reference(x, ids, weights, input.data(), {1.5f, 0.5f, 2.0f, 1.0f},
                                                         {0.25f, 1.0f, 3.0f, 0.5f})),
            3e-2);
}

TEST_F(CpuMoe, TokenRefusalsAndEmptyRoutes) {
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.gate = spec.up = spec.down = GgmlType::F32;
  ExpertRuntime er(spec, "refusals.gguf");
  NativeRuntime& rt = er.runtime();
  const std::vector<float> input = random_values(64, 1.0f, 3);
  std::vector<int32_t> ids(257);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i % 4);
  std::vector<float> weights(257, 1.0f / 256), hidden(257 * 32), out(64, 1.0f);

  tv::cpu_moe_token(rt, er.plan(), ids.data(), weights.data(), 0, input.data(), hidden.data(), out.data());
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  EXPECT_EQ(failure_text([&] {
              tv::cpu_moe_token(rt, er.plan(), ids.data(), weights.data(), 257, input.data(), hidden.data(),
                                out.data());
            }),
            "native CPU MoE routed count is unsupported");
  EXPECT_EQ(failure_text([&] {
              tv::cpu_moe_token(rt, er.plan(), ids.data(), weights.data(), 256, input.data(), hidden.data(),
                                out.data());
            }),
            "");

  // The first bad rank is named with its value in decimal and hexadecimal;
  // nothing is written.
  std::fill(out.begin(), out.end(), 7.0f);
  const int32_t high[] = {4};
  EXPECT_EQ(failure_text([&] {
              tv::cpu_moe_token(rt, er.plan(), high, weights.data(), 1, input.data(), hidden.data(), out.data());
            }),
            "native CPU MoE selected an invalid expert: rank 0 of 1 is 4 (0x00000004)");
  const int32_t negative[] = {0, 1, -1, 2, 3, 0, 1, 2};
  EXPECT_EQ(failure_text([&] {
              tv::cpu_moe_token(rt, er.plan(), negative, weights.data(), 8, input.data(), hidden.data(), out.data());
            }),
            "native CPU MoE selected an invalid expert: rank 2 of 8 is -1 (0xffffffff)");
  EXPECT_EQ(out, std::vector<float>(64, 7.0f));

  // An IQ1_M stack has no host row kernels (nor device ones): creation
  // refuses it, and a stack of that type reaching the host rows anyway is
  // refused before any work.
  ExpertModelSpec odd = spec;
  odd.down = GgmlType::IQ1_M;
  odd.width = 256;
  OwnedModel iq1m(write_expert_model(odd, "iq1m.gguf"));
  ASSERT_NE(iq1m.model, nullptr);
  RuntimeOptions options = zero_options();
  options.moe_device = 1;
  EXPECT_EQ(create_error(iq1m.model, options),
            "native Qwen tensor blk.0.ffn_down_exps.weight is stored as 29 (IQ1_M); it is read only as F32, F16, "
            "Q4_0, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ1_S, IQ3_S, IQ2_S, IQ4_XS, IQ4_NL, "
            "BF16, MXFP4, Q2_0 or NVFP4");
  ExpertModelSpec wide = spec;
  wide.width = 256;
  ExpertRuntime unsupported(wide, "iq1m_rows.gguf");
  const int64_t down = unsupported.plan().expert_tensors[2];
  unsupported.model.model->tensors[static_cast<size_t>(down)].type = GgmlType::IQ1_M;
  EXPECT_EQ(failure_text([&] {
              tv::cpu_moe_token(unsupported.runtime(), unsupported.plan(), ids.data(), weights.data(), 1, input.data(),
                                hidden.data(), out.data());
            }),
            "unsupported native CPU expert quantization: 29");
}

// Several tokens through cpu_moe_tokens give each exactly what it gets alone
// through cpu_moe_token, on the Q8Rows path (an expert shared by several
// tokens read once for all of them, more tokens on one expert than a batch
// dot takes) and on a path without a shared job: tokens with an empty route
// list and with one route, and the reads counted per distinct expert.
TEST_F(CpuMoe, TokensEqualEachTokenAlone) {
  struct Case {
    GgmlType gate, down;
    uint32_t hidden, width;
  };
  const Case cases[] = {{GgmlType::Q8_0, GgmlType::Q8_0, 512, 256},
                        {GgmlType::Q4_K, GgmlType::Q6_K, 256, 512},
                        {GgmlType::F32, GgmlType::F32, 64, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.gate)));
    ExpertModelSpec spec;
    spec.hidden = c.hidden;
    spec.width = c.width;
    spec.experts = 6;
    spec.used = 3;
    spec.gate = spec.up = c.gate;
    spec.down = c.down;
    spec.gate_scale = {1.5f, 0.5f, 2.0f, 1.0f, 0.75f, 1.25f};
    ExpertRuntime er(spec, "tokens.gguf");
    NativeRuntime& rt = er.runtime();
    const bool shared_job = tv::cpu_moe_token_path(rt, er.plan()) == CpuMoeTokenPath::Q8Rows;
    if ((tembrisol_cpu_features() & tv::kCpuAvx2) != 0) {
      EXPECT_EQ(shared_job, c.gate != GgmlType::F32);
    }
    // 20 tokens: the first 17 all pick expert 4 among their three.
    constexpr int32_t kTokens = 20;
    std::vector<std::vector<int32_t>> ids(kTokens);
    std::vector<std::vector<float>> weights(kTokens);
    for (int32_t t = 0; t < kTokens; ++t) {
      const int32_t count = t == 18 ? 0 : t == 19 ? 1 : 3;
      for (int32_t j = 0; j < count; ++j) {
        ids[t].push_back(j == 1 && t < 17 ? 4 : (t + 2 * j) % 6);
        weights[t].push_back(0.2f + 0.1f * static_cast<float>(j + t % 3));
      }
    }
    const std::vector<float> inputs = random_values(uint64_t{kTokens} * spec.hidden, 1.0f, 11);
    std::vector<std::vector<float>> hidden(kTokens, std::vector<float>(3 * spec.width));
    std::vector<std::vector<float>> together(kTokens, std::vector<float>(spec.hidden, 5.0f));
    std::vector<tv::CpuMoeToken> tokens;
    for (int32_t t = 0; t < kTokens; ++t) {
      tokens.push_back(tv::CpuMoeToken{ids[t].data(), weights[t].data(), static_cast<int32_t>(ids[t].size()),
                                       inputs.data() + static_cast<size_t>(t) * spec.hidden, hidden[t].data(),
                                       together[t].data()});
    }
    const uint64_t reads = rt.counters.decode.routed_expert_reads;
    tv::cpu_moe_tokens(rt, er.plan(), tokens.data(), kTokens);
    uint64_t routes = 0;
    for (const auto& list : ids) routes += list.size();
    EXPECT_EQ(rt.counters.decode.routed_expert_reads - reads, shared_job ? 6u : routes);
    for (int32_t t = 0; t < kTokens; ++t) {
      std::vector<float> alone(spec.hidden, -5.0f), scratch(3 * spec.width);
      tv::cpu_moe_token(rt, er.plan(), ids[t].data(), weights[t].data(), static_cast<int32_t>(ids[t].size()),
                        inputs.data() + static_cast<size_t>(t) * spec.hidden, scratch.data(), alone.data());
      EXPECT_EQ(std::memcmp(alone.data(), together[t].data(), alone.size() * sizeof(float)), 0) << "token " << t;
    }
  }
}

// Rows of a block through the batched MoE give what each row gives through
// the single-token path with its down scales folded into the weights, on the
// float tiles, the direct-quant groups (4 and 8 wide) and the IQ1_S Q8
// variant: experts with one, two and more than two rows, a zero-weight route
// whose id is never tested, and an all-zero row.
TEST_F(CpuMoe, RowsEqualPerRowTokenResults) {
  struct RowsCase {
    GgmlType type, down;
    uint32_t hidden, width;
  } cases[] = {
      {GgmlType::F32, GgmlType::F32, 64, 40},  // tiles of 16, 16 and 8 rows
      {GgmlType::Q8_0, GgmlType::Q8_0, 256, 256},
      {GgmlType::Q4_K, GgmlType::Q4_K, 256, 256},
      {GgmlType::IQ1_S, GgmlType::Q6_K, 256, 256},
      // The VNNI panels: mixed types, a hidden width of three units.
      {GgmlType::Q4_K, GgmlType::Q6_K, 768, 256},
      {GgmlType::Q2_K, GgmlType::Q3_K, 256, 512},
      {GgmlType::Q5_K, GgmlType::Q8_0, 256, 256},
  };
  const uint32_t features = tembrisol_cpu_features();
  for (const RowsCase& c : cases) {
    SCOPED_TRACE(std::string(tv::ggml_type_name(c.type)) + "/" + tv::ggml_type_name(c.down));
    ExpertModelSpec spec;
    spec.hidden = c.hidden;
    spec.width = c.width;
    spec.experts = 6;
    spec.gate = spec.up = c.type;
    spec.down = c.down;
    spec.down_scale = {0.5f, 1.0f, 2.0f, 1.5f, 1.0f, 0.25f};
    ExpertRuntime er(spec, "rows.gguf");
    ASSERT_NE(er.model.model, nullptr);
    NativeRuntime& rt = er.runtime();
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, er.plan());
    const int32_t rows = 7, top_k = 3;
    // Expert 0: 5 rows; 1: 2 rows; 2: 1 row; 3: 4 rows; 5: 3 rows.
    std::vector<int32_t> ids = {0, 1, 3, 0, 3, 5, 0, 2, 1, 3, 0, 5, 0, 3, 5, -1, 9, 4, 0, 3, 5};
    std::vector<float> weights = {0.5f, 0.3f, 0.2f, 0.6f, 0.3f, 0.1f, 0.4f,  0.4f, 0.2f, 0.7f, 0.2f,
                                  0.1f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, -0.0f, 0.3f, 0.3f, 0.4f};
    std::vector<float> input = random_values(static_cast<uint64_t>(rows) * c.hidden, 1.0f, 17);
    std::vector<float> expected(static_cast<size_t>(rows) * c.hidden);
    std::vector<float> token_hidden(top_k * c.width);
    for (int32_t r = 0; r < rows; ++r) {
      std::vector<int32_t> row_ids;
      std::vector<float> row_weights;
      for (int32_t k = 0; k < top_k; ++k) {
        const float w = weights[static_cast<size_t>(r * top_k + k)];
        if (w == 0.0f) continue;
        row_ids.push_back(ids[static_cast<size_t>(r * top_k + k)]);
        row_weights.push_back(w);
      }
      tv::fold_down_scales(rt, er.plan(), row_ids.data(), row_weights.data(), static_cast<int32_t>(row_ids.size()));
      tv::run_cpu_moe_token(rt, x, row_ids.data(), row_weights.data(), static_cast<int32_t>(row_ids.size()),
                            input.data() + r * c.hidden, token_hidden.data(), expected.data() + r * c.hidden,
                            CpuMoeTokenPath::Plain);
    }
    std::vector<double> reference(expected.begin(), expected.end());
    std::vector<tv::CpuMoeRowsChoice> choices(3);
    choices[1].direct_quant = true;
    choices[2].direct_quant = choices[2].wide_groups = true;
    if (c.type == GgmlType::IQ1_S && (features & tv::kCpuAvx512Vnni)) {
      choices.emplace_back();
      choices.back().iq1s_q8 = true;
    }
    if (c.type != GgmlType::F32 && c.type != GgmlType::IQ1_S && (features & tv::kCpuAvx512Vnni)) {
      choices.emplace_back();
      choices.back().panels = true;
      EXPECT_TRUE(tv::choose_cpu_moe_rows(rt, x, features).panels);
    }
    for (size_t i = 0; i < choices.size(); ++i) {
      SCOPED_TRACE("choice " + std::to_string(i));
      std::vector<float> hidden(static_cast<size_t>(rows) * top_k * c.width),
          partial(static_cast<size_t>(rows) * top_k * c.hidden);
      std::vector<float> out(static_cast<size_t>(rows) * c.hidden, std::nanf(""));
      tv::run_cpu_moe_rows(rt, nullptr, x, ids.data(), weights.data(), rows, top_k, input.data(), hidden.data(),
                           partial.data(), out.data(), choices[i]);
      // 8-bit activations: about 1%; the float tiles: summation order.
      EXPECT_LT(relative_error(out.data(), reference), choices[i].iq1s_q8 || choices[i].panels ? 3e-2 : 1e-5);
      for (int32_t col = 0; col < static_cast<int32_t>(c.hidden); ++col) EXPECT_EQ(out[5 * c.hidden + col], 0.0f);
    }
  }
}

// The integer row tiles of the batched MoE against its float tiles on the
// same routes: rows_i16 for IQ codebook gate and up types (their constants
// may differ), ROWS_Q8 for IQ1_S gate/up with IQ4_NL down, with and without
// its integer down stage. Weights are exact in 16-bit codes, so rows_i16
// only rounds the activations; ROWS_Q8 rounds them to 8 bits.
TEST_F(CpuMoe, IntegerRowTilesAgreeWithTheFloatTiles) {
  if ((tembrisol_cpu_features() & tv::kCpuAvx512Vnni) == 0) GTEST_SKIP() << "needs AVX-512 VNNI";
  using tv::RowTileMode;
  struct TileCase {
    GgmlType gate, up, down;
    RowTileMode mode;
    bool integer_down;
    double tolerance;
  } cases[] = {
      {GgmlType::IQ2_XXS, GgmlType::IQ3_S, GgmlType::Q8_0, RowTileMode::RowsI16, false, 1e-3},
      {GgmlType::IQ2_S, GgmlType::IQ2_XS, GgmlType::Q4_K, RowTileMode::RowsI16, false, 1e-3},
      {GgmlType::IQ3_XXS, GgmlType::IQ1_S, GgmlType::IQ4_NL, RowTileMode::RowsI16, false, 1e-3},
      {GgmlType::IQ1_S, GgmlType::IQ1_S, GgmlType::IQ4_NL, RowTileMode::RowsQ8, false, 3e-2},
      {GgmlType::IQ1_S, GgmlType::IQ1_S, GgmlType::IQ4_NL, RowTileMode::RowsQ8, true, 3e-2},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(std::string(tv::ggml_type_name(c.gate)) + "/" + tv::ggml_type_name(c.up) + "/" +
                 tv::ggml_type_name(c.down) + (c.integer_down ? " integer down" : ""));
    ExpertModelSpec spec;
    spec.hidden = 256;
    spec.width = 256;
    spec.experts = 4;
    spec.gate = c.gate;
    spec.up = c.up;
    spec.down = c.down;
    spec.gate_scale = {1.0f, 0.5f, 1.25f, 1.0f};
    spec.down_scale = {0.5f, 1.0f, 2.0f, 1.0f};
    ExpertRuntime er(spec, "tiles.gguf");
    ASSERT_NE(er.model.model, nullptr);
    NativeRuntime& rt = er.runtime();
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, er.plan());
    // 12 rows of two routes: experts 0 to 2 get 7, 7 and 6 routes, expert 3
    // two (it stays on the float path), one route is served elsewhere.
    const int32_t rows = 12, top_k = 2;
    std::vector<int32_t> ids(rows * top_k);
    std::vector<float> weights(rows * top_k);
    for (int32_t a = 0; a < rows * top_k; ++a) {
      ids[static_cast<size_t>(a)] = a < 2 ? 3 : a % 3;
      weights[static_cast<size_t>(a)] = 0.25f + 0.5f * static_cast<float>(a % 5) / 5.0f;
    }
    weights[7] = 0.0f;
    std::vector<float> input = random_values(static_cast<uint64_t>(rows) * spec.hidden, 1.0f, 29);
    const auto run = [&](const tv::CpuMoeRowsChoice& choice) {
      std::vector<float> hidden(static_cast<size_t>(rows) * top_k * spec.width),
          partial(static_cast<size_t>(rows) * top_k * spec.hidden), out(static_cast<size_t>(rows) * spec.hidden);
      tv::run_cpu_moe_rows(rt, nullptr, x, ids.data(), weights.data(), rows, top_k, input.data(), hidden.data(),
                           partial.data(), out.data(), choice);
      return out;
    };
    const std::vector<float> floats = run(tv::CpuMoeRowsChoice{});
    tv::CpuMoeRowsChoice choice;
    choice.tiles = c.mode;
    choice.rows_q8_down = c.integer_down;
    const std::vector<float> integers = run(choice);
    EXPECT_LT(relative_error(integers.data(), std::vector<double>(floats.begin(), floats.end())), c.tolerance);
    EXPECT_NE(integers, floats);  // the integer path did run
  }
  // Under TEMBRISOL_ROWS_I16=2 (the RowTiles.SelfCheck test) every integer
  // gate and up dot was also checked against its float dot.
  EXPECT_EQ(tv::rows_i16_mismatches(), 0u);
}

TEST_F(CpuMoe, IntegerRowTileEligibility) {
  using tv::RowTileMode;
  const uint32_t vnni = tv::kCpuAvx2 | tv::kCpuAvx512 | tv::kCpuAvx512Vnni;
  struct EligibilityCase {
    GgmlType gate, up, down;
    int32_t hidden, width;
    uint32_t features;
    bool direct_quant;
    RowTileMode mode;
  } cases[] = {
      {GgmlType::IQ2_XXS, GgmlType::IQ3_S, GgmlType::Q6_K, 256, 256, vnni, false, RowTileMode::RowsI16},
      {GgmlType::IQ1_S, GgmlType::IQ1_S, GgmlType::IQ4_NL, 256, 128, vnni, false, RowTileMode::RowsQ8},
      // F not a multiple of 64: rows_i16 instead.
      {GgmlType::IQ1_S, GgmlType::IQ1_S, GgmlType::IQ4_NL, 256, 96, vnni, false, RowTileMode::RowsI16},
      {GgmlType::IQ4_NL, GgmlType::IQ4_NL, GgmlType::IQ4_NL, 256, 256, vnni, false, RowTileMode::None},
      {GgmlType::IQ2_XS, GgmlType::Q4_K, GgmlType::IQ2_XS, 256, 256, vnni, false, RowTileMode::None},
      {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, 256, 256, vnni, true, RowTileMode::None},
      {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, 256, 256, tv::kCpuAvx2 | tv::kCpuAvx512, false,
       RowTileMode::None},
      {GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, GgmlType::IQ2_XXS, 128, 256, vnni, false, RowTileMode::None},
  };
  for (const EligibilityCase& c : cases) {
    tv::RoutedExpertTensors x;
    x.type[0] = c.gate;
    x.type[1] = c.up;
    x.type[2] = c.down;
    x.hidden = c.hidden;
    x.width = c.width;
    const tv::RowTileEligibility e = tv::row_tile_eligibility(x, c.features, c.direct_quant);
    EXPECT_EQ(e.mode, c.mode) << tv::ggml_type_name(c.gate) << "/" << tv::ggml_type_name(c.up) << "/"
                              << tv::ggml_type_name(c.down) << " " << c.hidden << "x" << c.width;
    EXPECT_FALSE(e.rows_q8_down);  // only TEMBRISOL_ROWS_Q8_DOWN=1 adds it
  }
}

// TEMBRISOL_MOE_PROFILE switches the rows path's timing by the one rule of
// the profile, a value starting with "1": a child run with "yes" times
// nothing and prints no record at exit; with "1" it times the call and
// prints the batched record.
TEST_F(CpuMoe, RowsProfileFollowsTheProfileSwitch) {
  if (const char* child = std::getenv("TEMBRISOL_TEST_PROFILE_CHILD")) {
    ExpertModelSpec spec;
    spec.hidden = 64;
    spec.width = 40;
    spec.experts = 4;
    spec.gate = spec.up = spec.down = GgmlType::F32;
    ExpertRuntime er(spec, "rows_profile.gguf");
    ASSERT_NE(er.model.model, nullptr);
    NativeRuntime& rt = er.runtime();
    const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, er.plan());
    const int32_t rows = 2, top_k = 2;
    std::vector<int32_t> ids = {0, 1, 2, 3};
    std::vector<float> weights = {0.5f, 0.5f, 0.25f, 0.75f};
    std::vector<float> input = random_values(rows * spec.hidden, 1.0f, 5);
    std::vector<float> hidden(rows * top_k * spec.width), partial(rows * top_k * spec.hidden), out(rows * spec.hidden);
    tv::run_cpu_moe_rows(rt, nullptr, x, ids.data(), weights.data(), rows, top_k, input.data(), hidden.data(),
                         partial.data(), out.data(), tv::CpuMoeRowsChoice{});
    EXPECT_EQ(tv::cpu_moe_profile().calls.load(), child[0] == '1' ? 1u : 0u);
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* value : {"yes", "1"}) {
    int status = -1;
    const std::string printed = run_command(std::string("TEMBRISOL_TEST_PROFILE_CHILD=") + value +
                                                " TEMBRISOL_MOE_PROFILE=" + value + " '" + self +
                                                "' --gtest_filter=CpuMoe.RowsProfileFollowsTheProfileSwitch 2>&1",
                                            status);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed.find("[moe] calls=1 ") != std::string::npos, value[0] == '1') << value << ": " << printed;
  }
}

TEST_F(CpuMoe, RowsRefusals) {
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.gate = spec.up = spec.down = GgmlType::F32;
  ExpertRuntime er(spec, "rows_refusals.gguf");
  NativeRuntime& rt = er.runtime();
  std::vector<float> input = random_values(4097 * 64, 1.0f, 3);
  std::vector<int32_t> ids(4097 * 2, 1);
  std::vector<float> weights(4097 * 2, 0.5f), hidden(4097 * 2 * 32), partial(4097 * 2 * 64), out(4097 * 64);
  const auto run = [&](int32_t rows, int32_t top_k) {
    return failure_text([&] {
      tv::cpu_moe_rows(rt, er.plan(), ids.data(), weights.data(), rows, top_k, input.data(), hidden.data(),
                       partial.data(), out.data());
    });
  };
  for (auto [rows, top_k] : {std::pair{0, 2}, {4097, 2}, {1, 0}, {1, 257}}) {
    EXPECT_EQ(run(rows, top_k), "native CPU batched MoE shape is unsupported") << rows << " x " << top_k;
  }
  EXPECT_EQ(run(4096, 2), "");
  ids[3] = 4;
  EXPECT_EQ(run(2, 2), "native CPU batched MoE selected an invalid expert");
  weights[3] = 0.0f;  // a route served elsewhere is never tested
  EXPECT_EQ(run(2, 2), "");
}

}  // namespace
}  // namespace tembrisol::test
