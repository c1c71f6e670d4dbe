// The DSpark drafter: a small block-drafting network beside a DeepSeek4
// target, read from a "dflash" sidecar. Its layers have the DeepSeek4 shape,
// so a Deepseek4Runtime of the sidecar serves as its decoder plan (weights,
// geometry, activation buffers); on top of it the drafter keeps a ring of
// half-precision KV rows of the positions injected from the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deepseek4/runtime.h"
#include "model/model.h"

namespace tembrisol::v2 {

// Releases the decoder plan through its free export.
struct DsparkDecoderFree {
  void operator()(Deepseek4Runtime* decoder) const noexcept;
};

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct DsparkRuntime {
  const TembrisolV2Model* model = nullptr;  // the sidecar; not owned
  uint32_t context = 0;
  uint32_t cached_tokens = 0;  // positions injected; the next one's index
  uint32_t kv_width = 0;
  uint32_t rope_dims = 0;
  uint32_t window = 0;  // ring rows per layer
  float rms_eps = 0.0f;
  float rope_base = 0.0f;
  // Layer L's row of position p at ((L x window) + p mod window) x kv_width.
  std::vector<uint16_t> kv_cache;
  std::vector<float> scratch;  // kv_width floats
  std::unique_ptr<Deepseek4Runtime, tembrisol::v2::DsparkDecoderFree> decoder;
};

namespace tembrisol::v2 {

// The sidecar's tensor of exactly that name (first in table order), or
// "DSpark tensor is missing: " + name.
const TensorRecord& find_dspark_tensor(const TembrisolV2Model& model, const std::string& name);

// Element i of a tensor, decoded from any type the element reader knows.
float dspark_tensor_value(const TembrisolV2Model& model, const TensorRecord& t, uint64_t i);

// True for a "dflash" architecture.
bool is_dspark_sidecar(const TembrisolV2Model& model);

// The drafter's block-length limit (".block_size").
inline uint32_t dspark_block_size(const DsparkRuntime& rt) { return rt.model->config.block_size; }

// values (count floats) = their RMS norm times the tensor's weights, in place:
// the sum of squares widened to double in index order, then
// ((1 / r) x w[i]) x values[i] in float.
void dspark_weighted_rms_norm(float* values, uint64_t count, float eps, const TembrisolV2Model& model,
                              const TensorRecord& weight);

// Rotates the adjacent pairs of values[0, rope_dims) at `position` with the
// plain rotary angles of `base`.
void dspark_rotate(float* values, uint32_t rope_dims, uint32_t position, float base, bool inverse);

DsparkRuntime* create_dspark_runtime(const TembrisolV2Model* model, uint32_t context);
void destroy_dspark_runtime(DsparkRuntime* runtime) noexcept;
void reset_dspark_runtime(DsparkRuntime* runtime);
void read_dspark_cached(const DsparkRuntime* runtime, int layer, int position, float* output, uint64_t count);

}  // namespace tembrisol::v2
