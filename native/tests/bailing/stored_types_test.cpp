// The vectors the Bailing runtime reads as f32 words (norms, convolution
// taps, A_log, the gate bias, the router bias, the draft block's norms):
// stored as another type they are refused by name, at open (ssm_a, which
// the preparation turns into A_log) or at creation, instead of being read
// as the wrong words and past their end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bailing_test_support.h"

using namespace tembrisol::test;

namespace {

std::string open_and_create_error(const std::string& path) {
  try {
    testing::internal::CaptureStderr();
    auto model = open_bailing(path);
    host_runtime(*model);
  } catch (const std::exception& e) {
    testing::internal::GetCapturedStderr();
    return e.what();
  }
  testing::internal::GetCapturedStderr();
  return "";
}

}  // namespace

TEST(BailingStoredTypes, VectorsOfAnotherTypeAreRefusedByName) {
  TinyBailingSpec base;
  base.q_lora = 32;
  base.mtp = true;
  // Layers 0 and 2 are KDA, 1 and 3 MLA, 0 dense, the rest routed; block 4
  // is the draft block. The file's name of a tensor, the name it is bound
  // under after the open's renames, and whether its rows can be whole Q8_0
  // blocks at all.
  struct Role {
    const char* written;
    const char* bound;
    bool q8;
  } roles[] = {
      {"output_norm.weight", "output_norm.weight", true},
      {"blk.0.attn_norm.weight", "blk.0.attn_norm.weight", true},
      {"blk.2.ffn_norm.weight", "blk.2.ffn_norm.weight", true},
      {"blk.1.attn_q_a_norm.weight", "blk.1.attn_q_a_norm.weight", true},
      {"blk.3.attn_kv_a_norm.weight", "blk.3.attn_kv_a_norm.weight", true},
      {"blk.0.ssm_conv1d_k.weight", "blk.0.ssm_k_conv1d.weight", false},
      {"blk.2.ssm_a", "blk.2.ssm_a", false},
      {"blk.0.ssm_dt.bias", "blk.0.ssm_dt.bias", true},
      {"blk.2.ssm_norm.weight", "blk.2.ssm_norm.weight", true},
      {"blk.1.exp_probs_b.bias", "blk.1.exp_probs_b.bias", false},
      {"blk.4.attn_norm.weight", "blk.4.attn_norm.weight", true},
      {"blk.4.attn_kv_a_norm.weight", "blk.4.attn_kv_a_norm.weight", true},
      {"blk.4.nextn.enorm.weight", "blk.4.nextn.enorm.weight", true},
      {"blk.4.nextn.hnorm.weight", "blk.4.nextn.hnorm.weight", true},
      {"blk.4.layer_output_norm.weight", "blk.4.layer_output_norm.weight", true},
  };
  const struct {
    uint32_t id;
    const char* text;
  } types[] = {{1, "1 (F16)"}, {30, "30 (BF16)"}, {8, "8 (Q8_0)"}};

  EXPECT_EQ(open_and_create_error(write_tiny_bailing(base, "stored_f32.gguf")), "");
  for (const Role& role : roles) {
    for (const auto& type : types) {
      if (type.id == 8 && !role.q8) continue;  // no file holds these rows as Q8_0
      TinyBailingSpec spec = base;
      spec.tensor_types[role.written] = type.id;
      EXPECT_EQ(open_and_create_error(write_tiny_bailing(spec, "stored_type.gguf")),
                std::string("bailingmoe3 tensor ") + role.bound + " is stored as " + type.text +
                    "; it is read only as F32")
          << role.written << " as " << type.text;
    }
  }
}
