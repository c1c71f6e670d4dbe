/*
 * Builds a diffusion runtime from three models: a text encoder, a transformer and an autoencoder.
 * The transformer's architecture picks either the Qwen-Image or the Z-Image tower. Creation checks
 * the family, initializes CUDA, compiles the kernels and makes a stream. It then probes the device
 * to choose the quantized-GEMM and flash-attention paths and to decide on streamed placement.
 * After that it loads the weights, allocates the staging buffers and the workspace, and prints a
 * summary. The workspace is the largest need among the caption encoder, the DiT and one VAE tile,
 * at sides capped at 1024 unless full size is reserved. fill_diffusion_info reports the sizes and
 * per-family defaults to callers.
 */
#include "diffusion/diffusion_create.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "diffusion/caption_encoder.h"
#include "diffusion/diffusion_device.h"
#include "diffusion/diffusion_generate.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_step.h"
#include "diffusion/qwenimage_tower.h"
#include "diffusion/qwenimage_weights.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_vae.h"
#include "errors/arguments.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "runtime/kernel_program.h"

namespace tembrisol::v2 {

namespace {

// Sides the workspace is sized for unless the full size is asked for.
constexpr uint32_t kSizingSideCap = 1024;
// Z-Image: 8 pixels per latent, tiles of at most 64 latents; Qwen-Image
// tiles of at most 32.
constexpr uint32_t kZImageLatentScale = 8;
constexpr uint32_t kZImageTileLatents = 64;
constexpr uint32_t kQwenImageTileLatents = 32;
constexpr uint32_t kZImageDefaultSteps = 8;
constexpr float kZImageDefaultShift = 3.0f;
constexpr uint32_t kQwenImageDefaultSteps = 40;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// 77 becomes 96, 32 stays 32, and 0 stays 0.
uint64_t round_up_32(uint64_t n) { return (n + 31) / 32 * 32; }

bool is_qwen_image_transformer(const TembrisolV2Model& transformer) {
  // Only this exact name selects Qwen-Image; every other transformer goes down the Z-Image checks.
  return transformer.config.architecture == "qwenimage21-dit";
}

// The family's architecture names, in the order the refusals are tested.
void check_family(const DiffusionCreateRequest& q, bool qwen_image) {
  const std::string& text = q.text_encoder->config.architecture;
  if (qwen_image) {
    if (text != "qwen3vl") fail("Qwen-Image-2.1's text encoder must be a Qwen3-VL checkpoint (got " + text + ")");
    if (q.autoencoder->config.architecture != "qwenimage21-vae") {
      fail("the autoencoder must be an AutoencoderKLQwenImage21 checkpoint");
    }
    return;
  }
  if (text != "qwen3") fail("the text encoder must be a plain Qwen3 checkpoint (got " + text + ")");
  if (q.transformer->config.architecture != "zimage-dit") {
    fail("the transformer must be a ZImageTransformer2DModel or QwenImage21Transformer2DModel checkpoint");
  }
  if (q.autoencoder->config.architecture != "autoencoder-kl") fail("the autoencoder must be an AutoencoderKL checkpoint");
}

void compile_diffusion_kernels(int32_t device) {
  compile_program_text(kernel_program_source(), device, "failed to compile native diffusion CUDA kernels");
}

void create_streaming_handles(DiffusionRuntime& rt) {
  const DiffusionDeviceCalls& device = diffusion_device();
  if (device.stream_create(&rt.copy_stream) != 0) {
    // A failed create leaves the field null, so the record holds no handle for its destructor to
    // release.
    rt.copy_stream = nullptr;
    fail("failed to create diffusion copy stream");
  }
  // Two uploaded and two consumed events, one pair per staging buffer. The notice and device_bytes
  // both count two staging buffers.
  for (size_t s = 0; s < 2; ++s) {
    for (void** event : {&rt.uploaded[s], &rt.consumed[s]}) {
      if (device.event_create(event) != 0) {
        *event = nullptr;
        fail("failed to create diffusion staging events");
      }
    }
  }
}

void load_tower_weights(DiffusionRuntime& rt, bool qwen_image) {
  if (qwen_image) {
    load_qwenimage_dit_weights(rt);
    // Qwen-Image keeps every text-encoder layer and Z-Image drops the last one. Either way, the
    // encoder width must equal the DiT's caption width.
    load_caption_encoder_weights(rt, 0, rt.qwen_image->caption_dim);
    load_qwenimage_vae_weights(rt);
    return;
  }
  load_zimage_dit_weights(rt);
  load_caption_encoder_weights(rt, 1, rt.dit.caption_dim);
  load_zimage_vae_weights(rt);
}

void allocate_staging(DiffusionRuntime& rt) {
  const DiffusionDeviceCalls& device = diffusion_device();
  for (void*& buffer : rt.staging) {
    if (device.alloc(rt.staging_bytes, &buffer) != 0 || buffer == nullptr) {
      buffer = nullptr;
      fail("diffusion staging allocation failed (" + std::to_string(rt.staging_bytes >> 20) + " MiB)");
    }
  }
}

void allocate_workspace(DiffusionRuntime& rt, uint64_t bytes, bool reserve_full_size) {
  const unsigned w = diffusion_sizing_side(rt.max_width, reserve_full_size);
  const unsigned h = diffusion_sizing_side(rt.max_height, reserve_full_size);
  // Memory is checked before the allocation, and the message names the sides the size was computed
  // for.
  check_workspace_memory(bytes, "the workspace for " + std::to_string(w) + " x " + std::to_string(h) +
                                    " images and prompts of " + std::to_string(rt.max_prompt_tokens) + " tokens");
  void* pointer = nullptr;
  if (diffusion_device().alloc(bytes, &pointer) != 0 || pointer == nullptr) {
    fail("diffusion workspace allocation failed (" + std::to_string(bytes >> 20) +
         " MiB); lower the maximum image size");
  }
  rt.workspace = pointer;
  rt.workspace_bytes = bytes;
}

void print_creation_notice(const DiffusionRuntime& rt, bool reserve_full_size) {
  const unsigned w = diffusion_sizing_side(rt.max_width, reserve_full_size);
  const unsigned h = diffusion_sizing_side(rt.max_height, reserve_full_size);
  const char* suffix = reserve_full_size ? "" : ", grown on demand";
  const auto mib = [](uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); };
  if (rt.streamed != 0) {
    std::fprintf(stderr,
                 "[tembrisol] diffusion: %llu MiB of weights pinned in host memory, streamed through 2 x %llu MiB; "
                 "%llu MiB resident, %llu MiB workspace for %ux%u%s, up to %ux%u\n",
                 mib(rt.pinned_bytes), mib(rt.staging_bytes), mib(rt.resident_bytes), mib(rt.workspace_bytes), w, h,
                 suffix, rt.max_width, rt.max_height);
  } else {
    std::fprintf(stderr, "[tembrisol] diffusion: %llu MiB of weights, %llu MiB workspace for %ux%u%s, up to %ux%u\n",
                 mib(rt.resident_bytes), mib(rt.workspace_bytes), w, h, suffix, rt.max_width, rt.max_height);
  }
}

}  // namespace

bool automatic_placement_streams(const TembrisolV2Model& text_encoder, const TembrisolV2Model& transformer,
                                 uint64_t device_total_bytes) {
  // A device total of 0, as after a failed probe, never streams.
  if (device_total_bytes == 0) return false;
  uint64_t bytes = 0;
  for (const TembrisolV2Model* model : {&text_encoder, &transformer}) {
    for (const TensorRecord& record : model->tensors) bytes += record.size;
  }
  // Streams when twice the weights of the text encoder and transformer exceed device memory. For
  // example, 10 GiB of weights on a 16 GiB card gives 20 > 16, so it streams. Autoencoder weights
  // are not counted.
  return 2 * bytes > device_total_bytes;
}

uint32_t diffusion_sizing_side(uint32_t limit, bool reserve_full_size) {
  // A limit of 2048 is sized as 1024 unless full size is reserved; a limit of 768 stays 768.
  return reserve_full_size ? limit : std::min(limit, kSizingSideCap);
}

uint64_t diffusion_creation_workspace_bytes(const DiffusionRuntime& rt, bool reserve_full_size) {
  const uint64_t w = diffusion_sizing_side(rt.max_width, reserve_full_size);
  const uint64_t h = diffusion_sizing_side(rt.max_height, reserve_full_size);
  const uint64_t prompt = rt.max_prompt_tokens;
  uint64_t bytes = caption_workspace_bytes(rt, prompt);
  if (rt.qwen_image) {
    const uint64_t s = static_cast<uint64_t>(rt.qwen_image->spatial_scale);
    // Qwen-Image has one DiT row per latent cell, and the prompt rows join the image rows in one
    // sequence.
    const uint64_t image_rows = (h / s) * (w / s);
    bytes = std::max(bytes, qwenimage_dit_workspace_bytes(rt, static_cast<int64_t>(image_rows + prompt),
                                                          static_cast<int64_t>(prompt)));
    // VAE tiles are capped at 32 latents per side.
    return std::max(bytes, qwenimage_vae_workspace_bytes(rt, std::min<uint64_t>(h / s, kQwenImageTileLatents),
                                                         std::min<uint64_t>(w / s, kQwenImageTileLatents)));
  }
  const uint64_t patch = static_cast<uint64_t>(rt.dit.patch);
  // For 1024 x 1024 with patch 2, there are 64 x 64 = 4,096 image rows. The prompt and image
  // counts are each rounded to 32 before they are added.
  const uint64_t image_rows = (w / kZImageLatentScale / patch) * (h / kZImageLatentScale / patch);
  bytes = std::max(bytes, dit_workspace_bytes(rt, round_up_32(prompt) + round_up_32(image_rows)));
  const auto tile_h = static_cast<int32_t>(std::min<uint64_t>(h / kZImageLatentScale, kZImageTileLatents));
  const auto tile_w = static_cast<int32_t>(std::min<uint64_t>(w / kZImageLatentScale, kZImageTileLatents));
  return std::max(bytes, zimage_vae_workspace_bytes(rt, tile_h, tile_w));
}

void create_diffusion_runtime(const DiffusionCreateRequest& q, DiffusionRuntime** out) {
  const DiffusionCreateFlags flags = split_diffusion_flags(q.flags);
  check_arguments("invalid diffusion create arguments", {{q.text_encoder == nullptr, "the text encoder is null"},
                                                          {q.transformer == nullptr, "the transformer is null"},
                                                          {q.autoencoder == nullptr, "the autoencoder is null"},
                                                          {out == nullptr, "out is null"}});
  const bool qwen_image = is_qwen_image_transformer(*q.transformer);
  check_family(q, qwen_image);
  uint32_t max_width = q.max_width;
  uint32_t max_height = q.max_height;
  // May change max_width and max_height, which are passed by reference, before they are stored.
  resolve_diffusion_limits(qwen_image, max_width, max_height, q.max_prompt_tokens);

  // From here on a failure frees the record, and its destructor releases
  // whatever device state exists by then.
  auto rt = std::make_unique<DiffusionRuntime>();
  rt->text_encoder = q.text_encoder;
  rt->transformer = q.transformer;
  rt->autoencoder = q.autoencoder;
  rt->device = q.device;
  rt->max_width = max_width;
  rt->max_height = max_height;
  rt->max_prompt_tokens = q.max_prompt_tokens;
  rt->exact_kernels = flags.exact_kernels ? 1 : 0;
  rt->bf16_q8_gemm = flags.bf16_q8_gemm ? 1 : 0;

  if (const int status = tembrisol_gpu_init(q.device); status != 0) {
    fail("failed to initialize native CUDA runtime: " + gpu_init_refusal(status, q.device));
  }
  compile_diffusion_kernels(q.device);
  if (diffusion_device().stream_create(&rt->stream) != 0) {
    rt->stream = nullptr;
    fail("failed to create diffusion stream");
  }

  CudaDeviceProbe probe{};
  probe_cuda_device(&probe, q.device);
  // The quantized-activation GEMM needs int8 tensor cores on a GPU; on the
  // CPU backend, a native int8 product (AVX2's, or VNNI's).
  rt->mma_capable = backend_is_cpu() ? ((cpu_features() & kCpuAvx2) != 0 ? 1 : 0)
                                     : (probe.cc_major * 10 + probe.cc_minor >= 75 ? 1 : 0);
  // Needs compute capability 8 or above on a GPU backend, and TEMBRISOL_DIFF_FLASH not set to 0.
  rt->flash_attention =
      (probe.cc_major >= 8 && !backend_is_cpu() && env_on_unless_zero("TEMBRISOL_DIFF_FLASH", true)) ? 1 : 0;

  bool streamed = flags.placement == kPlacementStreamed;
  if (flags.placement == kPlacementAutomatic) {
    // Automatic placement falls back to the device's total memory from the probe.
    streamed = automatic_placement_streams(*q.text_encoder, *q.transformer, probe.total_bytes);
  }
  if (streamed) {
    rt->streamed = 1;
    create_streaming_handles(*rt);
  }

  load_tower_weights(*rt, qwen_image);
  // The staging buffers are allocated only after every weight is loaded, each rt.staging_bytes
  // long.
  if (streamed) allocate_staging(*rt);
  // The host memory for an image at the full limits is checked before the large workspace is
  // allocated.
  if (flags.reserve_full_size) {
    // The workspace grows with the square of the sides: hold them to what
    // the host's arrays of an image of that size leave room for first.
    check_memory_need("diffusion runtime",
                      "an image of " + std::to_string(rt->max_width) + " x " + std::to_string(rt->max_height) +
                          " (the size reserved for)",
                      diffusion_image_host_bytes(*rt, rt->max_width, rt->max_height), physical_memory());
  }
  allocate_workspace(*rt, diffusion_creation_workspace_bytes(*rt, flags.reserve_full_size), flags.reserve_full_size);
  print_creation_notice(*rt, flags.reserve_full_size);
  *out = rt.release();
}

void fill_diffusion_info(const DiffusionRuntime& rt, DiffusionInfo* out) {
  out->streamed = rt.streamed != 0 ? 1 : 0;
  out->exact_kernels = rt.exact_kernels != 0 ? 1 : 0;
  out->bf16_q8_gemm = rt.bf16_q8_gemm != 0 ? 1 : 0;
  out->max_width = rt.max_width;
  out->max_height = rt.max_height;
  // Counts the workspace and the resident weights, plus both staging buffers when the runtime
  // streams.
  out->device_bytes = rt.workspace_bytes + rt.resident_bytes + (rt.streamed != 0 ? 2 * rt.staging_bytes : 0);
  out->pinned_host_bytes = rt.pinned_bytes;
  if (rt.qwen_image) {
    const QwenImage21Tower& tower = *rt.qwen_image;
    out->latent_scale = static_cast<uint32_t>(tower.spatial_scale);
    // A Qwen-Image spatial scale of 8 gives a size multiple of 16, the same as Z-Image's 2 x 8.
    out->size_multiple = 2 * out->latent_scale;
    out->image_channels = static_cast<uint32_t>(tower.image_channels);
    out->default_steps = kQwenImageDefaultSteps;
    out->latent_channels = static_cast<uint32_t>(tower.latent_channels);
    out->default_shift = 0.0f;  // the schedule derives it from the image size
    return;
  }
  out->latent_scale = kZImageLatentScale;
  out->size_multiple = 2 * kZImageLatentScale;
  out->image_channels = 3;
  out->default_steps = kZImageDefaultSteps;
  out->latent_channels = static_cast<uint32_t>(rt.dit.latent_channels);
  out->default_shift = kZImageDefaultShift;
}

}  // namespace tembrisol::v2
