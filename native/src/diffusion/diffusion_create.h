// Creation, information and release of a diffusion runtime: three opened
// models become a ready tower (family check, kernel compile, streams, weight
// placement, the family's loaders, one shared workspace, a notice), or
// nothing at all.
#pragma once

#include <cstdint>

#include "diffusion/diffusion_runtime.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

struct DiffusionCreateRequest {
  const TembrisolV2Model* text_encoder = nullptr;
  const TembrisolV2Model* transformer = nullptr;
  const TembrisolV2Model* autoencoder = nullptr;
  int32_t device = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t max_prompt_tokens = 0;
  uint32_t flags = 0;
};

// The whole creation; *out is written only on success. Throws its texts
// (and the loaders'), leaving nothing behind.
void create_diffusion_runtime(const DiffusionCreateRequest& request, DiffusionRuntime** out);

// Placement 2: streamed when the device reported its memory and twice the
// caption encoder's and transformer's tensor bytes exceed it.
bool automatic_placement_streams(const TembrisolV2Model& text_encoder, const TembrisolV2Model& transformer,
                                 uint64_t device_total_bytes);

// The shared workspace creation reserves: the largest need of the caption
// encoder for max_prompt_tokens, the transformer and one autoencoder tile,
// for sides capped at 1024 unless the full size is asked for. Needs the
// loaded weights.
uint64_t diffusion_creation_workspace_bytes(const DiffusionRuntime& rt, bool reserve_full_size);

// The sizing sides behind diffusion_creation_workspace_bytes.
uint32_t diffusion_sizing_side(uint32_t limit, bool reserve_full_size);

// Fills every field of the record but the reserved word.
void fill_diffusion_info(const DiffusionRuntime& rt, DiffusionInfo* out);

}  // namespace tembrisol::v2
