// The tower weight upload routines: shape and type refusals, what reaches
// the device, the bf16 convolution packing, and pinned placement inside a
// staging group.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "diffusion/diffusion_test_support.h"
#include "diffusion/qwenimage_weights.h"
#include "diffusion/tower_weights.h"
#include "diffusion/weight_streaming.h"
#include "support/gguf_writer.h"

namespace tembrisol::test {
namespace {

using v2::DiffusionRuntime;
using v2::GgmlType;

// Copies n bytes read directly through p, so the tests can compare what a load left behind its
// pointer with the tensor's stored bytes.
std::vector<uint8_t> device_bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// A linear whose stored shape matches keeps its bytes and reports its widths. An F32 source
// reports type 0, and block or bf16 sources report their own type number. Any mismatch in shape,
// type, bias length or presence throws a message that names the tensor.
TEST(TowerWeights, LinearWeightsKeepTheirBytesAndRefuseOtherShapes) {
  // Declared before the runtime, so C++ destroys the runtime first, while the device still exists
  // for its teardown.
  RecordingDevice device;
  DiffusionRuntime rt;
  TensorBank bank;
  bank.add_f32("w", {4, 3}, ramp(12));
  bank.add_f32("stacked", {4, 3, 3}, ramp(36));
  bank.add_f32("vector", {12}, ramp(12));
  bank.add_f32("bias", {3}, {0.25f, -1.0f, 2.0f});
  bank.add_f32("bias4", {4}, ramp(4));
  bank.add("q8", {32, 2}, GgmlType::Q8_0, pattern_bytes(68, 1));
  bank.add("bf16", {8, 2}, GgmlType::BF16, pattern_bytes(32, 2));
  bank.add("q50", {32, 2}, GgmlType::Q5_0, pattern_bytes(44, 3));

  // "w" is stored as {4, 3}: the innermost 4 is the input width and 3 is the output width, giving
  // 12 floats.
  const v2::TowerLinear w = v2::load_tower_linear(rt, bank.model, "w", 4, 3, "bias");
  EXPECT_EQ(w.type, 0);
  EXPECT_EQ(w.input_width, 4);
  EXPECT_EQ(w.output_width, 3);
  // 48 bytes is 12 f32 values of 4 bytes each, compared byte for byte with the stored tensor.
  EXPECT_EQ(device_bytes(w.data, 48), bank.bytes_of("w"));
  ASSERT_NE(w.bias, nullptr);
  EXPECT_EQ(w.bias[2], 2.0f);
  // The runtime is not streamed and no staging group is open, so the weight is resident: data is
  // set and no pinned host copy exists.
  EXPECT_EQ(w.pinned, nullptr);

  // A stacked q/k/v tensor is one matrix of 3 x 3 outputs.
  EXPECT_EQ(v2::load_tower_linear(rt, bank.model, "stacked", 4, 9, "").output_width, 9);
  // Block formats and bf16 arrive unchanged.
  for (const char* name : {"q8", "bf16"}) {
    const auto& stored = bank.bytes_of(name);
    const v2::TensorRecord& r = v2::require_tower_tensor(bank.model, name);
    // The input width comes from the record's innermost dimension, 32 for "q8" and 8 for "bf16",
    // so the call fits the stored shape.
    const v2::TowerLinear l = v2::load_tower_linear(rt, bank.model, name, static_cast<int32_t>(r.dims[0]), 2, "");
    // For Q8_0, 68 bytes is two rows of one 34-byte block. For bf16, 32 bytes is 16 values of 2
    // bytes.
    EXPECT_EQ(device_bytes(l.data, stored.size()), stored) << name;
    EXPECT_EQ(l.type, static_cast<int32_t>(r.type));
  }

  // One argument set that must be refused, together with the exact text it must throw.
  struct Refusal {
    const char* name;
    int32_t in, out;
    const char* bias;
    const char* text;
  };
  const Refusal refusals[] = {
      // Same element count, transposed: the innermost dimension decides.
      {"w", 3, 4, "", "w does not have input width 3"},
      {"vector", 12, 1, "", "vector does not have input width 12"},
      {"w", 4, 5, "", "w does not have output width 5"},
      {"q50", 32, 2, "", "q50 is stored in a format without GEMM kernels"},
      {"w", 4, 3, "bias4", "bias4 has 4 elements, expected 3"},
      {"absent", 4, 3, "", "tiny-tower.gguf is missing tensor absent"},
  };
  // thrown_text gives the exception's message, or an empty string when nothing is thrown, so each
  // row checks both that the load throws and what it says.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(thrown_text([&] { v2::load_tower_linear(rt, bank.model, r.name, r.in, r.out, r.bias); }), r.text);
  }
}

TEST(TowerWeights, VectorsAreWidenedToF32) {
  RecordingDevice device;
  DiffusionRuntime rt;
  TensorBank bank;
  const uint16_t halves[] = {0x3C00, 0xC000, 0x3800};  // 1, -2, 0.5
  std::vector<uint8_t> bytes(6);
  std::memcpy(bytes.data(), halves, 6);
  bank.add("norm.weight", {3}, GgmlType::F16, bytes);
  bank.add_f32("pad", {3, 1}, {7, 8, 9});

  // The F16 halves are widened on upload, so the device holds floats.
  const float* norm = v2::upload_tower_vector(rt, bank.model, "norm.weight", 3);
  EXPECT_EQ(norm[0], 1.0f);
  EXPECT_EQ(norm[1], -2.0f);
  EXPECT_EQ(norm[2], 0.5f);
  // 12 bytes is 3 floats of 4 bytes, not the 6 stored bytes: resident accounting counts the
  // widened size.
  EXPECT_EQ(rt.resident_bytes, 12u);
  // Expected count 0 takes any size; the count is the product of all
  // dimensions.
  EXPECT_EQ(v2::upload_tower_vector(rt, bank.model, "pad", 0)[2], 9.0f);
  // "pad" is {3, 1}, so its product is 3, and any expected count other than 0 or 3 throws.
  EXPECT_EQ(thrown_text([&] { v2::upload_tower_vector(rt, bank.model, "pad", 4); }), "pad has 3 elements, expected 4");

  bank.add_f32("gn.weight", {3}, {1, 2, 3});
  bank.add_f32("gn.bias", {3}, {4, 5, 6});
  // The norm reads "gn.weight" and "gn.bias". When the count mismatches, the message names the
  // weight tensor.
  const v2::TowerNorm gn = v2::load_tower_norm(rt, bank.model, "gn", 3);
  EXPECT_EQ(gn.weight[1], 2.0f);
  EXPECT_EQ(gn.bias[2], 6.0f);
  EXPECT_EQ(thrown_text([&] { v2::load_tower_norm(rt, bank.model, "gn", 4); }), "gn.weight has 3 elements, expected 4");

  // The rope table is uploaded from caller-supplied doubles, in the same order.
  const double* table = v2::upload_rope_table(rt, {1.0, 0.5, 0.25});
  EXPECT_EQ(table[2], 0.25);
}

// Slot of channel j inside its block of 16: the stored order is channels
// 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15.
constexpr int kSlot[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};

// Packing moves a weight from source index (o·in + i)·k² + t to packed index (t·out + o)·in + (i &
// ~15) + kSlot[i & 15]. Example with in 16, out 1, k 3: o 0, i 8, t 1 reads source 73 and lands at
// 16 + 2 = 18.
TEST(TowerWeights, ConvPackingPutsEveryWeightInItsSlot) {
  // Nine taps of one block of channels, and two blocks with one tap.
  for (auto [in, out, k] : {std::tuple{16, 1, 3}, std::tuple{32, 4, 1}}) {
    // The first case has 16·1·9 = 144 values and the second has 32·4·1 = 128, so every value stays
    // below 256.
    std::vector<float> w(static_cast<size_t>(out * in * k * k));
    // Integers below 256: exact in bf16, and each names its source.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
    // The packed vector has as many entries as the source has floats: one bf16 word per weight.
    const std::vector<uint16_t> packed = v2::pack_conv_weights_bf16(w.data(), in, out, k);
    ASSERT_EQ(packed.size(), w.size());
    for (int o = 0; o < out; ++o) {
      for (int i = 0; i < in; ++i) {
        for (int t = 0; t < k * k; ++t) {
          const size_t at = static_cast<size_t>((t * out + o) * in + (i & ~15) + kSlot[i & 15]);
          // A bf16 word is the high half of a float, so shifting it left by 16 widens it exactly.
          const float back = std::bit_cast<float>(static_cast<uint32_t>(packed[at]) << 16);
          ASSERT_EQ(back, w[static_cast<size_t>((o * in + i) * k * k + t)]) << o << " " << i << " " << t;
        }
      }
    }
  }
}

TEST(TowerWeights, Bf16RoundsToNearestEvenAndKeepsSpecials) {
  const struct {
    uint32_t bits;
    uint16_t bf16;
  } cases[] = {
      {0x3F800000u, 0x3F80},  // 1.0
      {0x3F808000u, 0x3F80},  // a tie goes to the even neighbour
      {0x3F818000u, 0x3F82},  // ... also upwards
      {0x3F808001u, 0x3F81},  // above the tie
      {0xBFC00000u, 0xBFC0},  // -1.5
      {0x7F800000u, 0x7F80},  // infinity
      {0xFF800000u, 0xFF80},
      {0x7FFFFFFFu, 0x7FFF},  // a NaN never carries into the exponent
      {0x7F7FFFFFu, 0x7F80},  // the largest float rounds to infinity
  };
  // With in 16, out 1 and k 1 there is a single tap and a single block, and channel 0 maps to slot
  // 0. Packed word 0 is therefore the rounding of w[0] alone.
  std::vector<float> w(16, 0.0f);
  for (const auto& c : cases) {
    w[0] = std::bit_cast<float>(c.bits);
    EXPECT_EQ(v2::pack_conv_weights_bf16(w.data(), 16, 1, 1)[0], c.bf16) << std::hex << c.bits;
  }
}

TEST(TowerWeights, ConvolutionsLoadF32AndPackOnlyWhereTheTensorCoreKernelFits) {
  RecordingDevice device;
  TensorBank bank;
  // A convolution weight is stored as {k, k, in, out}, so its total is in·out·k², and its bias
  // holds one value per output.
  auto add_conv = [&](const std::string& base, int in, int out, int k) {
    bank.add_f32(base + ".weight", {uint64_t(k), uint64_t(k), uint64_t(in), uint64_t(out)},
                 ramp(static_cast<size_t>(in * out * k * k)));
    bank.add_f32(base + ".bias", {uint64_t(out)}, ramp(static_cast<size_t>(out)));
  };
  add_conv("fits", 16, 64, 3);
  add_conv("narrow_in", 8, 64, 3);
  add_conv("narrow_out", 16, 32, 1);
  bank.add("half.weight", {1, 1, 16, 64}, GgmlType::F16, std::vector<uint8_t>(16 * 64 * 2));

  DiffusionRuntime rt;
  rt.flash_attention = 1;
  const v2::TowerConv fits = v2::load_tower_conv(rt, bank.model, "fits", 16, 64, 3);
  EXPECT_EQ(fits.kernel, 3);
  // 16·64·9·4 = 36864 bytes: the f32 weights reach the device unchanged, whether or not a packed
  // copy is made.
  EXPECT_EQ(device_bytes(fits.weights, 16 * 64 * 9 * 4), bank.bytes_of("fits.weight"));
  EXPECT_EQ(fits.bias[63], 63.5f);
  ASSERT_NE(fits.packed, nullptr);
  // The expected packing is computed from the uploaded weights, read back through the device
  // pointer.
  const auto expected = v2::pack_conv_weights_bf16(fits.weights, 16, 64, 3);
  EXPECT_EQ(std::memcmp(fits.packed, expected.data(), expected.size() * 2), 0);
  // With 8 inputs or 32 outputs, no bf16 copy is made, even though flash attention is on.
  EXPECT_EQ(v2::load_tower_conv(rt, bank.model, "narrow_in", 8, 64, 3).packed, nullptr);
  EXPECT_EQ(v2::load_tower_conv(rt, bank.model, "narrow_out", 16, 32, 1).packed, nullptr);

  DiffusionRuntime exact;
  exact.flash_attention = 1;
  exact.exact_kernels = 1;
  // A runtime with exact kernels set, or one without flash attention, gets no packed copy even for
  // the "fits" shape.
  EXPECT_EQ(v2::load_tower_conv(exact, bank.model, "fits", 16, 64, 3).packed, nullptr);
  DiffusionRuntime no_flash;
  EXPECT_EQ(v2::load_tower_conv(no_flash, bank.model, "fits", 16, 64, 3).packed, nullptr);

  EXPECT_EQ(thrown_text([&] { v2::load_tower_conv(rt, bank.model, "half", 16, 64, 1); }),
            "diffusion tensor half.weight is stored as 1 (F16); it is read only as F32");
  // Only the total is compared; a wrong kernel size is a wrong total.
  EXPECT_EQ(thrown_text([&] { v2::load_tower_conv(rt, bank.model, "fits", 16, 64, 1); }),
            "fits.weight has the wrong shape");
  EXPECT_EQ(thrown_text([&] { v2::load_tower_conv(rt, bank.model, "missing", 16, 64, 1); }),
            "tiny-tower.gguf is missing tensor missing.weight");
}

// A tensor of a type its reader does not take is refused by name at load:
// the Z-Image convolutions are uploaded and packed as f32 words, vectors and
// the Qwen-Image convolutions are decoded value by value, and a GEMM weight
// needs a kernel that multiplies its type.
TEST(TowerWeights, TypesTheReadersDoNotTakeAreRefusedByName) {
  // The types the value-by-value readers accept. The message for a vector or a Qwen-Image
  // convolution refusal ends with this list.
  const std::string element_types =
      "; it is read only as F32, F16, BF16, Q5_0, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, "
      "IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0";
  struct Case {
    const char* what;
    GgmlType type;
    std::function<void(DiffusionRuntime&, const TembrisolV2Model&)> load;
    std::string text;
  };
  // Each row gives a type a reader refuses, the loader call that reads it, and the full message it
  // must throw.
  const Case cases[] = {
      {"F16 convolution", GgmlType::F16,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::load_tower_conv(rt, m, "t", 32, 64, 1); },
       "diffusion tensor t.weight is stored as 1 (F16); it is read only as F32"},
      {"BF16 convolution", GgmlType::BF16,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::load_tower_conv(rt, m, "t", 32, 64, 1); },
       "diffusion tensor t.weight is stored as 30 (BF16); it is read only as F32"},
      {"Q8_0 convolution", GgmlType::Q8_0,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::load_tower_conv(rt, m, "t", 32, 64, 1); },
       "diffusion tensor t.weight is stored as 8 (Q8_0); it is read only as F32"},
      {"Q4_0 norm", GgmlType::Q4_0,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::upload_tower_vector(rt, m, "t.weight", 0); },
       "diffusion tensor t.weight is stored as 2 (Q4_0)" + element_types},
      {"IQ1_S offset norm", GgmlType::IQ1_S,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::upload_tower_vector(rt, m, "t.weight", 0, 1.0f); },
       "diffusion tensor t.weight is stored as 19 (IQ1_S)" + element_types},
      {"Q4_1 Qwen-Image convolution", GgmlType::Q4_1,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::upload_vae_conv(rt, m, "t", 32, 64, 1); },
       "diffusion tensor t.weight is stored as 3 (Q4_1)" + element_types},
      // MXFP4 has a row in the kernel table but no rows kernel.
      {"MXFP4 linear", GgmlType::MXFP4,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::load_tower_linear(rt, m, "t.weight", 32, 64, ""); },
       "t.weight is stored in a format without GEMM kernels"},
      {"MXFP4 projection", GgmlType::MXFP4,
       [](DiffusionRuntime& rt, const TembrisolV2Model& m) { v2::upload_pointwise_linear(rt, m, "t", 32, 64); },
       "t.weight is stored in a format without GEMM kernels"},
  };
  // Each case gets a fresh device, bank and runtime, so allocations from one case cannot show up
  // in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDevice device;
    TensorBank bank;
    const v2::GgmlTypeTraits& traits = *v2::ggml_type_traits(c.type);
    // The byte size follows the type's block layout. For example, F16 stores one value per 2-byte
    // block, giving 64·32·2 = 4096 bytes.
    bank.add("t.weight", {32, 64}, c.type, std::vector<uint8_t>(64 * 32 / traits.block_values * traits.block_bytes));
    bank.add_f32("t.bias", {64}, ramp(64));
    DiffusionRuntime rt;
    EXPECT_EQ(thrown_text([&] { c.load(rt, bank.model); }), c.text);
    // Nothing is allocated, so the type is checked before any upload.
    EXPECT_TRUE(device.of("alloc").empty());
  }
}

// Inside a staging group on a streamed runtime, linear weights get a pinned host copy and an
// offset into the shared staging buffer instead of device memory.
TEST(TowerWeights, StreamedGroupPinsLinearWeightsAtAlignedOffsets) {
  RecordingDevice device;
  TensorBank bank;
  // a is 250 floats, or 1000 bytes; b is 75 floats, or 300 bytes.
  bank.add_f32("a", {250, 1}, ramp(250));  // 1000 bytes
  bank.add_f32("b", {75, 1}, ramp(75));    // 300 bytes
  bank.add_f32("c", {64, 1}, ramp(64));
  bank.add_f32("norm", {4}, ramp(4));
  DiffusionRuntime rt;
  rt.streamed = 1;

  v2::TowerLinear a, b;
  {
    v2::StagingGroupScope group(rt);
    a = v2::load_tower_linear(rt, bank.model, "a", 250, 1, "");
    b = v2::load_tower_linear(rt, bank.model, "b", 75, 1, "");
    // Vectors stay on the device inside a group.
    v2::upload_tower_vector(rt, bank.model, "norm", 4);
    // b starts at 1024, the first aligned offset past a's 1000 bytes, and the group total 1536 is
    // b's end at 1324 rounded up. The norm vector is not counted in it.
    EXPECT_EQ(rt.staging_group_bytes, 1536u);
  }
  EXPECT_EQ(rt.staging_group_open, 0);
  EXPECT_EQ(a.staging_offset, 0u);
  EXPECT_EQ(b.staging_offset, 1024u);
  EXPECT_EQ(a.bytes, 1000u);
  EXPECT_EQ(b.bytes, 300u);
  // A staged weight has no device pointer until a pass points it into a staging buffer.
  EXPECT_EQ(a.data, nullptr);
  ASSERT_NE(b.pinned, nullptr);
  EXPECT_EQ(device_bytes(b.pinned, 300), bank.bytes_of("b"));
  EXPECT_EQ(rt.staging_bytes, 1536u);
  // The pinned total is the unrounded 1000 + 300; only the staging offsets are rounded.
  EXPECT_EQ(rt.pinned_bytes, 1300u);
  EXPECT_EQ(rt.pinned_buffers.size(), 2u);
  // 16 bytes is the 4-float norm.
  EXPECT_EQ(rt.resident_bytes, 16u);  // the norm vector only

  // A smaller group leaves the staging size alone; outside a group a weight
  // is resident.
  {
    v2::StagingGroupScope group(rt);
    // c's 256 bytes need less than 1536, so staging_bytes keeps the largest group seen so far.
    EXPECT_EQ(v2::load_tower_linear(rt, bank.model, "c", 64, 1, "").staging_offset, 0u);
  }
  EXPECT_EQ(rt.staging_bytes, 1536u);
  // The runtime is still streamed, but outside a group the weight goes to the device.
  const v2::TowerLinear resident = v2::load_tower_linear(rt, bank.model, "c", 64, 1, "");
  EXPECT_NE(resident.data, nullptr);
  EXPECT_EQ(resident.pinned, nullptr);

  // A failing load still closes its group.
  device.fail_host_alloc = true;
  EXPECT_EQ(thrown_text([&] {
              v2::StagingGroupScope group(rt);
              v2::load_tower_linear(rt, bank.model, "a", 250, 1, "");
            }),
            "diffusion tower pinned host allocation failed for a");
  // The scope's destructor closes the group even though the load threw.
  EXPECT_EQ(rt.staging_group_open, 0);
  // Three entries are a, b and c: the failed load adds no pinned buffer.
  EXPECT_EQ(rt.pinned_buffers.size(), 3u);
}

}  // namespace
}  // namespace tembrisol::test
