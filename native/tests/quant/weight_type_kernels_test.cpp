/*
 * Tests the weight-type kernel table and the lookups built on it. It pins each row's type id, name
 * and matmul kind in table order, and checks that related kernel names in a row are present or
 * absent together. It also checks that the supported flag agrees with the exported C query, that
 * the name choosers return fixed names or throw fixed messages, and how the Q8 matvec block size
 * and the IQ2 Q8 decode switch respond to their environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "quant/weight_type_kernels.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tv2::GgmlType;

namespace {
// Maps a null pointer to the text "(null)". This lets a null or a named kernel be compared as a
// string without building a `std::string` from a null pointer.
std::string str(const char* s) { return s ? s : "(null)"; }
}  // namespace

TEST(WeightTypeKernels, TableOrderAndSpotRows) {
  // `order`, `names` and `matmul_kind` are parallel arrays, indexed like the table rows.
  const int order[] = {0, 1, 2, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 21, 22, 23, 20, 29, 30, 39, 42, 40};
  const char* names[] = {"f32",    "f16",   "q40",    "q8",   "q2k",   "q3k",   "q4k",  "q5k",
                         "q6k",    "iq2xxs", "iq2xs", "iq3xxs", "iq1s", "iq3s", "iq2s", "iq4xs",
                         "iq4nl",  "iq1m",  "bf16",   "mxfp4", "q20",   "nvfp4"};
  const int matmul_kind[] = {1, 1, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 0, 3, 2};
  std::set<int> seen;
  for (int i = 0; i < tv2::kWeightTypeKernelCount; ++i) {
    EXPECT_EQ(tv2::kWeightTypeKernels[i].type, order[i]) << i;
    EXPECT_STREQ(tv2::kWeightTypeKernels[i].name, names[i]) << i;
    EXPECT_EQ(tv2::kWeightTypeKernels[i].matmul_kind, matmul_kind[i]) << i;
    // `std::set::insert` returns false in `.second` for a repeated type id, so each type must
    // appear once.
    EXPECT_TRUE(seen.insert(tv2::kWeightTypeKernels[i].type).second);
    const auto& row = tv2::kWeightTypeKernels[i];
    // The Q8-activation family is all there or all absent.
    EXPECT_EQ(row.q8_decode != 0, row.q8_matvec_warp != nullptr) << row.name;
    EXPECT_EQ(row.q8_decode != 0, row.q8_mmq != nullptr) << row.name;
    // `matmul_kind` 0 must come with a null `matmul` name, and any other kind with a non-null one.
    EXPECT_EQ(row.matmul_kind == 0, row.matmul == nullptr) << row.name;
  }
  const auto* q8 = tv2::weight_type_kernels(GgmlType::Q8_0);
  ASSERT_NE(q8, nullptr);
  EXPECT_STREQ(q8->name, "q8");
  EXPECT_STREQ(q8->q8_matvec_warp, "q80_q8_matvec_transposed_warp");
  EXPECT_STREQ(q8->matmul, "q8_matmul_tiled");
  EXPECT_EQ(q8->matmul_kind, 2);
  EXPECT_EQ(q8->mmq_single_scale, 1);
  const auto* q2k = tv2::weight_type_kernels(GgmlType::Q2_K);
  EXPECT_EQ(q2k->q8_matmul_tiled, nullptr);
  EXPECT_EQ(q2k->mmq_min_shape, 1);
  EXPECT_STREQ(q2k->routed_prefix, "q2k");
  const auto* nv = tv2::weight_type_kernels(GgmlType::NVFP4);
  EXPECT_STREQ(nv->matmul, "nvfp4_matmul_tiled");
  EXPECT_STREQ(nv->embedding_rows, "qwen_nvfp4_embedding_rows");
  // Type 4 has no row, so the lookup returns null.
  EXPECT_EQ(tv2::weight_type_kernels(static_cast<GgmlType>(4)), nullptr);
}

TEST(WeightTypeKernels, SupportedFlagAndExport) {
  // The loop scans ids from -2 to 63, covering negatives and gaps. The export must return 1
  // exactly when a row exists with `supported` set, and 0 otherwise.
  for (int id = -2; id < 64; ++id) {
    const auto* row = tv2::weight_type_kernels(static_cast<GgmlType>(id));
    const int want = row && row->supported ? 1 : 0;
    EXPECT_EQ(tembrisol_v2_quant_supported(id), want) << id;
  }
  EXPECT_EQ(tembrisol_v2_quant_supported(29), 0);  // IQ1_M
  EXPECT_EQ(tembrisol_v2_quant_supported(39), 1);  // MXFP4
  EXPECT_EQ(tembrisol_v2_quant_supported(4), 0);
  EXPECT_FALSE(tv2::weight_type_host_decodable(GgmlType::IQ1_M));
  EXPECT_TRUE(tv2::weight_type_host_decodable(GgmlType::MXFP4));
}

TEST(WeightTypeKernels, NameChoosers) {
  // These cases pin the naming. `true` selects the `_rows` name, NVFP4 with 1 selects `_tiled`,
  // and every other shown case takes the plain `_grouped_swiglu` name.
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::IQ4_NL, 0, true), "iq4nl_grouped_swiglu_rows");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::NVFP4, 1, false), "nvfp4_grouped_swiglu_tiled");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::NVFP4, 0, false), "nvfp4_grouped_swiglu");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::NVFP4, 1, true), "nvfp4_grouped_swiglu_rows");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::Q8_0, 0, true), "q8_grouped_swiglu_rows");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::Q6_K, 0, false), "q6k_grouped_swiglu");
  EXPECT_EQ(tv2::routed_swiglu_kernel_name(GgmlType::Q2_K, 0, false), "q2k_grouped_swiglu");
  // Each of these types must throw `std::runtime_error`, and its message must match
  // `routed_expert_type_error` for the same type.
  for (GgmlType t : {GgmlType::Q3_K, GgmlType::F32, GgmlType::BF16, GgmlType::IQ1_M, GgmlType::MXFP4}) {
    try {
      tv2::routed_swiglu_kernel_name(t, 0, false);
      ADD_FAILURE() << static_cast<int>(t);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), tv2::routed_expert_type_error(t));
    }
  }
  EXPECT_EQ(tv2::routed_expert_type_error(GgmlType::Q3_K),
            "no routed-expert kernel decodes weight type 11 (Q3_K); the expert stacks have to be Q2_K, Q4_0, Q4_K, "
            "Q5_K, Q6_K, Q8_0, NVFP4 or an IQ codebook type");
  EXPECT_EQ(tv2::routed_expert_kernel_name(GgmlType::IQ2_XS, "_grouped_accumulate"), "iq2xs_grouped_accumulate");
  // Q4_K has no `_grouped_accumulate` kernel, so the name is empty, not an error.
  EXPECT_EQ(tv2::routed_expert_kernel_name(GgmlType::Q4_K, "_grouped_accumulate"), "");

  // The MMQ choice depends on the second argument as well as the type. Q4_K gets no name at 96 but
  // does at 4096, while IQ4_NL is named at 96.
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::IQ4_NL, 96), "iq4nl_q8_mmq_routed");
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::Q4_K, 96), "");
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::Q4_K, 4096), "q4k_q8_mmq_routed");
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::IQ2_S, 4096), "");
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::IQ1_M, 4096), "");
  EXPECT_EQ(tv2::routed_mmq_kernel_name(GgmlType::Q8_0, 4096), "");

  EXPECT_STREQ(tv2::lm_head_argmax_kernel(GgmlType::BF16), "bf16_lm_head_argmax_warp");
  // The type by number and name.
  const std::pair<int, const char*> heads[] = {{19, "IQ1_S"}, {20, "IQ4_NL"}, {42, "Q2_0"}, {40, "NVFP4"}, {4, "unknown"}};
  for (const auto& [id, name] : heads) {
    try {
      tv2::lm_head_argmax_kernel(static_cast<GgmlType>(id));
      ADD_FAILURE() << id;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "native Qwen LM-head type is unsupported: " + std::to_string(id) + " (" + name + ")");
    }
  }
  EXPECT_EQ(str(tv2::q8_lm_head_argmax_kernel(GgmlType::Q8_0)), "q80_q8_lm_head_argmax_warp");
  EXPECT_EQ(tv2::q8_lm_head_argmax_kernel(GgmlType::IQ2_XS), nullptr);
  EXPECT_EQ(tv2::q8_lm_head_argmax_kernel(static_cast<GgmlType>(4)), nullptr);

  // For every id from 0 to 44, `is_q8_or_kquant` must be true for 8 and for 10-14 only.
  for (int id = 0; id < 45; ++id)
    EXPECT_EQ(tv2::is_q8_or_kquant(static_cast<GgmlType>(id)), id == 8 || (id >= 10 && id <= 14)) << id;
}

TEST(WeightTypeKernels, Q8MatvecBlockSize) {
  // The expected sizes depend on the process environment. When the variable is exactly "64", every
  // `n` must give 64.
  const char* env = std::getenv("TEMBRISOL_Q8_MATVEC_BLOCK");
  if (env && std::strcmp(env, "64") == 0) {
    for (int n : {4096, 2048, 2304, 5120, 4000}) EXPECT_EQ(tv2::q8_matvec_block_size(n), 64);
    return;
  }
  // Unset, or ignored because it is out of range or not a multiple of 32.
  struct Case { int n, want; };
  // These are the sizes chosen from `n` when the variable is unset or not honored.
  for (Case c : {Case{4096, 128}, Case{2048, 64}, Case{2304, 96}, Case{5120, 96}, Case{12288, 128}, Case{4000, 128}})
    EXPECT_EQ(tv2::q8_matvec_block_size(c.n), c.want) << c.n;
}

TEST(WeightTypeKernels, Iq2Q8DecodeSwitchIsReadEveryCall) {
  // `unsetenv` and `setenv` are POSIX calls. The default is on when the variable is unset, and "0"
  // turns the switch off. The final `unsetenv` leaves later tests with the default.
  unsetenv("TEMBRISOL_IQ2_Q8_DECODE");
  EXPECT_TRUE(tv2::iq2_q8_decode_enabled());
  setenv("TEMBRISOL_IQ2_Q8_DECODE", "0", 1);
  EXPECT_FALSE(tv2::iq2_q8_decode_enabled());
  setenv("TEMBRISOL_IQ2_Q8_DECODE", "1", 1);
  EXPECT_TRUE(tv2::iq2_q8_decode_enabled());
  unsetenv("TEMBRISOL_IQ2_Q8_DECODE");
}
