// A DeepSeek4 runtime with a device workspace on the CPU backend (the
// DeepSeek4 and shared kernels emulated): the same results as the host path,
// enabling and sharing rules, a borrower outliving its owner, the weight
// products and batches, the grouped output projection, the matvec check
// export, and the expert cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek4/gpu_workspace.h"
#include "deepseek4/layer_attention.h"
#include "deepseek4/runtime.h"
#include "deepseek4/weight_products.h"
#include "model/model.h"
#include "quant/row_kernels.h"
#include "runtime/memory_plan.h"
#include "support/scoped_env.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

namespace {

namespace tv = tembrisol::v2;
using tembrisol::test::ScopedEnv;
using tembrisol::test::TinyDeepseek4Spec;
using tembrisol::test::tiny_deepseek4_wide_q8;

std::string last_error() { return tembrisol_v2_last_error(); }

struct RuntimeFree {
  void operator()(Deepseek4Runtime* rt) const { tembrisol_v2_deepseek4_runtime_free(rt); }
};
using Runtime = std::unique_ptr<Deepseek4Runtime, RuntimeFree>;

struct Model {
  Model(const TinyDeepseek4Spec& spec, const std::string& file)
      : path(tembrisol::test::write_tiny_deepseek4(spec, file)), model(tv::open_model(path)), vocab(spec.vocab) {}
  // The same file opened again: another model object.
  Model(const Model& other) : path(other.path), model(tv::open_model(path)), vocab(other.vocab) {}
  Runtime create(uint32_t context = 64) const {
    Deepseek4Runtime* rt = nullptr;
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), context, &rt), 0) << last_error();
    return Runtime(rt);
  }
  Runtime create_on_device(uint32_t context = 64) const {
    Runtime rt = create(context);
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu(rt.get(), 0), 0) << last_error();
    return rt;
  }
  int64_t tensor(const std::string& name) const {
    for (size_t i = 0; i < model->tensors.size(); ++i) {
      if (model->tensors[i].name == name) return static_cast<int64_t>(i);
    }
    ADD_FAILURE() << "no tensor " << name;
    return -1;
  }
  std::string path;
  std::unique_ptr<TembrisolV2Model> model;
  uint32_t vocab;
};

Deepseek4RuntimeInfo info_of(const Deepseek4Runtime* rt) {
  Deepseek4RuntimeInfo info{};
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_info(rt, &info), 0) << last_error();
  return info;
}

std::vector<float> forward(Deepseek4Runtime* rt, uint32_t token, uint32_t vocab) {
  std::vector<float> logits(vocab);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward(rt, token, logits.data()), 0) << last_error();
  return logits;
}

double worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  return worst;
}

std::vector<float> ramp(uint32_t n, float scale) {
  std::vector<float> x(n);
  for (uint32_t i = 0; i < n; ++i) x[i] = scale * std::sin(0.37f * static_cast<float>(i) + 0.1f);
  return x;
}

// Routed experts of the kinds the expert cache serves: IQ1_S gate and up,
// IQ3_XXS down; one hash layer, so a token chooses the same experts each
// time.
TinyDeepseek4Spec cached_experts(uint32_t experts, uint32_t used) {
  TinyDeepseek4Spec s;
  s.hidden = 256;
  s.expert_ffn = 256;
  s.experts = experts;
  s.experts_used = used;
  s.ratios = {0};
  s.hash_layers = 1;
  s.types = {{"blk.0.ffn_gate_exps.weight", 19}, {"blk.0.ffn_up_exps.weight", 19},
             {"blk.0.ffn_down_exps.weight", 18}};
  return s;
}

class Deepseek4Device : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tembrisol_backend_select(1), 0); }
  void TearDown() override {
    tv::set_device_probe_for_testing({});
    tembrisol_backend_select(0);
  }
  // The device reports this much free memory (the CPU backend's own probe
  // answers nothing, which keeps the expert cache off).
  static void report_free_mib(uint64_t mib) {
    tv::set_device_probe_for_testing([mib](int32_t) {
      tv::DeviceFigures f;
      f.available = true;
      f.total_bytes = f.free_bytes = mib << 20;
      return f;
    });
  }
};

// The device path gives the host path's logits (the products sum in another
// order), one token at a time and in batched rows, and it did run: resident
// bytes, device products and batches counted. Free memory probes as 0, so
// no expert cache.
TEST_F(Deepseek4Device, DevicePathEqualsTheHostPath) {
  TinyDeepseek4Spec f32;  // window, ratio 4 with an indexer keeping 2, plain ratio 8, a hash layer
  f32.ratios = {0, 4, 8};
  for (const TinyDeepseek4Spec& spec : {f32, tiny_deepseek4_wide_q8()}) {
    const Model m(spec, "device_host.gguf");
    Runtime host = m.create(), device = m.create_on_device();
    double worst = 0.0;
    // Past the window of 8 and the indexer's first selection (3 blocks, 2
    // kept) at position 11.
    for (uint32_t i = 0; i < 13; ++i) {
      const uint32_t token = (i * 37 + 11) % spec.vocab;
      worst = std::max(worst, worst_difference(forward(host.get(), token, m.vocab), forward(device.get(), token, m.vocab)));
    }
    const std::vector<uint32_t> rows = {3, 9, 27};
    std::vector<float> host_logits(rows.size() * m.vocab), device_logits(host_logits.size());
    ASSERT_EQ(tembrisol_v2_deepseek4_forward_batch(host.get(), rows.data(), 3, host_logits.data(), host_logits.size()), 0);
    ASSERT_EQ(tembrisol_v2_deepseek4_forward_batch(device.get(), rows.data(), 3, device_logits.data(),
                                                   device_logits.size()),
              0)
        << last_error();
    worst = std::max(worst, worst_difference(host_logits, device_logits));
    EXPECT_LT(worst, 1e-3) << "hidden " << spec.hidden;
    const Deepseek4RuntimeInfo info = info_of(device.get());
    EXPECT_GT(info.dense_device_bytes, 0u);
    EXPECT_GT(info.device_matvecs, 0u);
    EXPECT_GT(info.batched_device_calls, 0u);
    EXPECT_EQ(info.cache_bytes, 0u);
    EXPECT_EQ(info.cache_slots, 0u);
    EXPECT_EQ(info_of(host.get()).device_matvecs, 0u);
  }
}

TEST_F(Deepseek4Device, EnablingTwiceChangesNothing) {
  const Model m(tiny_deepseek4_wide_q8(), "twice.gguf");
  Runtime owner = m.create_on_device();
  const Deepseek4RuntimeInfo before = info_of(owner.get());
  const tv::Deepseek4DeviceState* state = owner->gpu.state.get();
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_gpu(owner.get(), 0), 0) << last_error();
  EXPECT_EQ(owner->gpu.state.get(), state);
  EXPECT_EQ(info_of(owner.get()).dense_device_bytes, before.dense_device_bytes);
  // A borrower asking for a workspace of its own keeps the lent one.
  Runtime borrower = m.create();
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_gpu_share(borrower.get(), owner.get()), 0) << last_error();
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_gpu(borrower.get(), 0), 0) << last_error();
  EXPECT_EQ(borrower->gpu.state.get(), state);
  EXPECT_EQ(borrower->gpu.owner, 0);
  EXPECT_EQ(info_of(borrower.get()).dense_device_bytes, before.dense_device_bytes);
}

TEST_F(Deepseek4Device, SharingAndAttachingRefusals) {
  const Model m(tiny_deepseek4_wide_q8(), "share.gguf");
  const Model same_file(m);
  TinyDeepseek4Spec narrow = tiny_deepseek4_wide_q8();
  narrow.hidden = 128;
  narrow.matrix_type = 0;
  const Model other(narrow, "share_other.gguf");
  Runtime owner = m.create_on_device(), host_only = m.create(), enabled = m.create_on_device();
  Runtime borrower = m.create(), foreign = same_file.create(), unlike = other.create();
  struct Case {
    Deepseek4Runtime* borrower;
    const Deepseek4Runtime* owner;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, owner.get(), "a GPU-enabled owner runtime is required"},
      {borrower.get(), nullptr, "a GPU-enabled owner runtime is required"},
      {borrower.get(), host_only.get(), "a GPU-enabled owner runtime is required"},
      {enabled.get(), owner.get(), "runtime already has a GPU workspace"},
      {owner.get(), owner.get(), "runtime already has a GPU workspace"},
      {foreign.get(), owner.get(), "GPU workspace owner is incompatible"},  // another model object
      {unlike.get(), owner.get(), "GPU workspace owner is incompatible"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu_share(c.borrower, c.owner), -1) << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
  for (Deepseek4Runtime* rt : {borrower.get(), foreign.get(), unlike.get()}) EXPECT_EQ(rt->gpu.enabled, 0);

  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu(nullptr, 0), -1);
  EXPECT_EQ(last_error(), "invalid runtime");
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu_attach(nullptr), -1);
  EXPECT_EQ(last_error(), "invalid runtime");
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu_attach(host_only.get()), 0);
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu_attach(owner.get()), 0);
}

// The owner goes first: the borrower keeps the device memory alive and goes
// on with the owner's results; the last runtime frees it (a use after free
// shows under AddressSanitizer).
TEST_F(Deepseek4Device, BorrowerOutlivesItsOwner) {
  const Model m(tiny_deepseek4_wide_q8(), "outlive.gguf");
  Runtime owner = m.create_on_device();
  Runtime borrower = m.create();
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_gpu_share(borrower.get(), owner.get()), 0) << last_error();
  std::vector<std::vector<float>> expected;
  for (uint32_t token : {5u, 17u, 2u}) expected.push_back(forward(owner.get(), token, m.vocab));
  const uint64_t dense = info_of(owner.get()).dense_device_bytes;
  owner.reset();
  size_t i = 0;
  for (uint32_t token : {5u, 17u, 2u}) EXPECT_EQ(forward(borrower.get(), token, m.vocab), expected[i++]);
  EXPECT_EQ(info_of(borrower.get()).dense_device_bytes, dense);
  EXPECT_GT(info_of(borrower.get()).device_matvecs, 0u);
}

// 64 x 1000 stays on the calling thread, 256 x 256 forks the host team: both
// give every row's own dot, and the device products agree with them.
TEST_F(Deepseek4Device, ProductsOnTheHostAndTheDevice) {
  TinyDeepseek4Spec s;
  s.hidden = 64;
  s.vocab = 1000;
  s.q_rank = 256;
  s.heads = 2;
  s.head_dim = 128;
  s.ratios = {0};
  s.hash_layers = 0;
  const Model m(s, "products.gguf");
  Runtime host = m.create(), device = m.create_on_device();
  struct Shape {
    const char* tensor;
    uint32_t columns;
    int rows;
  };
  for (const Shape& shape : {Shape{"output.weight", 64, 1000}, Shape{"blk.0.attn_q_b.weight", 256, 256}}) {
    const int64_t t = m.tensor(shape.tensor);
    const tv::TensorRecord& record = m.model->tensors[static_cast<size_t>(t)];
    const std::vector<float> x = ramp(shape.columns, 0.5f);
    std::vector<float> on_host(shape.rows), on_device(shape.rows);
    tv::deepseek4_device_matvec(*host, t, x.data(), shape.columns, on_host.data(), shape.rows);
    for (int r = 0; r < shape.rows; ++r) {
      ASSERT_EQ(on_host[r], tv::weight_row_dot(tv::tensor_data(*m.model, record), record.type, x.data(),
                                               static_cast<int32_t>(shape.columns), static_cast<uint64_t>(r)))
          << shape.tensor << " row " << r;
    }
    const uint64_t before = device->gpu.device_matvecs;
    tv::deepseek4_device_matvec(*device, t, x.data(), shape.columns, on_device.data(), shape.rows);
    EXPECT_EQ(device->gpu.device_matvecs, before + 1) << shape.tensor;
    EXPECT_LT(worst_difference(on_host, on_device), 1e-4) << shape.tensor;
  }
}

// A batch runs on the device only when every item is resident; otherwise
// every item goes through the single product and gets its host output, the
// items the device batch would have left on the device included.
TEST_F(Deepseek4Device, BatchFallsBackWhenAnItemIsNotResident) {
  TinyDeepseek4Spec s = tiny_deepseek4_wide_q8();
  s.types = {{"blk.0.attn_kv.weight", 12}};  // Q4_K stays on the host
  const Model m(s, "batch.gguf");
  Runtime host = m.create(), device = m.create_on_device();
  const int64_t q_a = m.tensor("blk.0.attn_q_a.weight"), kv = m.tensor("blk.0.attn_kv.weight");
  const int64_t router = m.tensor("blk.0.ffn_gate_inp.weight");
  const std::vector<float> x = ramp(256, 1.0f);
  auto host_product = [&](int64_t t, uint32_t rows) {
    std::vector<float> y(rows);
    tv::deepseek4_device_matvec(*host, t, x.data(), 256, y.data(), static_cast<int>(rows));
    return y;
  };

  std::vector<float> low(s.q_rank, -7.0f), kv_row(s.head_dim, -7.0f);
  const tv::Deepseek4BatchItem mixed[] = {{q_a, low.data(), s.q_rank, 0}, {kv, kv_row.data(), s.head_dim, 1}};
  const Deepseek4RuntimeInfo before = info_of(device.get());
  EXPECT_FALSE(tv::deepseek4_batched_device_matvec(*device, mixed, 2, x.data(), 256));
  EXPECT_EQ(info_of(device.get()).batched_device_calls, before.batched_device_calls);
  EXPECT_LT(worst_difference(low, host_product(q_a, s.q_rank)), 1e-4);
  EXPECT_EQ(kv_row, host_product(kv, s.head_dim));

  std::vector<float> left(s.q_rank, -7.0f), logits(s.experts, -7.0f);
  const tv::Deepseek4BatchItem resident[] = {{q_a, left.data(), s.q_rank, 0}, {router, logits.data(), s.experts, 1}};
  const Deepseek4RuntimeInfo between = info_of(device.get());
  EXPECT_TRUE(tv::deepseek4_batched_device_matvec(*device, resident, 2, x.data(), 256));
  const Deepseek4RuntimeInfo after = info_of(device.get());
  EXPECT_EQ(after.batched_device_calls, between.batched_device_calls + 1);
  EXPECT_EQ(after.device_matvecs, between.device_matvecs + 2);
  EXPECT_EQ(left, std::vector<float>(s.q_rank, -7.0f));  // left on the device
  EXPECT_LT(worst_difference(logits, host_product(router, s.experts)), 1e-4);
}

// The grouped kernel reads Q8_0 blocks: a resident F32 output projection
// takes the host's grouped product, a Q8_0 one the kernel (same rows).
TEST_F(Deepseek4Device, GroupedOutputProjectionOnlyForQ8Weights) {
  for (uint32_t type : {0u, 8u}) {
    TinyDeepseek4Spec s = tiny_deepseek4_wide_q8();
    s.matrix_type = type;
    const Model m(s, "grouped.gguf");
    Runtime device = m.create_on_device();
    const tv::Deepseek4Layer& layer = device->layers[0];
    ASSERT_EQ(device->gpu.state->device_tensors.count(layer.attn_output_a), 1u);
    const uint32_t q_width = s.heads * s.head_dim, group_width = q_width / s.out_groups;
    const std::vector<float> unrotated = ramp(q_width, 1.0f);
    std::vector<float> out(s.out_groups * s.out_rank, -7.0f);
    const bool ran = tv::deepseek4_try_device_grouped_output(*device, layer, unrotated.data(), out.data());
    EXPECT_EQ(ran, type == 8) << "type " << type;
    if (!ran) continue;
    const tv::TensorRecord& t = m.model->tensors[static_cast<size_t>(layer.attn_output_a)];
    for (uint32_t r = 0; r < out.size(); ++r) {
      const float want = tv::weight_row_dot(tv::tensor_data(*m.model, t), t.type,
                                            unrotated.data() + (r / s.out_rank) * group_width,
                                            static_cast<int32_t>(group_width), r);
      EXPECT_NEAR(out[r], want, 1e-4) << "row " << r;
    }
  }
}

// The check export on a stacked expert tensor copies the first expert only:
// its rows on the device equal the host rows of the same indices, and rows
// past it are refused. Repeats time the launches; none leaves seconds alone.
TEST_F(Deepseek4Device, MatvecCheckOfAStackedTensor) {
  const TinyDeepseek4Spec s = tiny_deepseek4_wide_q8();
  const Model m(s, "check.gguf");
  const char* name = "blk.0.ffn_gate_exps.weight";
  const std::vector<float> x = ramp(s.hidden, 1.0f);
  const int rows = static_cast<int>(s.expert_ffn);
  std::vector<float> device(rows), host(rows);
  double seconds = -1.0;
  ASSERT_EQ(tembrisol_v2_deepseek4_gpu_matvec_check(m.model.get(), name, x.data(), 256, rows, device.data(),
                                                    host.data(), 0, 0, &seconds),
            0)
      << last_error();
  EXPECT_EQ(seconds, -1.0);
  const tv::TensorRecord& t = m.model->tensors[static_cast<size_t>(m.tensor(name))];
  for (int r = 0; r < rows; ++r) {
    EXPECT_EQ(host[r], tv::weight_row_dot(tv::tensor_data(*m.model, t), t.type, x.data(), 256, r)) << r;
    EXPECT_NEAR(device[r], host[r], 1e-4) << r;
  }
  ASSERT_EQ(tembrisol_v2_deepseek4_gpu_matvec_check(m.model.get(), name, x.data(), 256, rows, device.data(),
                                                    host.data(), 0, 2, &seconds),
            0)
      << last_error();
  EXPECT_GE(seconds, 0.0);

  std::vector<float> more(static_cast<size_t>(rows) * 2);
  struct Case {
    const TembrisolV2Model* model;
    const char* name;
    int columns, rows;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, name, 256, rows, "gpu matvec check arguments are invalid"},
      {m.model.get(), nullptr, 256, rows, "gpu matvec check arguments are invalid"},
      {m.model.get(), name, 0, rows, "gpu matvec check arguments are invalid"},
      {m.model.get(), name, 256, -1, "gpu matvec check arguments are invalid"},
      {m.model.get(), "blk.0.missing", 256, rows, "tensor not found: blk.0.missing"},
      {m.model.get(), name, 256, 2 * rows, std::string("gpu matvec check arguments do not fit tensor ") + name},
      {m.model.get(), name, 100, rows, std::string("gpu matvec check arguments do not fit tensor ") + name},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tembrisol_v2_deepseek4_gpu_matvec_check(c.model, c.name, x.data(), c.columns, c.rows, more.data(),
                                                      more.data(), 0, 0, nullptr),
              -1)
        << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
}

// Without a driver the device exports refuse cleanly on the GPU backend.
TEST_F(Deepseek4Device, NoDriverIsRefused) {
  tembrisol_backend_select(0);
  if (tembrisol_gpu_available() != 0) GTEST_SKIP() << "a CUDA driver is present";
  const Model m(tiny_deepseek4_wide_q8(), "nodriver.gguf");
  Runtime rt = m.create();
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_gpu(rt.get(), 0), -1);
  // The reason follows, and where a runtime is enabled, the way to the CPU.
  EXPECT_EQ(last_error().rfind("failed to initialize CUDA: ", 0), 0u) << last_error();
  EXPECT_NE(last_error().find("tembrisol_backend_select(1)"), std::string::npos) << last_error();
  EXPECT_EQ(rt->gpu.enabled, 0);
  const std::vector<float> x(256, 1.0f);
  std::vector<float> out(256);
  EXPECT_EQ(tembrisol_v2_deepseek4_gpu_matvec_check(m.model.get(), "blk.0.attn_q_a.weight", x.data(), 256, 64,
                                                    out.data(), out.data(), 0, 0, nullptr),
            -1);
  EXPECT_EQ(last_error().rfind("failed to initialize CUDA: ", 0), 0u) << last_error();
}

// An expert is admitted at its second sighting and served from its third:
// the same token on a hash layer chooses the same experts every time. The
// logits stay the host path's all along.
TEST_F(Deepseek4Device, CachedExpertsFromTheThirdSighting) {
  report_free_mib(768 + 64);
  ScopedEnv budget("TEMBRISOL_DS4_EXPERT_CACHE_MIB", "1");
  const TinyDeepseek4Spec s = cached_experts(4, 2);
  const Model m(s, "cache.gguf");
  Runtime host = m.create(), device = m.create_on_device();
  const Deepseek4RuntimeInfo fresh = info_of(device.get());
  const uint64_t slot_bytes = device->gpu.state->cache.slot_bytes;
  EXPECT_EQ(slot_bytes % 256, 0u);
  EXPECT_EQ(fresh.cache_slots, (1u << 20) / slot_bytes);
  EXPECT_EQ(fresh.cache_bytes, fresh.cache_slots * slot_bytes);
  struct Step {
    uint64_t hits, misses;
  };
  const Step steps[] = {{0, 2}, {0, 4}, {2, 4}, {4, 4}};
  for (const Step& step : steps) {
    EXPECT_LT(worst_difference(forward(host.get(), 7, m.vocab), forward(device.get(), 7, m.vocab)), 1e-3);
    const Deepseek4RuntimeInfo info = info_of(device.get());
    EXPECT_EQ(info.cache_hits, step.hits);
    EXPECT_EQ(info.cache_misses, step.misses);
    EXPECT_EQ(info.cache_evictions, 0u);
  }
  // A borrower reports and uses the same cache.
  Runtime borrower = m.create();
  ASSERT_EQ(tembrisol_v2_deepseek4_runtime_gpu_share(borrower.get(), device.get()), 0) << last_error();
  forward(borrower.get(), 7, m.vocab);
  EXPECT_EQ(info_of(borrower.get()).cache_hits, 6u);
  EXPECT_EQ(info_of(device.get()).cache_hits, 6u);
}

// A token with ten cached experts: the group block holds eight, the other
// two run on the host, and the sum is still the host path's.
TEST_F(Deepseek4Device, AtMostEightCachedExpertsServed) {
  report_free_mib(768 + 64);
  ScopedEnv budget("TEMBRISOL_DS4_EXPERT_CACHE_MIB", "2");
  const TinyDeepseek4Spec s = cached_experts(12, 10);
  const Model m(s, "cache_ten.gguf");
  Runtime host = m.create(), device = m.create_on_device();
  ASSERT_GE(device->gpu.state->cache.slots_per_layer, 10u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(worst_difference(forward(host.get(), 3, m.vocab), forward(device.get(), 3, m.vocab)), 1e-3) << i;
  }
  const Deepseek4RuntimeInfo info = info_of(device.get());
  EXPECT_EQ(info.cache_misses, 20u);
  EXPECT_EQ(info.cache_hits, 8u);
  int done = 0;
  for (uint8_t d : device->activations.expert_done) done += d;
  EXPECT_EQ(done, 8);
}

// Without a budget, or with one too small for top_k slots a layer, there is
// no arena and every routed expert runs on the host; experts of other types
// never use one.
TEST_F(Deepseek4Device, NoCacheWithoutARoomyBudget) {
  report_free_mib(768 + 64);
  const TinyDeepseek4Spec s = cached_experts(4, 2);
  const Model m(s, "cache_off.gguf");
  for (const char* budget : {static_cast<const char*>("off"), static_cast<const char*>("0"), static_cast<const char*>(nullptr)}) {
    ScopedEnv env("TEMBRISOL_DS4_EXPERT_CACHE_MIB", budget ? std::optional<std::string>(budget) : std::nullopt);
    Runtime device = m.create_on_device();
    EXPECT_EQ(info_of(device.get()).cache_bytes, 0u) << (budget ? budget : "unset");
  }
  {
    // 700 MiB free: below the 768 MiB the cache leaves to others.
    report_free_mib(700);
    ScopedEnv env("TEMBRISOL_DS4_EXPERT_CACHE_MIB", "64");
    Runtime device = m.create_on_device();
    EXPECT_EQ(info_of(device.get()).cache_bytes, 0u);
  }
  {
    // Room for one slot a layer, two experts used.
    report_free_mib(768 + 64);
    ScopedEnv env("TEMBRISOL_DS4_EXPERT_CACHE_MIB", "1");
    TinyDeepseek4Spec wide = s;
    wide.expert_ffn = 256 * 12;  // a slot of about 600 KiB
    const Model big(wide, "cache_small.gguf");
    Runtime device = big.create_on_device();
    EXPECT_EQ(device->gpu.state->cache.slots_per_layer, 1u);
    EXPECT_EQ(info_of(device.get()).cache_bytes, 0u);
    for (int i = 0; i < 3; ++i) forward(device.get(), 7, big.vocab);
    EXPECT_EQ(info_of(device.get()).cache_misses, 0u);
  }
  {
    // An arena, but Q8_0 experts: the cache's kernels read IQ1_S and IQ3_XXS
    // only, so it is never consulted.
    report_free_mib(768 + 64);
    ScopedEnv env("TEMBRISOL_DS4_EXPERT_CACHE_MIB", "1");
    const Model q8(tiny_deepseek4_wide_q8(), "cache_q8.gguf");
    Runtime device = q8.create_on_device();
    EXPECT_GT(info_of(device.get()).cache_bytes, 0u);
    for (int i = 0; i < 3; ++i) forward(device.get(), 7, q8.vocab);
    EXPECT_EQ(info_of(device.get()).cache_misses + info_of(device.get()).cache_hits, 0u);
  }
}

// Admission and eviction over seen counts and ticks: the first unused slot
// of the layer from the second sighting; with the layer full, the least
// seen slot (then the least recently used, then the earlier one), only for
// an expert seen more often, never a slot the token in hand already uses.
TEST(Deepseek4ExpertCache, AdmissionAndEviction) {
  struct Slot {
    uint32_t seen;
    uint64_t last_use;  // 0: unused
  };
  struct Case {
    const char* name;
    std::vector<Slot> layer1;  // slots 3 to 5 (layer 0's are all unused)
    uint32_t count;
    uint64_t busy_after;
    int64_t want;
  };
  const Case cases[] = {
      {"first sighting", {{0, 0}, {0, 0}, {0, 0}}, 1, 100, -1},
      {"second sighting, first unused", {{2, 4}, {0, 0}, {0, 0}}, 2, 100, 4},
      {"full, equally seen, not more often", {{5, 7}, {5, 3}, {5, 9}}, 5, 100, -1},
      {"full, seen more often: least recent", {{5, 7}, {5, 3}, {5, 9}}, 6, 100, 4},
      {"least seen before least recent", {{4, 1}, {2, 9}, {2, 8}}, 3, 100, 5},
      {"full tie: the earlier slot", {{3, 6}, {3, 6}, {3, 6}}, 4, 100, 3},
      {"busy least seen slot is skipped", {{4, 1}, {2, 9}, {3, 8}}, 5, 8, 5},
      {"every slot busy", {{2, 10}, {2, 11}, {2, 12}}, 9, 9, -1},
  };
  for (const Case& c : cases) {
    tv::Deepseek4ExpertCache cache;
    cache.slots_per_layer = 3;
    cache.slots.resize(6);
    for (uint32_t i = 0; i < 3; ++i) {
      const Slot& slot = c.layer1[i];
      if (slot.last_use == 0) continue;
      const uint64_t key = uint64_t{1} << 32 | (10 + i);
      cache.slots[3 + i] = {key, slot.last_use, 1};
      cache.seen[key] = slot.seen;
    }
    EXPECT_EQ(tv::deepseek4_cache_admission_slot(cache, 3, c.count, c.busy_after), c.want) << c.name;
  }
}

}  // namespace
