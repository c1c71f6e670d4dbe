// Registration of the native kernels and the two switches that send their
// launches back to the emulated corpus entries. The switches are read once
// per process: extra.cmake runs this program again with each of them set,
// and the tests derive what they expect from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/override_kernels.h"
#include "override_test_util.h"

namespace override_test {
namespace {

// Parameter kinds of each override, in order: p pointer, i int, l long
// long, f float;
// the block size and dynamic shared bytes its corpus twin needs when it is
// not 128 threads with 8 KiB.
struct Signature {
  // The name must match the corpus kernel name and kNativeOverrides at the same index.
  const char* name;
  // One character per launch argument, in order. tiny_launch builds a value for each one.
  const char* params;
  unsigned block = 128;
  unsigned shared = 8192;
};
// This table must have exactly tv::kNativeOverrideCount entries, in the same order as
// tv::kNativeOverrides, because the registration test compares them by index.
const Signature kSignatures[] = {
    {"q8_matvec_transposed_warp", "pppii"},    {"q8_swiglu_transposed_warp", "ppppii"},
    {"q8_matmul_tiled", "pppiii"},             {"q8_lm_head_argmax_warp", "pppii"},
    {"qwen_f32_matvec_warp", "pppii"},         {"qwen_f32_matmul_rows", "pppiii"},
    {"rms_norm", "pppifi"},                    {"rms_norm_rows", "pppiifi"},
    {"qwen4_group_rms", "pppif"},              {"qwen4_group_rms_rows", "pppiif"},
    {"qwen_shared_scale", "pppi"},             {"qwen_shared_scale_rows", "pppii"},
    {"route_topk", "pppii"},                   {"route_topk_rows", "pppiii"},
    {"sampling_block_topk_logits", "pppii", 256, 0},
    {"sampling_block_topk_pairs", "ppppii", 256, 0},
    {"scaled_add", "ppfi"},                    {"qwen_imatrix_accumulate", "ppii"},
    {"k2_half_split_rope", "ppiiiif"},         {"qwen_attention_key", "pppiiiiff"},
    {"qwen_attention_query", "ppppiiiiff"},    {"kv_attention_values_ring", "pppiiiiii"},
    {"kv_attention_values_f16_ring", "pppiiiiii"},
    {"qwen_delta_recurrent_chunk", "pppppppppiiiifi"},
    {"qwen_delta_recurrent_split", "pppppppppiiifi"},
    {"q80_q8_matmul_tiled", "ppppiiii"},
    {"q80_q8_matvec_transposed_rows", "ppppiiii"},
    {"quantize_q8_blocks_rows", "pppii"},
    {"qwen_attention_query_mrope_rows", "ppppiiiiffiiiiiiiii"},
    {"qwen_attention_key_mrope_rows", "pppiiiiffiiiiiiii"},
    {"kv_attention_prefill", "ppppiiiiiif"},
    {"kv_attention_prefill_f16", "ppppiiiiiif"},
    {"kv_attention_prefill_bf16", "ppppiiiiiif"},
    {"kv_attention_prefill_q8", "ppppiiiiiif"},
    {"q80_q8_matvec_transposed_warp", "ppppii"},
    {"q4k_q8_matvec_transposed_warp", "ppppii"},
    {"q80_q8_lm_head_argmax_warp", "ppppii"},
    {"q4k_q8_lm_head_argmax_warp", "ppppii"},
    {"quantize_q8_blocks", "pppi"},
    {"qwen_attention_key_mrope", "pppiiiiffiiiiii"},
    {"qwen_attention_query_mrope", "ppppiiiiffiiiiii"},
    {"silu_mul", "ppi"},
    {"kv_store_f32", "ppiiii"},
    {"kv_attention_scores_ring", "pppiiiiiif"},
    {"delta_conv_step", "ppppii"},
    {"qwen_attention_gate", "pppi"},
    {"qwen_q8_embedding", "ppii"},
    {"iq2xxs_q8_matvec_transposed_warp", "ppppii"},
    {"iq2xs_q8_matvec_transposed_warp", "ppppii"},
    {"iq2s_q8_matvec_transposed_warp", "ppppii"},
    {"iq3xxs_q8_matvec_transposed_warp", "ppppii"},
    {"iq3s_q8_matvec_transposed_warp", "ppppii"},
    {"iq4xs_q8_matvec_transposed_warp", "ppppii"},
    {"iq1s_q8_matvec_transposed_warp", "ppppii"},
    {"iq1m_q8_matvec_transposed_warp", "ppppii"},
    {"iq2xxs_q8_lm_head_argmax_warp", "ppppii"},
    {"iq3xxs_q8_lm_head_argmax_warp", "ppppii"},
    {"iq3s_q8_lm_head_argmax_warp", "ppppii"},
    {"iq2xxs_matvec_transposed_warp", "pppii"},
    {"iq2xs_matvec_transposed_warp", "pppii"},
    {"iq2s_matvec_transposed_warp", "pppii"},
    {"iq3xxs_matvec_transposed_warp", "pppii"},
    {"iq3s_matvec_transposed_warp", "pppii"},
    {"iq4xs_matvec_transposed_warp", "pppii"},
    {"iq1s_matvec_transposed_warp", "pppii"},
    {"iq1m_matvec_transposed_warp", "pppii"},
    {"iq2xxs_lm_head_argmax_warp", "pppii"},
    {"iq2xs_lm_head_argmax_warp", "pppii"},
    {"iq2s_lm_head_argmax_warp", "pppii"},
    {"iq3xxs_lm_head_argmax_warp", "pppii"},
    {"iq3s_lm_head_argmax_warp", "pppii"},
    {"iq4xs_lm_head_argmax_warp", "pppii"},
    {"iq2xxs_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq2xxs_q8_matmul_tiled", "ppppiiii"},
    {"iq2xs_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq2xs_q8_matmul_tiled", "ppppiiii"},
    {"iq2s_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq2s_q8_matmul_tiled", "ppppiiii"},
    {"iq3xxs_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq3xxs_q8_matmul_tiled", "ppppiiii"},
    {"iq3s_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq3s_q8_matmul_tiled", "ppppiiii"},
    {"iq4xs_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq4xs_q8_matmul_tiled", "ppppiiii"},
    {"iq1s_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq1s_q8_matmul_tiled", "ppppiiii"},
    {"iq1m_q8_matvec_transposed_rows", "ppppiiii"},
    {"iq1m_q8_matmul_tiled", "ppppiiii"},
    {"q2k_q8_matvec_transposed_warp", "ppppii"},
    {"q3k_q8_matvec_transposed_warp", "ppppii"},
    {"q5k_q8_matvec_transposed_warp", "ppppii"},
    {"q6k_q8_matvec_transposed_warp", "ppppii"},
    {"q2k_q8_lm_head_argmax_warp", "ppppii"},
    {"q3k_q8_lm_head_argmax_warp", "ppppii"},
    {"q5k_q8_lm_head_argmax_warp", "ppppii"},
    {"q6k_q8_lm_head_argmax_warp", "ppppii"},
    {"q4k_q8_matvec_transposed_rows", "ppppiiii"},
    {"kv_store_f32_rows", "ppiiiii"},
    {"q2k_matvec_transposed_warp", "pppii"},
    {"q3k_matvec_transposed_warp", "pppii"},
    {"q4k_matvec_transposed_warp", "pppii"},
    {"q5k_matvec_transposed_warp", "pppii"},
    {"q6k_matvec_transposed_warp", "pppii"},
    {"q2k_lm_head_argmax_warp", "pppii"},
    {"q3k_lm_head_argmax_warp", "pppii"},
    {"q4k_lm_head_argmax_warp", "pppii"},
    {"q5k_lm_head_argmax_warp", "pppii"},
    {"q6k_lm_head_argmax_warp", "pppii"},
    {"qwen_q8_lm_head_argmax_rows", "pppiii"},
    {"q2k_q8_matvec_transposed_rows", "ppppiiii"},
    {"q3k_q8_matvec_transposed_rows", "ppppiiii"},
    {"q5k_q8_matvec_transposed_rows", "ppppiiii"},
    {"q6k_q8_matvec_transposed_rows", "ppppiiii"},
    {"q3k_q8_matmul_tiled", "ppppiiii"},
    {"q6k_q8_matmul_tiled", "ppppiiii"},
    {"q8_matvec_transposed_pair", "pppii"},
    {"q8_matvec_transposed_triple", "pppii"},
    {"delta_conv_chunk", "ppppiii"},
    {"delta_conv_sequence", "ppppiii"},
    {"kv_attention_scores", "pppiiiiif"},
    {"kv_attention_values", "pppiiiii"},
    {"kv_attention_values_f16", "pppiiiii"},
    {"qwen_copy_vector", "ppi"},
    {"qwen_concat_pair", "pppi"},
    {"kv_attention_scores_f16", "pppiiiiif"},
    {"q80_q8_mmq", "ppppiiii", 256, 81920},
    {"q2k_q8_mmq", "ppppiiii", 512, 0},
    {"q3k_q8_mmq", "ppppiiii", 256, 0},
    {"q4k_q8_mmq", "ppppiiii", 512, 0},
    {"q5k_q8_mmq", "ppppiiii", 512, 0},
    {"q6k_q8_mmq", "ppppiiii", 256, 0},
    {"diff_attention_rows", "ppppiiiiiiiifi"},
    {"diff_conv2d", "ppppiiiii"},
    {"vision_f32_gemm_rows", "ppppiii", 256, 0},
    {"vision_bf16_gemm_rows", "ppppiii", 256, 0},
    {"vision_attention_rows", "ppiiif", 256, 0},
    {"vision_layer_norm_rows", "ppppiif", 256, 0},
    {"vision_gelu_rows", "pi", 256, 0},
    {"diff_group_norm_stats", "ppiiii", 256, 0},
    {"diff_group_norm_apply", "ppppppiiii", 256, 0},
    {"qi_channel_rms_stats", "ppii", 256, 0},
    {"qi_channel_rms_apply", "pppppiii", 256, 0},
    {"diff_upsample_nearest_2x", "ppiii", 256, 0},
    {"qi_dup_up_add", "ppiiiiii", 256, 0},
    {"diff_head_rms_norm", "ppiiiiif", 256, 0},
    {"diff_layer_norm_rows", "ppiif", 256, 0},
    {"diff_softmax_rows", "pii", 256, 0},
    {"diff_silu_mul", "pppl", 256, 0},
    {"diff_silu_rows", "pl", 256, 0},
    {"diff_scale_columns", "ppil", 256, 0},
    {"diff_gated_add_rows", "pppil", 256, 0},
    {"diff_add_bias_rows", "pppil", 256, 0},
    {"vision_add_rows", "ppi", 256, 0},
    {"diff_rope_axes_rows", "pppiiiii", 256, 0},
    {"kv_attention_fused_f16_tiles", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_f16_tiles256", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_f16_tiles512", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_bf16_tiles", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_bf16_tiles256", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_bf16_tiles512", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_q8_tiles", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_q8_tiles256", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_q8_tiles512", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo3_tiles", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo3_tiles256", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo3_tiles512", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo4_tiles", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo4_tiles256", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_turbo4_tiles512", "ppppiiiiiif", 256, 0},
    {"kv_attention_fused_merge", "ppiii", 256, 0},
    {"kv_attention_fused_merge256", "ppiii", 256, 0},
    {"kv_attention_fused_merge512", "ppiii", 256, 0},
    {"kv_attention_fused_turbo_merge", "ppiii", 256, 0},
    {"kv_attention_fused_turbo_merge256", "ppiii", 256, 0},
    {"kv_attention_fused_turbo_merge512", "ppiii", 256, 0},
    {"kv_store_f16", "ppiiii"},
    {"kv_store_bf16", "ppiiii"},
    {"kv_store_q8", "ppiiii"},
    {"kv_store_turbo3_k", "ppiiii"},
    {"kv_store_turbo3_v", "ppiiii"},
    {"kv_store_turbo4_k", "ppiiii"},
    {"kv_store_turbo4_v", "ppiiii"},
    {"kv_store_f16_rows", "ppiiiii"},
    {"kv_store_bf16_rows", "ppiiiii"},
    {"kv_store_q8_rows", "ppiiiii"},
    {"kv_store_turbo3_k_rows", "ppiiiii"},
    {"kv_store_turbo3_v_rows", "ppiiiii"},
    {"kv_store_turbo4_k_rows", "ppiiiii"},
    {"kv_store_turbo4_v_rows", "ppiiiii"},
    {"kv_dequant_q8_f16", "ppiiiii"},
    {"kv_dequant_turbo3_f16", "ppiiiii"},
    {"kv_dequant_turbo4_f16", "ppiiiii"},
    {"turbo_rotate_rows", "piii"},
    {"turbo_unrotate_rows", "piii"},
    {"kv_attention_scores_indexed", "ppppiiiiif"},
    {"kv_attention_values_indexed", "ppppiiiii"},
    {"kv_attention_scores_f16_ring", "pppiiiiiif"},
    {"kv_attention_scores_f16_indexed", "ppppiiiiif"},
    {"kv_attention_values_f16_indexed", "ppppiiiii"},
    {"kv_attention_scores_bf16", "pppiiiiif"},
    {"kv_attention_values_bf16", "pppiiiii"},
    {"kv_attention_scores_bf16_ring", "pppiiiiiif"},
    {"kv_attention_values_bf16_ring", "pppiiiiii"},
    {"kv_attention_scores_bf16_indexed", "ppppiiiiif"},
    {"kv_attention_values_bf16_indexed", "ppppiiiii"},
    {"kv_attention_scores_q8", "pppiiiiif"},
    {"kv_attention_scores_q8_ring", "pppiiiiiif"},
    {"kv_attention_values_q8_ring", "pppiiiiii"},
    {"kv_attention_scores_q8_indexed", "ppppiiiiif"},
    {"kv_attention_values_q8_indexed", "ppppiiiii"},
    {"kv_attention_scores_turbo3", "pppiiiiif"},
    {"kv_attention_values_turbo3", "pppiiiii"},
    {"kv_attention_scores_turbo3_ring", "pppiiiiiif"},
    {"kv_attention_values_turbo3_ring", "pppiiiiii"},
    {"kv_attention_scores_turbo3_indexed", "ppppiiiiif"},
    {"kv_attention_values_turbo3_indexed", "ppppiiiii"},
    {"kv_attention_scores_turbo4", "pppiiiiif"},
    {"kv_attention_values_turbo4", "pppiiiii"},
    {"kv_attention_scores_turbo4_ring", "pppiiiiiif"},
    {"kv_attention_values_turbo4_ring", "pppiiiiii"},
    {"kv_attention_scores_turbo4_indexed", "ppppiiiiif"},
    {"kv_attention_values_turbo4_indexed", "ppppiiiii"},
};

bool expected_native(const char* name) {
  // Only the first character is checked: any value starting with '1' sends every launch to
  // emulation, and anything else, or no value, leaves the list to decide.
  const char* force = std::getenv("TEMBRISOL_CPU_FORCE_EMULATION");
  if (force != nullptr && force[0] == '1') return false;
  // When the force switch is off, a kernel runs natively unless the emulate list names it.
  return !tv::emulate_list_matches(std::getenv("TEMBRISOL_CPU_EMULATE"), name);
}

// A one-block launch of the kernel on small zeroed buffers: every size 4,
// every float 1.
int tiny_launch(const Signature& s) {
  // tiny_launch keeps the argument storage alive for the whole launch.
  std::vector<std::vector<float>> buffers;
  std::vector<void*> pointers;
  std::vector<int> ints;
  std::vector<long long> longs;
  std::vector<float> floats;
  const std::string params = s.params;
  // The reserves matter because args stores the address of each vector's last element. With
  // capacity for one entry per parameter, no push_back reallocates and no stored address moves.
  buffers.reserve(params.size());
  ints.reserve(params.size());
  longs.reserve(params.size());
  floats.reserve(params.size());
  pointers.reserve(params.size());
  std::vector<void*> args;
  for (char kind : params) {
    if (kind == 'p') {
      // Each pointer parameter gets its own zeroed buffer of 16384 floats (64 KiB).
      buffers.emplace_back(16384, 0.0f);
      pointers.push_back(buffers.back().data());
      args.push_back(&pointers.back());
    } else if (kind == 'i') {
      ints.push_back(4);
      args.push_back(&ints.back());
    } else if (kind == 'l') {
      longs.push_back(4);
      args.push_back(&longs.back());
    } else {
      floats.push_back(1.0f);
      args.push_back(&floats.back());
    }
  }
  // The launch is one block on a 1-by-1 grid, using the signature's block size and shared bytes.
  return tv::launch_cpu_kernel(s.name, 1, 1, s.block, s.shared, nullptr, args.data());
}

TEST(OverrideRegistry, EveryOverrideIsRegisteredUnderItsCorpusName) {
  // ASSERT stops the test on a count mismatch, so the index loop below never reads past
  // kSignatures.
  ASSERT_EQ(tv::kNativeOverrideCount, std::size(kSignatures));
  // This counts the overrides that have a corpus kernel to replace, which is what registration
  // returns.
  std::size_t with_rows = 0;
  for (std::size_t i = 0; i < tv::kNativeOverrideCount; ++i) {
    const tv::NativeOverride& o = tv::kNativeOverrides[i];
    EXPECT_STREQ(o.name, kSignatures[i].name);
    if (tv::find_emulated_kernel(o.name) == nullptr) {
      // Registration needs the corpus kernel it replaces.
      EXPECT_EQ(tv::find_native_kernel(o.name), nullptr) << o.name;
      continue;
    }
    ++with_rows;
    // The native registry must hand back this exact override function.
    EXPECT_EQ(tv::find_native_kernel(o.name), o.fn) << o.name;
    const tv::ResolvedCpuKernel resolved = tv::resolve_cpu_kernel(o.name);
    EXPECT_NE(resolved.entry, nullptr) << o.name;
    // The emulate list takes a kernel off at resolve time; the force switch
    // at launch time.
    const bool listed = tv::emulate_list_matches(std::getenv("TEMBRISOL_CPU_EMULATE"), o.name);
    // The emulate list blanks resolved.native, but the force variable does not, so this check
    // ignores the force switch.
    EXPECT_EQ(resolved.native, listed ? nullptr : o.fn) << o.name;
  }
  // Registering again changes nothing.
  EXPECT_EQ(tv::register_native_overrides(), with_rows);
}

TEST(OverrideRegistry, LaunchesRunNativelyUnlessSwitchedOff) {
  // Profile rows are the only record of whether a launch ran natively, so the test skips without
  // them.
  if (!tv::cpu_profile_enabled()) GTEST_SKIP() << "needs TEMBRISOL_CPU_PROFILE=1";
  int launched = 0;
  for (const Signature& s : kSignatures) {
    // Overrides without a corpus kernel are not registered (see the first test), so they are not
    // launched.
    if (tv::find_emulated_kernel(s.name) == nullptr) continue;
    // ASSERT stops at the first failing launch, so launched counts only successful ones.
    ASSERT_EQ(tiny_launch(s), 0) << s.name;
    ++launched;
  }
  const std::vector<tv::CpuProfileRow> rows = tv::cpu_profile_snapshot();
  int seen = 0;
  for (const tv::CpuProfileRow& row : rows) {
    for (const Signature& s : kSignatures) {
      if (row.name != s.name) continue;
      // Each profile row's native flag must follow the environment as read by expected_native.
      EXPECT_EQ(row.native, expected_native(s.name)) << s.name;
      ++seen;
    }
  }
  // This holds only when every launched kernel shows up in exactly one profile row.
  EXPECT_EQ(seen, launched);
}

}  // namespace
}  // namespace override_test
