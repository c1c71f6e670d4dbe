/*
 * Loads the Qwen-Image 2.1 autoencoder decoder into the runtime's tower record once the
 * transformer half exists. Convolution weights are decoded to f32 and uploaded, with an extra bf16
 * packing when the runtime allows it. The mid attention's fused 1x1 qkv weight keeps its stored
 * bytes and is split into three row views. RMS gammas and ResNet blocks are assembled from these
 * pieces. load_qwenimage_vae_weights walks the checkpoint names in decoder order, checks the
 * geometry against the transformer and the supported scale, and throws on any refusal.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "diffusion/diffusion_device.h"
#include "diffusion/qwenimage_weights.h"
#include "model/stored_types.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

namespace {

// Loading refusals leave as runtime_error carrying the message as given.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Synchronous upload; a nonzero device status becomes a runtime_error naming the weight.
void upload_or_fail(void* device, const void* host, uint64_t bytes, const std::string& what) {
  if (diffusion_device().upload_sync(device, host, bytes) != 0) fail("diffusion tower upload failed for " + what);
}

// A view of `rows` output rows of a stored weight, `first_row` rows in.
TowerLinear linear_view(const TowerLinear& fused, int32_t first_row, int32_t rows) {
  // The row stride is whole blocks of the stored type. For a type packing 32 values into 34 bytes
  // and an input width of 384, a row is 12 blocks, or 408 bytes. A view starting 384 rows in
  // therefore begins 156672 bytes past the fused data.
  const GgmlTypeTraits* traits = ggml_type_traits(fused.type);
  const uint64_t row_bytes =
      static_cast<uint64_t>(fused.input_width) / traits->block_values * traits->block_bytes;
  // The view points into the fused device allocation; nothing is copied, and the type and input
  // width carry over unchanged.
  TowerLinear view = fused;
  view.data = static_cast<uint8_t*>(fused.data) + row_bytes * static_cast<uint64_t>(first_row);
  // The bias holds one float per output row, so it is offset by the same row count.
  view.bias = fused.bias != nullptr ? fused.bias + first_row : nullptr;
  view.output_width = rows;
  return view;
}

}  // namespace

TowerConv upload_vae_conv(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                          int32_t input_channels, int32_t output_channels, int32_t kernel) {
  const TensorRecord& record = require_tower_tensor(model, prefix + ".weight");
  const uint64_t expected = static_cast<uint64_t>(output_channels) * static_cast<uint64_t>(input_channels) *
                            static_cast<uint64_t>(kernel) * static_cast<uint64_t>(kernel);
  // Only the total out x in x k x k is compared, not the stored rank; nonpositive sizes are
  // refused outright.
  if (input_channels <= 0 || output_channels <= 0 || kernel <= 0 || tower_element_count(record) != expected) {
    fail(prefix + ".weight has the wrong shape");
  }
  // Decoded here, so any stored type the element reader knows is accepted.
  const std::vector<float> weights = decoded_tensor_values(model, record, expected, "diffusion");
  TowerConv conv;
  conv.input_channels = input_channels;
  conv.output_channels = output_channels;
  conv.kernel = kernel;
  // The f32 weights always stay resident; the bf16 pack below is an additional copy, not a
  // replacement.
  conv.weights = static_cast<float*>(alloc_tower_device(rt, expected * sizeof(float)));
  upload_or_fail(conv.weights, weights.data(), expected * sizeof(float), prefix);
  conv.bias = upload_tower_vector(rt, model, prefix + ".bias", static_cast<uint64_t>(output_channels));
  // The pack is built only with flash attention on, exact kernels off, input channels a multiple
  // of 16 and output channels a multiple of 64.
  if (rt.flash_attention != 0 && rt.exact_kernels == 0 && input_channels % 16 == 0 && output_channels % 64 == 0) {
    // Packing from the decoded host floats gives bf16 or quantized stored convolutions the same
    // layout as f32 ones.
    const std::vector<uint16_t> packed = pack_conv_weights_bf16(weights.data(), input_channels, output_channels, kernel);
    const uint64_t bytes = packed.size() * sizeof(uint16_t);
    conv.packed = static_cast<uint16_t*>(alloc_tower_device(rt, bytes));
    upload_or_fail(conv.packed, packed.data(), bytes, prefix + " (bf16 pack)");
  }
  return conv;
}

TowerLinear upload_pointwise_linear(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                    int32_t input_channels, int32_t output_channels) {
  const std::string name = prefix + ".weight";
  const TensorRecord& record = require_tower_tensor(model, name);
  // Only the element count is compared, so any rank holding in x out values passes. The stored
  // type must also have a GEMM path.
  if (tower_element_count(record) != static_cast<uint64_t>(input_channels) * static_cast<uint64_t>(output_channels)) {
    fail(name + " is not a " + std::to_string(input_channels) + "x" + std::to_string(output_channels) +
         " 1x1 convolution");
  }
  require_tower_gemm_type(record);
  TowerLinear linear;
  // Uploaded directly rather than through load_tower_linear's staging path, so this weight is
  // resident even on a streamed runtime.
  linear.data = upload_tower_tensor(rt, model, record);
  linear.type = static_cast<int32_t>(record.type);
  linear.input_width = input_channels;
  linear.output_width = output_channels;
  linear.bias = upload_tower_vector(rt, model, prefix + ".bias", static_cast<uint64_t>(output_channels));
  return linear;
}

TowerNorm upload_rms_gamma(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                           int32_t channels) {
  TowerNorm norm;
  // The scale is the checkpoint's .gamma tensor, which must hold exactly `channels` values; no
  // bias is read.
  norm.weight = upload_tower_vector(rt, model, prefix + ".gamma", static_cast<uint64_t>(channels));
  norm.channels = channels;
  return norm;
}

VaeResnetBlock load_qwenimage_resnet(DiffusionRuntime& rt, const TembrisolV2Model& model, const std::string& prefix,
                                     int32_t input_channels, int32_t output_channels) {
  VaeResnetBlock block;
  block.input_channels = input_channels;
  block.output_channels = output_channels;
  block.norm1 = upload_rms_gamma(rt, model, prefix + ".norm1", input_channels);
  block.conv1 = upload_vae_conv(rt, model, prefix + ".conv1", input_channels, output_channels, 3);
  block.norm2 = upload_rms_gamma(rt, model, prefix + ".norm2", output_channels);
  block.conv2 = upload_vae_conv(rt, model, prefix + ".conv2", output_channels, output_channels, 3);
  // Equal widths load no shortcut and leave conv_shortcut as default-constructed.
  if (input_channels != output_channels) {
    block.conv_shortcut = upload_vae_conv(rt, model, prefix + ".conv_shortcut", input_channels, output_channels, 1);
  }
  return block;
}

void load_qwenimage_vae_weights(DiffusionRuntime& rt) {
  // This needs the autoencoder model and the tower record created by the transformer loader.
  // Calling out of order is a logic_error, not a load failure.
  if (rt.autoencoder == nullptr || !rt.qwen_image) {
    throw std::logic_error("the Qwen-Image autoencoder loads after the transformer");
  }
  const TembrisolV2Model& model = *rt.autoencoder;
  const ArchConfig& config = model.config;
  QwenImage21Tower& tower = *rt.qwen_image;

  tower.vae_latent_channels = static_cast<int32_t>(config.latent_channels);
  tower.image_channels = static_cast<int32_t>(config.image_channels);
  tower.spatial_scale = static_cast<int32_t>(config.spatial_scale_factor);
  tower.latents_mean = config.latents_mean;
  tower.latents_std = config.latents_std;
  // The decoder's latent width must equal the transformer's latent channels, which is why the
  // transformer half must already be filled.
  if (tower.vae_latent_channels != tower.latent_channels) {
    fail("autoencoder z_dim does not match the DiT's in_channels");
  }
  const int32_t levels = static_cast<int32_t>(config.level_count);
  // level() reads level_channels at indices 0 to levels - 1, so levels may not exceed that list's
  // size.
  if (levels < 1 || levels > static_cast<int32_t>(config.level_channels.size())) {
    fail("AutoencoderKLQwenImage21 must have one to five levels");
  }
  // The decode writes (s - 4) x 32 pixels per 24-latent tile stride and
  // sizes its output by s: both hold only when the decoder's upsamplers
  // multiply each side by s, and s is 16.
  const int32_t upsamplers = levels - 1;
  // Each level but the last upsamples once, so only five levels pass: 1 << 4 is 16, and the scale
  // must also be 16.
  if ((1 << upsamplers) != tower.spatial_scale || tower.spatial_scale != 16) {
    fail("AutoencoderKLQwenImage21 decoder upsamples by " + std::to_string(1 << upsamplers) +
         " with spatial scale " + std::to_string(tower.spatial_scale) +
         "; only checkpoints whose four upsamplers give a scale of 16 are supported");
  }
  // level(levels - 1) is the width conv_in produces; level(0) is the width norm_out and conv_out
  // work at.
  auto level = [&](int32_t l) { return static_cast<int32_t>(config.level_channels[static_cast<size_t>(l)]); };
  const int32_t top = level(levels - 1);
  const int32_t z = tower.vae_latent_channels;
  tower.top_channels = top;

  // Decoder order: post_quant_conv keeps the latent width, conv_in lifts it to the top width, then
  // two top-width ResNets surround the mid attention.
  tower.post_quant_conv = upload_vae_conv(rt, model, "post_quant_conv", z, z, 1);
  tower.conv_in = upload_vae_conv(rt, model, "decoder.conv_in", z, top, 3);
  tower.mid_resnets[0] = load_qwenimage_resnet(rt, model, "decoder.mid_block.resnets.0", top, top);
  tower.mid_resnets[1] = load_qwenimage_resnet(rt, model, "decoder.mid_block.resnets.1", top, top);
  const std::string attention = "decoder.mid_block.attentions.0";
  tower.mid_attention_norm = upload_rms_gamma(rt, model, attention + ".norm", top);
  // One 1x1 weight with 3 x top output rows in its stored type. It is split into query, key and
  // value views starting at rows 0, top and 2 x top, all sharing one device allocation.
  const TowerLinear fused = upload_pointwise_linear(rt, model, attention + ".to_qkv", top, 3 * top);
  tower.mid_q = linear_view(fused, 0, top);
  tower.mid_k = linear_view(fused, top, top);
  tower.mid_v = linear_view(fused, 2 * top, top);
  tower.mid_out = upload_pointwise_linear(rt, model, attention + ".proj", top, top);

  // Each up block has layers_per_block + 1 ResNets; the first takes the block's input width, the
  // rest its output width.
  const int32_t resnets = static_cast<int32_t>(config.layers_per_block) + 1;
  tower.up_blocks.reserve(static_cast<size_t>(levels));
  for (int32_t i = 0; i < levels; ++i) {
    const std::string prefix = "decoder.up_blocks." + std::to_string(i);
    QwenImage21UpBlock block;
    // Blocks walk the levels downwards. With five levels, block 0 maps level 4 to level 4, block 1
    // maps level 4 to level 3, and so on until block 4 maps level 1 to level 0. Each block's input
    // is therefore the previous block's output.
    block.input_channels = i == 0 ? top : level(levels - i);
    block.output_channels = level(levels - 1 - i);
    const int32_t out = block.output_channels;
    for (int32_t j = 0; j < resnets; ++j) {
      block.resnets.push_back(load_qwenimage_resnet(rt, model, prefix + ".resnets." + std::to_string(j),
                                                    j == 0 ? block.input_channels : out, out));
    }
    // Every block but the last gets an upsampler. The last keeps has_upsampler, shortcut_factor,
    // repeats and kept_time_slot at 0.
    if (i < levels - 1) {
      block.upsampler = upload_vae_conv(rt, model, prefix + ".upsampler.resample.1", out, out, 3);
      block.has_upsampler = 1;
      // Entry i of temporal_downsample chooses both the shortcut factor and whether a time slot is
      // kept.
      const bool in_time = config.temporal_downsample[static_cast<size_t>(i)] != 0;
      block.shortcut_factor = in_time ? 8 : 4;
      // The product is formed in 64 bits. For example, input 384, output 192 and factor 8 give 192
      // x 8 / 384 = 4 repeats; any remainder is refused.
      if (static_cast<int64_t>(out) * block.shortcut_factor % block.input_channels != 0) {
        fail("AutoencoderKLQwenImage21 up block " + std::to_string(i) + " has a shortcut that does not divide evenly");
      }
      block.repeats = out * block.shortcut_factor / block.input_channels;
      block.kept_time_slot = in_time ? 1 : 0;
    }
    tower.up_blocks.push_back(std::move(block));
  }
  // The final norm and conv_out work at level 0's width and produce image_channels planes.
  tower.norm_out_gamma = upload_rms_gamma(rt, model, "decoder.norm_out", level(0));
  tower.conv_out = upload_vae_conv(rt, model, "decoder.conv_out", level(0), tower.image_channels, 3);
}

}  // namespace tembrisol::v2
