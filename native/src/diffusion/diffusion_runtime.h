// The diffusion runtime: the host's handle on one text-to-image tower (a
// caption encoder, a diffusion transformer and an autoencoder, each an opened
// model it borrows), the create flags with the weight placement, the limits
// fixed at creation, and the device services the tower code shares (tower
// allocations, workspace growth, tensor lookup, release).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diffusion/tower_weights.h"
#include "model/model.h"

struct DiffusionRuntime;

namespace tembrisol::v2 {

struct QwenImage21Tower;
struct QwenImage21TowerDelete {
  void operator()(QwenImage21Tower* tower) const noexcept;
};

// One layer of the caption encoder (a Qwen3 decoder layer; no biases).
struct CaptionEncoderLayer {
  float* attention_norm = nullptr;  // d
  float* ffn_norm = nullptr;        // d
  float* q_norm = nullptr;          // e
  float* k_norm = nullptr;          // e
  TowerLinear q, k, v, output, gate, up, down;
};

struct CaptionEncoderWeights {
  TensorRecord token_embedding;  // read on the host from the model's mapping
  std::vector<CaptionEncoderLayer> layers;
  int32_t width = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t ffn_width = 0;
  float rms_epsilon = 1e-6f;
  float rope_theta = 1000000.0f;
  double* rope_table = nullptr;  // one frequency per rotated pair
};

// One Z-Image transformer block; the context refiner has no modulation.
struct ZImageDitBlock {
  float* attention_norm1 = nullptr;
  float* attention_norm2 = nullptr;
  float* ffn_norm1 = nullptr;
  float* ffn_norm2 = nullptr;
  float* norm_q = nullptr;
  float* norm_k = nullptr;
  TowerLinear qkv, to_out, w1, w2, w3;
  TowerLinear modulation;  // 256 -> 4 D with bias; empty without modulation
  uint8_t has_modulation = 0;
};

struct ZImageDitWeights {
  TowerLinear patch_embedder, caption_embedder, time_mlp0, time_mlp2, final_adaln, final_linear;
  float* caption_norm = nullptr;
  float* image_pad = nullptr;
  float* caption_pad = nullptr;
  std::vector<ZImageDitBlock> noise_refiner, context_refiner, layers;
  int32_t width = 0;
  int32_t heads = 0;
  int32_t head_dim = 0;
  int32_t ffn_width = 0;
  int32_t patch = 2;
  int32_t latent_channels = 16;
  int32_t caption_dim = 0;
  float norm_epsilon = 1e-5f;
  float rope_theta = 256.0f;
  float timestep_scale = 1000.0f;
  std::array<int32_t, 3> rope_axes{};
  double* rope_table = nullptr;
};

// A ResNet block of an autoencoder decoder; the 1x1 shortcut exists only
// when the channel count changes.
struct VaeResnetBlock {
  TowerNorm norm1, norm2;
  TowerConv conv1, conv2, conv_shortcut;
  int32_t input_channels = 0;
  int32_t output_channels = 0;
};

// The decoder half of an AutoencoderKL.
struct ZImageVaeWeights {
  TowerConv conv_in, conv_out;
  TowerNorm conv_norm_out;
  std::array<VaeResnetBlock, 2> mid_resnets;
  TowerNorm mid_attention_norm;
  TowerLinear mid_q, mid_k, mid_v, mid_out;
  uint8_t has_mid_attention = 0;
  std::vector<std::vector<VaeResnetBlock>> up_blocks;
  std::vector<TowerConv> upsamplers;
  std::array<int32_t, 4> block_channels{};  // highest resolution first
  int32_t norm_groups = 32;
  int32_t latent_channels = 16;
  float scaling_factor = 1.0f;
  float shift_factor = 0.0f;
};

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct DiffusionRuntime {
  // Borrowed; the host keeps them open while the runtime lives.
  const TembrisolV2Model* text_encoder = nullptr;
  const TembrisolV2Model* transformer = nullptr;
  const TembrisolV2Model* autoencoder = nullptr;
  int32_t device = 0;
  void* stream = nullptr;  // every kernel of the tower runs on it
  std::vector<void*> device_allocations;
  uint64_t resident_bytes = 0;
  uint8_t mma_capable = 0;      // compute capability 7.5 or higher
  uint8_t flash_attention = 0;  // bf16 tensor-core attention allowed
  uint8_t exact_kernels = 0;
  uint8_t bf16_q8_gemm = 0;
  // Its presence selects the Qwen-Image path everywhere.
  std::unique_ptr<tembrisol::v2::QwenImage21Tower, tembrisol::v2::QwenImage21TowerDelete> qwen_image;
  tembrisol::v2::CaptionEncoderWeights caption;
  tembrisol::v2::ZImageDitWeights dit;
  tembrisol::v2::ZImageVaeWeights vae;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t max_prompt_tokens = 0;
  void* workspace = nullptr;  // grown on demand, never shrunk
  uint64_t workspace_bytes = 0;
  uint8_t streamed = 0;
  std::vector<void*> pinned_buffers;
  uint64_t pinned_bytes = 0;
  void* copy_stream = nullptr;
  std::array<void*, 2> staging{};
  std::array<void*, 2> uploaded{};
  std::array<void*, 2> consumed{};
  uint64_t staging_bytes = 0;  // of each staging buffer
  uint8_t staging_group_open = 0;
  uint64_t staging_group_bytes = 0;

  DiffusionRuntime() = default;
  // Releases the device state (see release_diffusion_device_state).
  ~DiffusionRuntime();
  DiffusionRuntime(const DiffusionRuntime&) = delete;
  DiffusionRuntime& operator=(const DiffusionRuntime&) = delete;
};

namespace tembrisol::v2 {

using ::DiffusionRuntime;

// The create flags: bits 0-2 the placement, then three option bits.
enum DiffusionPlacement : uint32_t {
  kPlacementResident = 0,
  kPlacementStreamed = 1,
  kPlacementAutomatic = 2,
};
inline constexpr uint32_t kExactKernels = 8;
inline constexpr uint32_t kBf16Q8Gemm = 16;
inline constexpr uint32_t kReserveFullSize = 32;

struct DiffusionCreateFlags {
  uint32_t placement = kPlacementResident;
  bool exact_kernels = false;
  bool bf16_q8_gemm = false;  // never with exact_kernels
  bool reserve_full_size = false;
};

// Splits the flags. The option bits are removed before the placement is
// tested, so a bit 6 or higher makes the placement invalid: throws "invalid
// diffusion weights placement".
DiffusionCreateFlags split_diffusion_flags(uint32_t flags);

// The size limits of a new runtime: a zero side becomes the family's default
// (2048 Qwen-Image, 1024 Z-Image); both sides must be multiples of 32
// (Qwen-Image) or 16 (Z-Image) and the prompt limit positive. Throws the
// creation texts.
void resolve_diffusion_limits(bool qwen_image, uint32_t& max_width, uint32_t& max_height,
                              uint32_t max_prompt_tokens);

// A device allocation that the runtime lists, counts in resident_bytes and
// frees at release. Throws "diffusion tower device allocation failed (N MiB)".
void* alloc_tower_device(DiffusionRuntime& rt, uint64_t bytes);

// The first tensor of the model with exactly this name; throws the model's
// path + " is missing tensor " + name.
const TensorRecord& require_tower_tensor(const TembrisolV2Model& model, const std::string& name);

// Bytes brought up to a multiple of 256: the alignment of every workspace
// slice and of every staging offset.
constexpr uint64_t diffusion_aligned_bytes(uint64_t bytes) { return (bytes + 255) / 256 * 256; }

// Hands out consecutive 256-byte aligned slices of a workspace, in the order
// a stage's layout lists them; `used` is the layout's size so far.
struct DiffusionWorkspaceCarver {
  uint8_t* base = nullptr;
  uint64_t used = 0;
  template <typename T>
  T* take(uint64_t bytes) {
    T* slice = reinterpret_cast<T*>(base + used);
    used += diffusion_aligned_bytes(bytes);
    return slice;
  }
};

// On the CPU backend the device's memory is the machine's: a workspace of
// more bytes than it has is refused ("diffusion runtime: <what> needs N
// bytes, ...") before it is allocated. Nothing on a GPU backend.
void check_workspace_memory(uint64_t bytes, const std::string& what);

// Makes the workspace at least `bytes` long. The old buffer is kept until the
// new one exists, so a failure leaves the runtime usable; `noun` names the
// request in the message ("prompt", "image").
void ensure_diffusion_workspace(DiffusionRuntime& rt, uint64_t bytes, const char* noun);

// Frees the device side: the Qwen-Image tower record, the tower allocations,
// staging buffers, pinned host buffers, events, workspace and streams (in
// that order, after synchronising the streams). Never throws; leaves every
// handle null and the runtime's lists empty.
void release_diffusion_device_state(DiffusionRuntime& rt) noexcept;

}  // namespace tembrisol::v2
