/*
 * Turns checkpoint tensors into the device records the diffusion towers compute with. Linear
 * weights keep their stored GGML type; f32 convolutions get an optional bf16 packing; norm vectors
 * and biases are decoded to f32; rope tables are uploaded as doubles. Device buffers come from
 * alloc_tower_device and are filled by synchronous uploads that throw runtime_error on failure. On
 * a streamed runtime with a staging group open, load_tower_linear does not upload. Instead it
 * keeps a pinned host copy and gives the weight an offset inside the group.
 */
#include "diffusion/tower_weights.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "backend/gpu/grid_blocks.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_runtime.h"
#include "kernels/diffusion/diff_layout.h"
#include "model/stored_types.h"
#include "quant/ggml_types.h"
#include "quant/weight_type_kernels.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The bytes the tensor's shape takes. A GGUF record's size runs to the next
// tensor's data and so may include alignment padding, which need not be
// copied; the reader has checked that the shape fits the record.
uint64_t stored_bytes(const TensorRecord& record) {
  // Example: 4096 elements of a type storing 32 values in 34 bytes take 128 x 34 = 4352 bytes. A
  // type with no traits or a zero block size falls back to the record's full size, padding
  // included.
  const GgmlTypeTraits* traits = ggml_type_traits(record.type);
  if (traits == nullptr || traits->block_values == 0) return record.size;
  return tower_element_count(record) / traits->block_values * traits->block_bytes;
}

void upload_or_fail(void* device, const void* host, uint64_t bytes, const std::string& what) {
  if (diffusion_device().upload_sync(device, host, bytes) != 0) {
    fail("diffusion tower upload failed for " + what);
  }
}

}  // namespace

uint64_t tower_element_count(const TensorRecord& record) {
  // This is the product of all dimensions; a record with no dimensions counts as one element.
  uint64_t n = 1;
  for (uint64_t d : record.dims) n *= d;
  return n;
}

float* upload_tower_vector(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& name,
                           uint64_t expected_count, float offset) {
  const TensorRecord& record = require_tower_tensor(model, name);
  const uint64_t n = tower_element_count(record);
  // An expected count of 0 accepts a tensor of any size.
  if (expected_count != 0 && n != expected_count) {
    fail(name + " has " + std::to_string(n) + " elements, expected " + std::to_string(expected_count));
  }
  // Norm weights, biases and pad tokens may come in any type the element
  // reader decodes.
  std::vector<float> values = decoded_tensor_values(model, record, n, "diffusion");
  // The offset is added after decoding, so a stored norm weight w can be uploaded as 1 + w by
  // passing an offset of 1.
  if (offset != 0.0f) {
    for (float& v : values) v += offset;
  }
  void* device = alloc_tower_device(rt, n * sizeof(float));
  upload_or_fail(device, values.data(), n * sizeof(float), name);
  return static_cast<float*>(device);
}

void* upload_tower_tensor(DiffusionRuntime& rt, const TembrisolV2Model& model, const TensorRecord& record) {
  const uint64_t bytes = stored_bytes(record);
  void* device = alloc_tower_device(rt, bytes);
  upload_or_fail(device, tensor_data(model, record), bytes, record.name);
  return device;
}

void require_tower_gemm_type(const TensorRecord& record) {
  // The GEMM multiplies F32 and BF16 weights itself and any other type with
  // the type's rows kernel (a type may have a table row but no such kernel).
  if (record.type == GgmlType::F32 || record.type == GgmlType::BF16) return;
  const WeightTypeKernels* row = weight_type_kernels(record.type);
  // A type present in the kernel table but lacking a matmul entry is refused, just like an unknown
  // type.
  if (row == nullptr || row->matmul == nullptr) fail(record.name + " is stored in a format without GEMM kernels");
}

TowerLinear load_tower_linear(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& name,
                              int32_t input_width, int32_t output_width, const std::string& bias_name) {
  const TensorRecord& record = require_tower_tensor(model, name);
  // Compared dimension by dimension, so a transposed matrix with the same
  // element count is refused.
  if (record.dims.size() < 2 || record.dims[0] != static_cast<uint64_t>(input_width)) {
    fail(name + " does not have input width " + std::to_string(input_width));
  }
  uint64_t outputs = 1;
  for (size_t d = 1; d < record.dims.size(); ++d) outputs *= record.dims[d];
  if (output_width < 0 || outputs != static_cast<uint64_t>(output_width)) {
    fail(name + " does not have output width " + std::to_string(output_width));
  }
  TowerLinear linear;
  linear.type = static_cast<int32_t>(record.type);
  linear.input_width = input_width;
  linear.output_width = output_width;
  require_tower_gemm_type(record);
  // Only weights loaded while a staging group is open on a streamed runtime are staged; all others
  // are uploaded resident. Each staged weight's offset is the group's running size, which then
  // grows by the rounded byte count so successive weights in the group do not overlap.
  if (rt.streamed != 0 && rt.staging_group_open != 0) {
    const uint64_t bytes = stored_bytes(record);
    void* pinned = nullptr;
    if (diffusion_device().host_alloc(bytes, &pinned) != 0 || pinned == nullptr) {
      fail("diffusion tower pinned host allocation failed for " + name);
    }
    // The buffer is recorded on the runtime before the copy, so the runtime holds it from the
    // moment it exists.
    rt.pinned_buffers.push_back(pinned);
    rt.pinned_bytes += bytes;
    std::memcpy(pinned, tensor_data(model, record), bytes);
    linear.pinned = pinned;
    linear.bytes = bytes;
    linear.staging_offset = rt.staging_group_bytes;
    rt.staging_group_bytes += round_up_256(bytes);
  } else {
    linear.data = upload_tower_tensor(rt, model, record);
  }
  // Biases are always uploaded resident as f32, even for staged weights.
  if (!bias_name.empty()) linear.bias = upload_tower_vector(rt, model, bias_name, static_cast<uint64_t>(output_width));
  return linear;
}

std::vector<uint16_t> pack_conv_weights_bf16(const float* weights, int32_t input_channels,
                                             int32_t output_channels, int32_t kernel) {
  // Reorders [out][in][tap] f32 into [tap][out][in] bf16 and permutes input channels within each
  // aligned group of 16 using diff_channel_slot.
  const int64_t taps = static_cast<int64_t>(kernel) * kernel;
  std::vector<uint16_t> packed(static_cast<size_t>(taps * output_channels * input_channels));
  for (int64_t o = 0; o < output_channels; ++o) {
    for (int64_t i = 0; i < input_channels; ++i) {
      // For input channel 37 the group starts at 32, so the slot is 32 + diff_channel_slot(5). The
      // callers' multiple-of-16 input width keeps every group whole.
      const int64_t slot = (i & ~int64_t{15}) + diff_channel_slot(static_cast<int>(i & 15));
      for (int64_t t = 0; t < taps; ++t) {
        const float w = weights[(o * input_channels + i) * taps + t];
        packed[static_cast<size_t>((t * output_channels + o) * input_channels + slot)] =
            diff_bf16_bits(std::bit_cast<uint32_t>(w));
      }
    }
  }
  return packed;
}

TowerConv load_tower_conv(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& base,
                          int32_t input_channels, int32_t output_channels, int32_t kernel) {
  const TensorRecord& record = require_tower_tensor(model, base + ".weight");
  // Uploaded as stored and packed from the mapping: f32 words only.
  require_stored_type(record, "diffusion", {GgmlType::F32});
  // Only the total is compared: checkpoints store [out][in][k][k] with
  // differing ranks.
  const uint64_t expected = static_cast<uint64_t>(output_channels) * static_cast<uint64_t>(input_channels) *
                            static_cast<uint64_t>(kernel) * static_cast<uint64_t>(kernel);
  if (input_channels <= 0 || output_channels <= 0 || kernel <= 0 || tower_element_count(record) != expected) {
    fail(base + ".weight has the wrong shape");
  }
  TowerConv conv;
  conv.input_channels = input_channels;
  conv.output_channels = output_channels;
  conv.kernel = kernel;
  conv.weights = static_cast<float*>(upload_tower_tensor(rt, model, record));
  conv.bias = upload_tower_vector(rt, model, base + ".bias", static_cast<uint64_t>(output_channels));
  // This is the same condition upload_vae_conv uses, so both loaders produce conv.packed for the
  // same channel counts and runtime flags.
  if (rt.flash_attention != 0 && rt.exact_kernels == 0 && input_channels % 16 == 0 && output_channels % 64 == 0) {
    const std::vector<uint16_t> packed = pack_conv_weights_bf16(
        reinterpret_cast<const float*>(tensor_data(model, record)), input_channels, output_channels, kernel);
    const uint64_t bytes = packed.size() * sizeof(uint16_t);
    void* device = alloc_tower_device(rt, bytes);
    upload_or_fail(device, packed.data(), bytes, base + " (bf16 pack)");
    conv.packed = static_cast<uint16_t*>(device);
  }
  return conv;
}

TowerNorm load_tower_norm(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& base,
                          int32_t channels) {
  TowerNorm norm;
  norm.channels = channels;
  // Both .weight and .bias must exist, with `channels` values each.
  norm.weight = upload_tower_vector(rt, model, base + ".weight", static_cast<uint64_t>(channels));
  norm.bias = upload_tower_vector(rt, model, base + ".bias", static_cast<uint64_t>(channels));
  return norm;
}

double* upload_rope_table(DiffusionRuntime& rt, const std::vector<double>& table) {
  const uint64_t bytes = table.size() * sizeof(double);
  void* device = alloc_tower_device(rt, bytes);
  upload_or_fail(device, table.data(), bytes, "a rope table");
  return static_cast<double*>(device);
}

}  // namespace tembrisol::v2
