// DeltaNet segment exports. The layer kernels run as CPU kernels behind the
// fake driver (whose copies are memcpy), so a segment's result can be
// compared with the same layer built by hand: the nine kernels launched by
// name in the order and with the arguments the layer defines, host routing
// and the host PlanarQ4 experts. GPU handles check the grids and the graph
// path; the codes of every step; the CPU backend and a missing driver are
// refused with a text.
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kernels/corpus_launch.h"
#include "ops_test_util.h"
#include "quant/small_floats.h"

namespace tembrisol::v2::testing {
namespace {

using corpus_test::normal_values;

// A PlanarQ4 matrix with small scales.
struct Planar {
  // Two 4-bit values share each byte, so the matrix needs rows * columns / 2 bytes; for qkvz (96
  // rows of 64 columns) that is 3072 bytes.
  std::vector<uint8_t> nibbles;
  // One half-precision scale per 32 values, so rows * columns must be a multiple of 32; qkvz gets
  // 6144 / 32 = 192 scales.
  std::vector<uint16_t> scales;
  Planar(int rows, int columns, unsigned seed)
      : nibbles(static_cast<size_t>(rows) * columns / 2), scales(static_cast<size_t>(rows) * columns / 32) {
    // Seeded generator, so two Planars built with the same seed hold identical bytes and scales,
    // which is what lets a test build an independent reference layer.
    std::mt19937 rng(seed);
    // Random bytes put every nibble value from 0 to 15 into play in both halves of each byte.
    for (uint8_t& b : nibbles) b = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> scale(1.0f / 256.0f, 1.0f / 32.0f);
    // Each scale is drawn from [1/256, 1/32] and then rounded to half bits, so the stored scale,
    // not the float drawn, is what the kernels and the host decode see.
    for (uint16_t& s : scales) s = f32_to_half_bits(scale(rng));
  }
};

// The whole text matches the extended regular expression. POSIX's matcher:
// libstdc++'s std::regex draws maybe-uninitialized warnings under the
// sanitizers.
bool matches_whole(const std::string& text, const char* pattern) {
  regex_t compiled;
  // A pattern that fails to compile counts as no match, so a broken pattern fails the test rather
  // than passing it.
  if (regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  // REG_NOSUB with no match array, because only the yes/no answer is used; the pattern's own ^ and
  // $ anchors are what make the match cover the whole text.
  const bool matched = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  // Freed on both the match and the no-match path, since the compiled expression is released
  // before returning either answer.
  regfree(&compiled);
  return matched;
}

std::vector<uint16_t> bf16_values(size_t count, unsigned seed, float sd) {
  // Normal floats with standard deviation sd are rounded to bf16 bits one by one, so the kernels
  // read exactly the rounded weights and the reference does too.
  const std::vector<float> v = normal_values(count, seed, sd);
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = f32_to_bf16_bits(v[i]);
  return out;
}

// Shapes small enough for the CPU kernels to run quickly; every buffer size below is derived from
// them, so changing one changes all the sizes consistently.
constexpr int kHidden = 64, kKeyHeads = 1, kValueHeads = 2, kKeyDim = 16, kValueDim = 16, kConvKernel = 4;
// Two value heads of 16 give a core of 32 values.
constexpr int kCore = kValueHeads * kValueDim;
// Two blocks of key_heads * key_dim (2 * 1 * 16 = 32) plus the 32-value core give 64 channels for
// the convolution; the qkvz projection adds another kCore rows past these, 96 in all.
constexpr int kChannels = 2 * kKeyHeads * kKeyDim + kCore;
// Two of four experts are routed per token; the router has kExperts + 1 rows, the last one gating
// the shared expert in the reference.
constexpr int kExperts = 4, kTopK = 2, kInter = 32;

// One layer's weights and state, owned.
struct Layer {
  // These default seeds are overridden by the constructor's initializer list, which takes
  // precedence, so the actual seeds come from the constructor's argument.
  Planar qkvz{kChannels + kCore, kHidden, 1}, out{kHidden, kCore, 2};
  // ba holds 2 * kValueHeads rows of kHidden bf16 weights (beta then decay rows); router holds
  // kExperts + 1 rows.
  std::vector<uint16_t> ba, router;
  // conv_state and recurrent_state are read and advanced in place through the record's pointers,
  // so after a segment they hold the layer's new state.
  std::vector<float> input_norm, conv_weights, a_log, dt_bias, core_norm, ffn_norm, conv_state, recurrent_state;
  std::vector<Planar> gate_up, down;
  Planar shared_gate_up{2 * kInter, kHidden, 3}, shared_down{kHidden, kInter, 4};
  // Per-expert pointer tables into gate_up and down; record points at these vectors' storage, so
  // they must not change size after the constructor.
  std::vector<const uint8_t*> gun, dn;
  std::vector<const uint16_t*> gus, ds;
  // record stores raw pointers into this object's own vectors, which is why copying a Layer is
  // deleted below.
  DeltaLayerWeights record{};

  // Each part is offset from the seed, so two Layers built with the same seed match bit for bit
  // while different seeds give unrelated weights and states.
  explicit Layer(unsigned seed)
      : qkvz(kChannels + kCore, kHidden, seed), out(kHidden, kCore, seed + 1),
        shared_gate_up(2 * kInter, kHidden, seed + 2), shared_down(kHidden, kInter, seed + 3) {
    ba = bf16_values(2 * kValueHeads * kHidden, seed + 4, 0.2f);
    router = bf16_values((kExperts + 1) * kHidden, seed + 5, 0.3f);
    input_norm = normal_values(kHidden, seed + 6, 0.1f);
    conv_weights = normal_values(kChannels * kConvKernel, seed + 7, 0.5f);
    a_log = normal_values(kValueHeads, seed + 8, 0.5f);
    dt_bias = normal_values(kValueHeads, seed + 9, 0.5f);
    core_norm = normal_values(kValueDim, seed + 10, 0.1f);
    ffn_norm = normal_values(kHidden, seed + 11, 0.1f);
    conv_state = normal_values(kChannels * kConvKernel, seed + 12, 0.5f);
    recurrent_state = normal_values(kValueHeads * kKeyDim * kValueDim, seed + 13, 0.1f);
    // All matrices are emplaced first; the vector may reallocate while growing, so no pointer into
    // it is taken inside this loop.
    for (int e = 0; e < kExperts; ++e) {
      gate_up.emplace_back(2 * kInter, kHidden, seed + 20 + e);
      down.emplace_back(kHidden, kInter, seed + 30 + e);
    }
    // The pointer tables are filled only after gate_up and down have reached their final size, so
    // the recorded addresses stay valid.
    for (int e = 0; e < kExperts; ++e) {
      gun.push_back(gate_up[e].nibbles.data());
      gus.push_back(gate_up[e].scales.data());
      dn.push_back(down[e].nibbles.data());
      ds.push_back(down[e].scales.data());
    }
    record.qkvz_nibbles = qkvz.nibbles.data();
    record.qkvz_scales = qkvz.scales.data();
    record.ba_weights = ba.data();
    record.out_nibbles = out.nibbles.data();
    record.out_scales = out.scales.data();
    record.input_norm = input_norm.data();
    record.conv_weights = conv_weights.data();
    record.a_log = a_log.data();
    record.dt_bias = dt_bias.data();
    record.core_norm = core_norm.data();
    record.conv_state = conv_state.data();
    record.recurrent_state = recurrent_state.data();
    record.router_weights = router.data();
    record.ffn_norm = ffn_norm.data();
    record.expert_gate_up_nibbles = gun.data();
    record.expert_gate_up_scales = gus.data();
    record.expert_down_nibbles = dn.data();
    record.expert_down_scales = ds.data();
    record.shared_gate_up_nibbles = shared_gate_up.nibbles.data();
    record.shared_gate_up_scales = shared_gate_up.scales.data();
    record.shared_down_nibbles = shared_down.nibbles.data();
    record.shared_down_scales = shared_down.scales.data();
  }
  // A copy would keep a record pointing into the original's vectors, so copying is refused.
  Layer(const Layer&) = delete;
};

// The work buffers; device and host alike are host memory here. The device
// residual, ffn_normed and router logits sit in one block (and so do their
// host copies) so that the combined download can be used.
struct Buffers {
  // hidden_state is both the segment's input and where it writes the layer result.
  std::vector<float> hidden_state, normed, mixed, ba, convolved, core, device_block, host_block, host_expert_out;
  DeltaLayerBuffers record{};
  // Seeded input; the other work buffers start at zero.
  explicit Buffers(unsigned seed) {
    hidden_state = normal_values(kHidden, seed);
    normed.assign(kHidden, 0.0f);
    mixed.assign(kChannels + kCore, 0.0f);
    ba.assign(2 * kValueHeads, 0.0f);
    convolved.assign(kChannels, 0.0f);
    core.assign(kCore, 0.0f);
    // 2 * 64 + 4 + 1 = 133 floats: residual at [0, 64), ffn_normed at [64, 128) and router logits
    // at [128, 133), with the host block using the same offsets.
    device_block.assign(2 * kHidden + kExperts + 1, 0.0f);
    host_block.assign(device_block.size(), 0.0f);
    host_expert_out.assign(kHidden, 0.0f);
    DeltaLayerBuffers& b = record;
    b.hidden = kHidden;
    b.conv_channels = kChannels;
    b.conv_kernel = kConvKernel;
    b.core_size = kCore;
    b.key_heads = kKeyHeads;
    b.value_heads = kValueHeads;
    b.key_dim = kKeyDim;
    b.value_dim = kValueDim;
    b.qkvz_rows = kChannels + kCore;
    b.ba_rows = 2 * kValueHeads;
    b.experts = kExperts;
    b.top_k = kTopK;
    b.expert_intermediate = kInter;
    // The same epsilon the reference passes to rms_norm and the recurrent kernel, so both paths
    // compute with identical constants.
    b.epsilon = 1e-6f;
    b.hidden_state = hidden_state.data();
    b.normed = normed.data();
    b.mixed = mixed.data();
    b.ba = ba.data();
    b.convolved = convolved.data();
    b.core = core.data();
    b.residual = device_block.data();
    b.ffn_normed = device_block.data() + kHidden;
    b.router_logits = device_block.data() + 2 * kHidden;
    b.host_residual = host_block.data();
    b.host_ffn_normed = host_block.data() + kHidden;
    b.host_expert_out = host_expert_out.data();
    b.host_router_logits = host_block.data() + 2 * kHidden;
    // Zero selects the three separate downloads; the first test sets it to the block length, 133,
    // to take the combined download.
    b.combined_download = 0;
  }
  Buffers(const Buffers&) = delete;
};

// Each element of args is the address of a value, so every pointer and integer passed must be an
// lvalue that outlives the call; a failing ASSERT here returns only from this helper.
void launch(const char* name, unsigned grid, std::vector<void*> args) {
  ASSERT_EQ(launch_cpu_kernel(name, grid, 1, 256, 0, nullptr, args.data()), 0) << name;
}

// One layer as its definition reads, on the reference's own copies.
void reference_layer(std::vector<float>& hidden, Layer& w, int top_k = kTopK) {
  // Private scratch buffers, so the reference shares nothing with the Buffers the segment uses.
  std::vector<float> normed(kHidden), mixed(kChannels + kCore), ba(2 * kValueHeads), convolved(kChannels),
      core(kCore), residual(kHidden), ffn_normed(kHidden), logits(kExperts + 1);
  // Kernel arguments are passed by address, so each pointer gets a named local whose address can
  // be taken.
  float* h = hidden.data();
  float* n = normed.data();
  float* m = mixed.data();
  float* b = ba.data();
  float* c = convolved.data();
  float* co = core.data();
  float* r = residual.data();
  float* f = ffn_normed.data();
  float* l = logits.data();
  const uint8_t* qn = w.qkvz.nibbles.data();
  const uint16_t* qs = w.qkvz.scales.data();
  const uint8_t* on = w.out.nibbles.data();
  const uint16_t* os = w.out.scales.data();
  const uint16_t* baw = w.ba.data();
  const uint16_t* rw = w.router.data();
  const float* in_norm = w.input_norm.data();
  const float* conv_w = w.conv_weights.data();
  const float* a_log = w.a_log.data();
  const float* dt = w.dt_bias.data();
  const float* core_norm = w.core_norm.data();
  const float* ffn_norm = w.ffn_norm.data();
  float* conv_state = w.conv_state.data();
  float* rec = w.recurrent_state.data();
  // Sizes are plain ints, not the constexpr constants, so their addresses can go into the argument
  // lists.
  int hidden_size = kHidden, qkvz_rows = kChannels + kCore, ba_rows = 2 * kValueHeads, channels = kChannels,
      taps = kConvKernel, tokens = 1, kh = kKeyHeads, vh = kValueHeads, kd = kKeyDim, vd = kValueDim, core_size = kCore,
      router_rows = kExperts + 1, one_centered = 1;
  float eps = 1e-6f, one = 1.0f;
  // The gates are the kCore values of the qkvz output past the 64 convolved channels.
  const float* gates = m + kChannels;
  // ba's first kValueHeads outputs are beta and the next kValueHeads are decay, matching the order
  // of the ba weight rows.
  const float* beta = b;
  const float* decay = b + kValueHeads;
  // These nine launches and their grids are the same sequence LayerGridsAndTheGraphPath expects
  // from the segment, so the two stay in step.
  launch("rms_norm", 1, {&h, &in_norm, &n, &hidden_size, &eps, &one_centered});
  launch("q4_matvec", qkvz_rows, {&qn, &qs, &n, &m, &qkvz_rows, &hidden_size});
  launch("bf16_matvec", ba_rows, {&baw, &n, &b, &ba_rows, &hidden_size});
  // The convolution step advances w.conv_state in place, which is why the test compares that state
  // afterwards.
  launch("delta_conv_step", 1, {&m, &conv_w, &conv_state, &c, &channels, &taps});
  // One block per value head; the recurrent state rec is advanced in place for the single token.
  launch("delta_recurrent_sequence", vh,
         {&c, &gates, &beta, &decay, &a_log, &dt, &core_norm, &rec, &co, &tokens, &kh, &vh, &kd, &vd, &eps});
  // Output projection from the 32-value core back to 64 rows, written into the residual buffer.
  launch("q4_matvec", hidden_size, {&on, &os, &co, &r, &hidden_size, &core_size});
  // Combines the input hidden state into r with scale one, which gives the residual that is added
  // back at the end.
  launch("scaled_add", 1, {&r, &h, &one, &hidden_size});
  launch("rms_norm", 1, {&r, &ffn_norm, &f, &hidden_size, &eps, &one_centered});
  // kExperts + 1 logits: four expert scores and the shared-expert gate.
  launch("bf16_matvec", router_rows, {&rw, &f, &l, &router_rows, &hidden_size});
  // Host routing: softmax top-k renormalised, the shared expert gated by
  // the sigmoid of the router's last row.
  std::vector<int> order(kExperts);
  // order starts as 0..3 and is sorted by descending logit; the stable sort keeps the lower index
  // first on a tie.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return logits[x] > logits[y]; });
  // The maximum covers only the expert logits, excluding the shared row, and is subtracted before
  // exp so no term exceeds 1.
  float maximum = *std::max_element(logits.begin(), logits.begin() + kExperts);
  float sum = 0.0f;
  std::vector<float> weights(top_k + 1);
  // The softmax runs over the chosen top_k only; logits 2, 1, 0, -1 with top_k 2 give exp(0) = 1
  // and exp(-1) = 0.368, sum 1.368.
  for (int k = 0; k < top_k; ++k) sum += std::exp(logits[order[k]] - maximum);
  // Continuing that example, the weights come out 0.731 and 0.269, which sum to one.
  for (int k = 0; k < top_k; ++k) weights[k] = std::exp(logits[order[k]] - maximum) / sum;
  // Sigmoid of the last router logit; a logit of 0 gives a shared-expert weight of 0.5.
  weights[top_k] = 1.0f / (1.0f + std::exp(-logits[kExperts]));
  std::vector<const uint8_t*> gun, dn;
  std::vector<const uint16_t*> gus, ds;
  // The routed experts' pointers go in rank order, so entry k pairs with weights[k].
  for (int k = 0; k < top_k; ++k) {
    gun.push_back(w.gun[order[k]]);
    gus.push_back(w.gus[order[k]]);
    dn.push_back(w.dn[order[k]]);
    ds.push_back(w.ds[order[k]]);
  }
  // The shared expert is appended last, at index top_k, matching weights[top_k].
  gun.push_back(w.shared_gate_up.nibbles.data());
  gus.push_back(w.shared_gate_up.scales.data());
  dn.push_back(w.shared_down.nibbles.data());
  ds.push_back(w.shared_down.scales.data());
  std::vector<float> experts_out(kHidden);
  // Host PlanarQ4 mixture over top_k + 1 experts, the shared one included.
  ASSERT_EQ(tembrisol_q4_moe(gun.data(), gus.data(), dn.data(), ds.data(), weights.data(), ffn_normed.data(),
                             experts_out.data(), top_k + 1, kHidden, kInter),
            0);
  // The layer output is the expert mixture plus the residual from the attention half.
  for (int i = 0; i < kHidden; ++i) hidden[i] = experts_out[i] + residual[i];
}

class DeltaSegment : public FakeOpsTest {};

TEST_F(DeltaSegment, TwoLayersEqualTheLayerBuiltByHand) {
  map_cpu_kernels();
  // Runs once with three downloads and once with the combined 133-float download; the result must
  // match the reference either way.
  for (int combined : {0, 2 * kHidden + kExperts + 1}) {
    SCOPED_TRACE(combined ? "combined download" : "three downloads");
    // Fresh buffers each pass, so the second pass does not start from the first pass's output.
    Buffers buffers(100);
    Layer first(200), second(300);
    // Same seeds as the layers the segment runs, so the reference starts from identical weights
    // and states but advances its own copies.
    Layer ref_first(200), ref_second(300);
    // Snapshot of the input, taken before the segment overwrites buffers.hidden_state.
    std::vector<float> hidden = buffers.hidden_state;
    buffers.record.combined_download = combined;
    // The array copies the records, but their pointers still refer to first's and second's
    // storage, so the segment advances those layers' states.
    const DeltaLayerWeights layers[2] = {first.record, second.record};
    // Both layers run in sequence, the second taking the first's output.
    ASSERT_EQ(tembrisol_delta_moe_segment(&buffers.record, layers, 2), 0);
    reference_layer(hidden, ref_first);
    reference_layer(hidden, ref_second);
    // Relative tolerance: an element near 10 may differ by 1.1e-4, one near 0 by 1e-5.
    for (int i = 0; i < kHidden; ++i) ASSERT_NEAR(buffers.hidden_state[i], hidden[i], 1e-5f * (1.0f + std::fabs(hidden[i]))) << i;
    // The recurrent and convolution states advanced as the reference's did.
    for (size_t i = 0; i < first.recurrent_state.size(); ++i)
      ASSERT_NEAR(second.recurrent_state[i], ref_second.recurrent_state[i], 1e-5f) << i;
    // Compared for exact equality, unlike the tolerance used for the hidden and recurrent values.
    for (size_t i = 0; i < first.conv_state.size(); ++i) ASSERT_EQ(first.conv_state[i], ref_first.conv_state[i]) << i;
  }
}

TEST_F(DeltaSegment, RoutingTakesEveryExpertInRankOrderAndNaNLogitsStopTheLayer) {
  map_cpu_kernels();
  Buffers buffers(101);
  Layer layer(400);
  // top_k equal to the expert count sends every expert through, so the rank order of the weights
  // is what gets checked.
  buffers.record.top_k = kExperts;
  Layer reference(400);
  std::vector<float> hidden = buffers.hidden_state;
  ASSERT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), 0);
  // The reference is given the same top_k, so its renormalised softmax runs over all four experts.
  reference_layer(hidden, reference, kExperts);
  for (int i = 0; i < kHidden; ++i) ASSERT_NEAR(buffers.hidden_state[i], hidden[i], 1e-5f * (1.0f + std::fabs(hidden[i]))) << i;
  // A NaN router row makes every probability NaN: no expert can be picked.
  Buffers nan_buffers(102);
  Layer nan_layer(500);
  // Every router weight is set to the bit pattern the comment above calls NaN, so every logit the
  // router produces is NaN too.
  for (uint16_t& w : nan_layer.router) w = 0x7FC0;
  // Host-to-device copies are counted before the call, so any write-back from the refused layer
  // would show as an increase.
  const int uploads = cu->memcpy_htod_calls;
  // -7 is the code for a layer whose routing cannot choose experts.
  EXPECT_EQ(tembrisol_delta_moe_segment(&nan_buffers.record, &nan_layer.record, 1), -7);
  EXPECT_EQ(cu->memcpy_htod_calls, uploads);  // nothing written back
}

TEST_F(DeltaSegment, BadRecordsAreRefusedBeforeAnything) {
  map_cpu_kernels();
  Layer layer(600);
  // Each breaker corrupts one field of an otherwise valid record; every one must be refused with
  // -1 by both the segment and the graph build.
  const std::vector<std::function<void(DeltaLayerBuffers&)>> breakers = {
      [](DeltaLayerBuffers& b) { b.top_k = 0; },
      [](DeltaLayerBuffers& b) { b.top_k = kExperts + 1; },
      [](DeltaLayerBuffers& b) { b.hidden = 0; },
      [](DeltaLayerBuffers& b) { b.experts = -1; },
      [](DeltaLayerBuffers& b) { b.value_dim = 257; },
      [](DeltaLayerBuffers& b) { b.conv_channels += 1; },
      [](DeltaLayerBuffers& b) { b.qkvz_rows -= 1; },
      [](DeltaLayerBuffers& b) { b.ba_rows = 2; },
      [](DeltaLayerBuffers& b) { b.key_heads = 3; },
      [](DeltaLayerBuffers& b) { b.expert_intermediate = 0; },
      [](DeltaLayerBuffers& b) { b.router_logits = nullptr; },
  };
  // A fresh Buffers per breaker, so only one field is wrong at a time.
  for (size_t i = 0; i < breakers.size(); ++i) {
    Buffers buffers(103);
    const std::vector<float> before = buffers.hidden_state;
    breakers[i](buffers.record);
    // The index in the message names which breaker was not refused.
    EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), -1) << i;
    uint64_t graph = 0;
    EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -1) << i;
    // Refusal happens before anything is written, so the hidden state must be unchanged.
    EXPECT_EQ(buffers.hidden_state, before) << i;
  }
  // Across all the refused calls no download or stream sync happened, so validation comes before
  // any device work.
  EXPECT_EQ(cu->memcpy_dtoh_calls, 0);
  EXPECT_EQ(cu->stream_sync_calls, 0);
  // Also refused: a layer with a null expert table, a null buffers record and a count of zero
  // layers.
  Buffers buffers(104);
  DeltaLayerWeights broken = layer.record;
  broken.expert_down_nibbles = nullptr;
  EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &broken, 1), -1);
  EXPECT_EQ(tembrisol_delta_moe_segment(nullptr, &broken, 1), -1);
  EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 0), -1);
}

TEST_F(DeltaSegment, EveryStepHasItsCode) {
  Layer layer(700);
  {
    Buffers buffers(105);
    // Before any compile, the segment answers -2.
    EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), -2);  // nothing compiled
  }
  compile_gpu();
  // Each run gets fresh buffers, so one failed step cannot leave state that affects the next.
  const auto run = [&] {
    Buffers buffers(106);
    return tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1);
  };
  ASSERT_EQ(run(), 0);
  // A failed stream sync gives -3.
  cu->stream_sync_result = 1;
  EXPECT_EQ(run(), -3);
  cu->stream_sync_result = 0;
  // A launch failure set to trip partway through the layer also gives -3, the same code as a
  // failed sync.
  cu->launch_result = 1;
  cu->launch_calls = 0;
  cu->launch_fail_at = 5;
  EXPECT_EQ(run(), -3);
  cu->launch_result = 0;
  // A failed device-to-host copy gives -4.
  cu->memcpy_dtoh_result = 1;
  EXPECT_EQ(run(), -4);
  cu->memcpy_dtoh_result = 0;
  // A failed host-to-device copy gives -6.
  cu->memcpy_htod_result = 1;
  EXPECT_EQ(run(), -6);
  cu->memcpy_htod_result = 0;
  // A nonzero graph handle makes the segment replay a graph instead of launching kernels, and a
  // failed graph launch gives -3.
  layer.record.graph = 12345;
  cu->graph_launch_result = 1;
  EXPECT_EQ(run(), -3);
}

TEST_F(DeltaSegment, LayerGridsAndTheGraphPath) {
  compile_gpu();
  Buffers buffers(107);
  Layer layer(800);
  ASSERT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), 0);
  // Nine launches, one block per output row for the matvecs and single blocks for the norms, the
  // conv step and the add; the recurrent kernel gets one block per value head.
  const std::vector<std::pair<RequiredKernel, unsigned>> want = {
      {RequiredKernel::RmsNorm, 1},
      {RequiredKernel::Q4Matvec, kChannels + kCore},
      {RequiredKernel::Bf16Matvec, 2 * kValueHeads},
      {RequiredKernel::DeltaConvStep, 1},
      {RequiredKernel::DeltaRecurrentSequence, kValueHeads},
      {RequiredKernel::Q4Matvec, kHidden},
      {RequiredKernel::ScaledAdd, 1},
      {RequiredKernel::RmsNorm, 1},
      {RequiredKernel::Bf16Matvec, kExperts + 1},
  };
  auto log = launches();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].function, required_kernel(want[i].first)) << i;
    EXPECT_EQ(log[i].grid_x, want[i].second) << i;
    // Every launch uses 256 threads per block.
    EXPECT_EQ(log[i].block_x, 256u) << i;
  }
  // combined_download is 0 here, so residual, ffn_normed and logits come down in three copies; the
  // single upload writes the result back.
  EXPECT_EQ(cu->memcpy_dtoh_calls, 3);
  EXPECT_EQ(cu->memcpy_htod_calls, 1);

  // A graph of the same layer: captured in global mode on a stream made once.
  uint64_t graph = 0;
  // The log is cleared so only the launches captured by the build are counted.
  cu->launch_log_count = 0;
  ASSERT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), 0);
  // A successful build hands back a nonzero handle.
  ASSERT_NE(graph, 0u);
  EXPECT_EQ(cu->capture_begin_last_mode, 0);
  // The capture records the same nine launches as a direct run.
  EXPECT_EQ(launches().size(), want.size());
  uint64_t second = 0;
  ASSERT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &second), 0);
  // A second build reuses the capture stream created by the first.
  EXPECT_EQ(cu->stream_create_calls, 1);
  // Replayed: no launch, one graph launch.
  layer.record.graph = graph;
  cu->launch_log_count = 0;
  ASSERT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), 0);
  EXPECT_EQ(launches().size(), 0u);
  EXPECT_EQ(cu->graph_launch_calls, 1);
  EXPECT_EQ(tembrisol_delta_graph_destroy(graph), 0);
  EXPECT_EQ(tembrisol_delta_graph_destroy(second), 0);
  // Destroying handle 0 is refused.
  EXPECT_EQ(tembrisol_delta_graph_destroy(0), -1);
}

TEST_F(DeltaSegment, GraphBuildCodes) {
  compile_gpu();
  Buffers buffers(108);
  Layer layer(900);
  uint64_t graph = 0;
  // A null output handle is refused with -1 before any driver call.
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, nullptr), -1);
  cu->stream_create_result = 1;
  // Each capture step has its own code: stream creation -2, capture begin -3, a launch during
  // capture -3, capture end -4, instantiation -5.
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -2);
  cu->stream_create_result = 0;
  cu->capture_begin_result = 1;
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -3);
  cu->capture_begin_result = 0;
  cu->launch_result = 1;
  const int destroyed = cu->graph_destroy_calls;
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -3);
  // After a launch fails during capture, exactly one graph destroy call is made.
  EXPECT_EQ(cu->graph_destroy_calls, destroyed + 1);  // the partial capture is dropped
  cu->launch_result = 0;
  cu->capture_end_result = 1;
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -4);
  cu->capture_end_result = 0;
  cu->instantiate_result = 1;
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -5);
  // The failed instantiation leaves the output handle at 0.
  EXPECT_EQ(graph, 0u);
}

TEST_F(DeltaSegment, DebugSwitchPrintsThePhasesOncePerCall) {
  // The switch is set for this test only and restored when the scope ends.
  ScopedEnv debug("TEMBRISOL_SEG_DEBUG", "1");
  // The segment's state is reset after the switch is set, before the run being measured.
  reset_delta_segment_for_testing();
  compile_gpu();
  Buffers buffers(109);
  Layer first(1000), second(1100);
  const DeltaLayerWeights layers[2] = {first.record, second.record};
  ::testing::internal::CaptureStderr();
  // Two layers, yet the pattern below allows exactly one line, so the phases print once per call,
  // not once per layer.
  ASSERT_EQ(tembrisol_delta_moe_segment(&buffers.record, layers, 2), 0);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Five phases, each in milliseconds with exactly three decimals, on one newline-ended line; ^
  // and $ make the match cover the whole capture.
  EXPECT_TRUE(matches_whole(printed,
                            "^\\[phases ms\\] gpu=[0-9]+\\.[0-9]{3} copy=[0-9]+\\.[0-9]{3} topk=[0-9]+\\.[0-9]{3} "
                            "experts=[0-9]+\\.[0-9]{3} wb=[0-9]+\\.[0-9]{3}\n$"))
      << printed;
}

TEST_F(DeltaSegment, RefusedWithATextOnTheCpuBackendOrWithoutTheDriver) {
  Buffers buffers(110);
  Layer layer(1200);
  uint64_t graph = 0;
  // The same text is expected on both refusal paths.
  const char* const text =
      "DeltaNet segments need the GPU backend with the CUDA driver loaded and a device initialised";
  // Backend 1 is selected, and the compile call below succeeds on it, yet the segment, the graph
  // build and the graph destroy are all refused.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  char error[256] = "";
  ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error), 0);
  EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), text);
  EXPECT_EQ(tembrisol_delta_graph_build(&buffers.record, &layer.record, &graph), -1);
  EXPECT_EQ(tembrisol_delta_graph_destroy(7), -1);
  // Back on backend 0 with empty library paths, the segment is refused with the same text.
  tembrisol_backend_select(0);
  use_libraries("", "");
  EXPECT_EQ(tembrisol_delta_moe_segment(&buffers.record, &layer.record, 1), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), text);
  EXPECT_EQ(tembrisol_delta_graph_destroy(7), -1);
}

}  // namespace
}  // namespace tembrisol::v2::testing
