// The KV dump on a prepared CPU runtime: rows stored by the store kernels into
// the slot's caches come back as f32 rows in the file (a sliding-window ring
// dumps its window, oldest first, across the ring's wrap; a turbo K cache is
// rotated back, a bf16 V cache widened), and every refusal has its text and
// leaves no file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quant/small_floats.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

class KvDump : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_required_kernels();
    if (!missing.empty()) GTEST_SKIP() << "prepare refuses until the CPU kernel table holds: " << missing;
  }
  BackendScope cpu_{1};
};

// Two attention layers (window 4, then full attention) and a DeltaNet layer;
// two KV heads.
TinyModelSpec dump_model(uint32_t head_dim) {
  TinyModelSpec s = tiny_qwen35_dense();
  s.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Delta};
  s.full_attention_interval = 0;
  s.sliding_window = 4;
  s.window_pattern = {true, false, false};
  s.heads = 4;
  s.kv_heads = 2;
  s.head_dim = head_dim;
  return s;
}

std::string dump_error(NativeRuntime* rt, int layer, const char* path) {
  return tembrisol_v2_qwen_runtime_dump_kv(rt, layer, path) == 0 ? "" : tembrisol_v2_last_error();
}

struct DumpFile {
  int32_t rows = -1, head_dim = -1;
  std::vector<float> keys, values;
  uint64_t size = 0;
};

DumpFile read_dump(const std::string& path) {
  DumpFile f;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  in.read(reinterpret_cast<char*>(&f.rows), 4);
  in.read(reinterpret_cast<char*>(&f.head_dim), 4);
  const size_t n = static_cast<size_t>(f.rows) * f.head_dim;
  f.keys.resize(n);
  f.values.resize(n);
  in.read(reinterpret_cast<char*>(f.keys.data()), static_cast<std::streamsize>(n * 4));
  in.read(reinterpret_cast<char*>(f.values.data()), static_cast<std::streamsize>(n * 4));
  EXPECT_TRUE(in.good()) << path;
  f.size = std::filesystem::file_size(path);
  return f;
}

// Stores token p's K and V rows (kv_heads x head_dim each) of every attention
// layer at slot p mod capacity, as the decode path does.
void store_token(NativeRuntime& rt, int p, const std::vector<float>& k, const std::vector<float>& v,
                 const char* k_kernel, const char* v_kernel) {
  for (const v2::LayerPlan& plan : rt.layers) {
    if (!plan.is_attention) continue;
    uint8_t* state = static_cast<uint8_t*>(rt.slots.slot_state);
    int kv_heads = static_cast<int>(plan.kv_head_count), head_dim = static_cast<int>(plan.head_dim);
    int capacity = static_cast<int>(plan.kv_capacity), position = p % capacity;
    for (int which = 0; which < 2; ++which) {
      const float* source = which == 0 ? k.data() : v.data();
      void* cache = state + (which == 0 ? plan.state_k : plan.state_v);
      void* args[] = {&source, &cache, &kv_heads, &head_dim, &position, &capacity};
      ASSERT_EQ(tembrisol_gpu_launch_named(which == 0 ? k_kernel : v_kernel, kv_heads, 1, 256, 0,
                                           rt.streams.main_stream, args),
                0);
    }
  }
}

double row_error(const float* got, const float* want, uint32_t n) {
  double error = 0.0, energy = 0.0;
  for (uint32_t d = 0; d < n; ++d) {
    error += (static_cast<double>(got[d]) - want[d]) * (static_cast<double>(got[d]) - want[d]);
    energy += static_cast<double>(want[d]) * want[d];
  }
  return error / energy;
}

TEST_F(KvDump, WindowAndFullLayersDumpTheirLiveRowsDecoded) {
  OwnedModel m(write_tiny_model(dump_model(32), "dump.gguf"));
  // Prompt batches of one row: the window's ring is 4 + 9 slots.
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", "1");
  RuntimeOptions options = zero_options();
  options.cache_type_k = 5;  // turbo4
  options.cache_type_v = 2;  // bf16
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &options, rt), "");
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
  const v2::LayerPlan& window = rt->layers[0];
  const v2::LayerPlan& full = rt->layers[1];
  ASSERT_EQ(window.attention_window, 4u);
  ASSERT_EQ(full.attention_window, 0u);
  ASSERT_EQ(window.kv_capacity, 13u) << "the ring must wrap within 15 tokens";

  const uint32_t kv_heads = 2, head_dim = 32;
  std::vector<std::vector<float>> keys, values;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::string path = temp_dir() + "/layer.kv";
  for (int p = 0; p < 15; ++p) {
    keys.emplace_back(kv_heads * head_dim);
    values.emplace_back(kv_heads * head_dim);
    for (float& x : keys.back()) x = normal(rng);
    for (float& x : values.back()) x = normal(rng);
    store_token(*rt, p, keys.back(), values.back(), "kv_store_turbo4_k", "kv_store_bf16");
    rt->sequence.cached_tokens = static_cast<uint64_t>(p) + 1;
    if (p + 1 != 10 && p + 1 != 15) continue;

    // After 10 tokens the window holds tokens 6-9 from ring slot 6; after 15,
    // tokens 11-14 across the wrap of the ring.
    for (int layer : {0, 1}) {
      ASSERT_EQ(dump_error(rt.runtime, layer, path.c_str()), "");
      const uint32_t tokens = layer == 0 ? 4u : static_cast<uint32_t>(p + 1);
      const int oldest = p + 1 - static_cast<int>(tokens);
      const DumpFile f = read_dump(path);
      ASSERT_EQ(f.rows, static_cast<int32_t>(kv_heads * tokens)) << layer;
      ASSERT_EQ(f.head_dim, static_cast<int32_t>(head_dim));
      EXPECT_EQ(f.size, 8u + 2u * kv_heads * tokens * head_dim * 4u);
      for (uint32_t k = 0; k < kv_heads; ++k) {
        for (uint32_t j = 0; j < tokens; ++j) {
          const size_t row = (static_cast<size_t>(k) * tokens + j) * head_dim;
          const float* want_k = keys[oldest + j].data() + k * head_dim;
          const float* want_v = values[oldest + j].data() + k * head_dim;
          // Turbo4 keys within the codebook's error, bf16 values exactly.
          EXPECT_LT(row_error(&f.keys[row], want_k, head_dim), 0.03) << layer << " token " << oldest + j;
          for (uint32_t d = 0; d < head_dim; ++d) {
            ASSERT_EQ(f.values[row + d], v2::bf16_to_f32(v2::f32_to_bf16_bits(want_v[d])))
                << layer << " head " << k << " token " << oldest + j << " d " << d;
          }
        }
      }
    }
  }
}

TEST_F(KvDump, RefusalsNameTheirCauseAndWriteNoFile) {
  const std::string path = temp_dir() + "/refused.kv";
  OwnedModel m(write_tiny_model(dump_model(48), "dump48.gguf"));
  RuntimeOptions options = zero_options();
  options.cache_type_k = 1;
  options.cache_type_v = 1;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &options, rt), "");
  EXPECT_EQ(dump_error(nullptr, 0, path.c_str()), "invalid Qwen KV dump arguments: the runtime is null");
  EXPECT_EQ(dump_error(rt.runtime, 0, nullptr), "invalid Qwen KV dump arguments: the path is null");
  EXPECT_EQ(dump_error(rt.runtime, 0, path.c_str()), "native Qwen runtime is not prepared");
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(dump_error(rt.runtime, 0, path.c_str()), "native Qwen KV dump needs at least one decoded token");
  rt->sequence.cached_tokens = 3;
  const int layers = static_cast<int>(rt->layers.size());
  const std::string out_of_range = "native Qwen KV dump layer index out of range: layer ";
  EXPECT_EQ(dump_error(rt.runtime, -1, path.c_str()), out_of_range + "-1 of " + std::to_string(layers));
  EXPECT_EQ(dump_error(rt.runtime, layers, path.c_str()),
            out_of_range + std::to_string(layers) + " of " + std::to_string(layers));
  EXPECT_EQ(dump_error(rt.runtime, 2, path.c_str()), "native Qwen KV dump requires an attention layer");
  EXPECT_FALSE(std::filesystem::exists(path));

  // f16 caches with head_dim 48 dump; a q8_0 K cache of that width cannot be
  // decoded and is refused before any download.
  ASSERT_EQ(dump_error(rt.runtime, 1, path.c_str()), "");
  EXPECT_EQ(read_dump(path).rows, 2 * 3);
  std::filesystem::remove(path);
  rt->options.cache_type_k = 3;
  EXPECT_EQ(dump_error(rt.runtime, 1, path.c_str()),
            "native Qwen KV dump cannot decode a blocked cache type with a head_dim that is not a multiple of 32");
  EXPECT_FALSE(std::filesystem::exists(path));
  rt->options.cache_type_k = 1;

  const std::string unwritable = temp_dir() + "/no-such-folder/layer.kv";
  EXPECT_EQ(dump_error(rt.runtime, 1, unwritable.c_str()), "failed to open native Qwen KV dump for writing");
}

}  // namespace
}  // namespace tembrisol::test
