/*
 * Saves or restores the active slot's recurrent state with GPU vector copies between each live
 * piece and its copy area, both byte offsets into the one slot state buffer. mtp_state_snapshot
 * first scans the layers for anything to copy: a non-attention layer, a per-layer-embedding
 * convolution role, or a QSA block copy area. If it finds nothing, it returns before touching
 * memory. Otherwise it sizes each piece from tensor dimensions and model config, layer by layer.
 * copy_values then picks the source and destination from the direction and queues the copy on the
 * main stream.
 */
#include "runtime/engine/mtp_snapshots.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/layer_plan.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail() { throw std::runtime_error("native MTP state snapshot failed"); }

// A dimension the tensor lacks counts as 1, so products of dimensions stay usable for lower-rank
// tensors. For example, dims {4} gives dim_of(t, 1) = 1.
uint64_t dim_of(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 1; }

// Looks the tensor up as "blk.<layer>.<suffix>", so layer 3 with "ssm_a" looks up "blk.3.ssm_a"; a
// missing tensor throws.
const TensorRecord& layer_tensor(const NativeRuntime& rt, size_t layer, const char* suffix) {
  const int64_t index = find_tensor_index(*rt.model, "blk." + std::to_string(layer) + "." + suffix);
  if (index < 0) fail();
  return rt.model->tensors[static_cast<size_t>(index)];
}

// `values` counts floats. Save reads at `live` and writes at `copy`, and Restore does the reverse.
// The kernel takes an int32 count, hence the upper limit. The grid is ceil(values / 256) blocks of
// 256 threads, so 1000 values launch 4 blocks.
void copy_values(NativeRuntime& rt, uint64_t live, uint64_t copy, uint64_t values, StateSnapshot direction) {
  if (values == 0) return;
  if (values > static_cast<uint64_t>(INT32_MAX)) fail();
  uint8_t* base = static_cast<uint8_t*>(rt.slots.slot_state);
  const float* in = reinterpret_cast<const float*>(base + (direction == StateSnapshot::Save ? live : copy));
  float* out = reinterpret_cast<float*>(base + (direction == StateSnapshot::Save ? copy : live));
  int32_t n = static_cast<int32_t>(values);
  void* args[] = {&in, &out, &n};
  if (tembrisol_gpu_launch_named("qwen_copy_vector", static_cast<uint32_t>((values + 255) / 256), 1, 256, 0,
                                 rt.streams.main_stream, args) != 0) {
    fail();
  }
}

}  // namespace

void mtp_state_snapshot(NativeRuntime& rt, StateSnapshot direction) {
  const TembrisolV2Model& model = *rt.model;
  bool any = false;
  // The scan stops at the first layer with a piece to copy.
  for (size_t i = 0; i < rt.layers.size() && !any; ++i) {
    any = !rt.layers[i].is_attention || rt.layers[i].role(LayerRole::PleConv) >= 0 ||
          rt.layers[i].state_qsa_block_copy != 0;
  }
  if (!any) return;
  // The copy areas exist only on a runtime laid out for speculation.
  if (rt.slots.slot_state == nullptr || rt.slots.speculative.state_copy_bytes == 0) fail();
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const LayerPlan& plan = rt.layers[i];
    if (plan.role(LayerRole::PleConv) >= 0) {
      const TensorRecord& t = model.tensors[static_cast<size_t>(plan.role(LayerRole::PleConv))];
      // The convolution state holds kernel - 1 past rows, each of g groups times the second
      // dimension. Kernel 4, g 2 and width 256 give 3 * 2 * 256 = 1536 floats. A zero kernel
      // dimension gives 0, which copy_values skips. The floor of 1 on g keeps an n-gram size of 0
      // from zeroing the count.
      const uint64_t kernel = dim_of(t, 0);
      const uint64_t g = std::max<uint64_t>(model.config.ple_ngram_size, 1);
      copy_values(rt, plan.state_ple_conv, plan.state_ple_conv_copy, (kernel == 0 ? 0 : kernel - 1) * g * dim_of(t, 1),
                  direction);
    }
    if (plan.state_qsa_block_copy != 0) {
      copy_values(rt, plan.state_qsa_block, plan.state_qsa_block_copy,
                  uint64_t{plan.qsa_compress_ratio} * model.config.indexer_key_length, direction);
    }
    // Attention layers take only the two pieces above; the DeltaNet pieces below need the three
    // ssm tensors, and a missing one throws.
    if (plan.is_attention) continue;
    const TensorRecord& conv = layer_tensor(rt, i, "ssm_conv1d.weight");
    const TensorRecord& a = layer_tensor(rt, i, "ssm_a");
    const TensorRecord& norm = layer_tensor(rt, i, "ssm_norm.weight");
    // The recurrent piece is d * d floats times the first dimension of ssm_a. With d = 128 and 16,
    // that is 262144 floats.
    const uint64_t d = dim_of(norm, 0);
    copy_values(rt, plan.state_k, plan.state_conv_copy, dim_of(conv, 0) * dim_of(conv, 1), direction);
    copy_values(rt, plan.state_v, plan.state_recurrent_copy, d * d * dim_of(a, 0), direction);
  }
}

}  // namespace tembrisol::v2
