// The weight records of the diffusion towers and the routines every tower
// loader goes through: a float vector, a raw tensor, a linear (GEMM) weight,
// a convolution with its optional bf16 repacking, a norm pair and a rope
// table. Each looks its tensor up by exact name, checks it against the
// geometry the loader expects, and places it on the device (or, inside an
// open staging group of a streamed runtime, in pinned host memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

struct DiffusionRuntime;

namespace tembrisol::v2 {

using ::DiffusionRuntime;

// One GEMM weight, stored row per output feature. The device pointer comes
// first, so a pointer to the record is a pointer to the data pointer.
struct TowerLinear {
  // The checkpoint's bytes unchanged; null while the weight lives only in
  // pinned host memory (a streamed pass points it into a staging buffer).
  void* data = nullptr;
  int32_t type = 0;          // GgmlType id
  int32_t input_width = 0;   // the tensor's innermost dimension
  int32_t output_width = 0;  // the product of its other dimensions
  float* bias = nullptr;     // output-width floats, or null
  // Set only for a streamed weight.
  void* pinned = nullptr;
  uint64_t bytes = 0;
  uint64_t staging_offset = 0;  // a multiple of 256
};

// One 2-D convolution: f32 weights [out][in][k][k] and bias, and optionally
// the same weights as bf16 packed [tap][out][in] with every block of 16 input
// channels in fragment slot order (what the tensor-core kernel reads).
struct TowerConv {
  float* weights = nullptr;
  float* bias = nullptr;
  int32_t input_channels = 0;
  int32_t output_channels = 0;
  int32_t kernel = 3;  // 3 or 1; a record not yet loaded holds 3
  uint16_t* packed = nullptr;
};

// A group norm's weight and bias, or a channel RMS norm's gamma (in weight)
// and channel count.
struct TowerNorm {
  float* weight = nullptr;
  float* bias = nullptr;
  int32_t channels = 0;
};

// Element count of a tensor (the product of its dimensions).
uint64_t tower_element_count(const TensorRecord& record);

// Every element of the named tensor as an f32 on the device, with `offset`
// added to each when it is not 0 (norms stored as their difference from 1);
// a non-zero expected count must match the element count.
float* upload_tower_vector(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& name,
                           uint64_t expected_count, float offset = 0.0f);

// A device copy of the tensor's stored bytes.
void* upload_tower_tensor(DiffusionRuntime& rt, const TembrisolV2Model& model, const TensorRecord& record);

// Refuses a GEMM weight of a type the diffusion GEMM cannot multiply:
// "<name> is stored in a format without GEMM kernels".
void require_tower_gemm_type(const TensorRecord& record);

// The named weight as a GEMM of input_width -> output_width (checked against
// the tensor's shape); an empty bias name means no bias.
TowerLinear load_tower_linear(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& name,
                              int32_t input_width, int32_t output_width, const std::string& bias_name);

// base + ".weight" (f32) and base + ".bias", packed to bf16 as well when the
// runtime may use the tensor-core convolution and the channels fit it.
TowerConv load_tower_conv(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& base,
                          int32_t input_channels, int32_t output_channels, int32_t kernel);

// base + ".weight" and base + ".bias", channels floats each.
TowerNorm load_tower_norm(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& base,
                          int32_t channels);

// A device copy of a table of rope frequencies.
double* upload_rope_table(DiffusionRuntime& rt, const std::vector<double>& table);

// The bf16 repacking of f32 convolution weights [out][in][k][k]: element
// (tap t, out o, in i) at (t * out + o) * in + slot(i), slot(i) keeping the
// bits of i above the lowest four and placing the lowest four in fragment
// slot order. in must be a multiple of 16.
std::vector<uint16_t> pack_conv_weights_bf16(const float* weights, int32_t input_channels,
                                             int32_t output_channels, int32_t kernel);

}  // namespace tembrisol::v2
