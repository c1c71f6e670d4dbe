/*
 * Decode-time device steps of qwen4exp layers, built on the decode context's launch and projection
 * helpers. hc_init_block fills every hyper-connection stream from the embedded token. Before each
 * token mixer and FFN, hc_mix_step reduces the streams into buf.normed and, when the mixer has an
 * inject tensor, into the inject logits; hc_inject_block later uses those logits to add the block
 * output back into each stream. ple_step adds the per-layer embedding to the streams, and
 * qsa_token_selection stores indexer keys and, once a selection is needed, produces the sparse
 * slot list. check_qwen4exp_geometry compares tensor shapes with the config so that the fixed
 * widths these launches use match the tensors.
 */
#include "runtime/forward/qwen4exp_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "runtime/forward/qsa_selection.h"
#include "runtime/ple_staging.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

const float* f32_weights(DecodeContext& ctx, int64_t tensor) {
  return static_cast<const float*>(ctx.weights(tensor));
}

int32_t stream_count(const NativeRuntime& rt) { return static_cast<int32_t>(rt.model->config.hyper_connection_count); }

// "qwen4_group_rms" of one hidden-wide group per stream.
void stream_norm(DecodeContext& ctx, const float* input, int64_t weights, float* output) {
  // One block per stream: each block normalises one hidden-wide slice of the hc x hidden input
  // with its own slice of the weights.
  launch_decode(ctx.holder, "qwen4_group_rms", stream_count(*ctx.rt), 1, 256, 0, input, f32_weights(ctx, weights),
                output, ctx.hidden, ctx.epsilon);
}

// A missing dimension reads as 0, so a tensor with too few dimensions fails the shape check
// instead of being indexed out of range.
uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

[[noreturn]] void fail_shape(const TensorRecord& t, const std::string& want) {
  throw std::runtime_error("native qwen4exp tensor " + t.name + " does not have the shape " + want);
}

void expect_vector(const TembrisolV2Model& model, int64_t index, uint64_t n) {
  // A negative index marks an absent tensor, and nothing is checked for it.
  if (index < 0) return;
  const TensorRecord& t = model.tensors.at(static_cast<size_t>(index));
  if (dim(t, 0) != n) fail_shape(t, std::to_string(n));
}

void expect_matrix(const TembrisolV2Model& model, int64_t index, uint64_t cols, uint64_t rows) {
  if (index < 0) return;
  const TensorRecord& t = model.tensors.at(static_cast<size_t>(index));
  // dims[0] is compared with the input width and dims[1] with the output count; for example, the
  // down tensor must read wide values and produce rank values.
  if (dim(t, 0) != cols || dim(t, 1) != rows) fail_shape(t, std::to_string(cols) + " x " + std::to_string(rows));
}

void expect_mix(const TembrisolV2Model& model, const HcMixTensors& m, uint64_t wide, uint64_t rank, uint64_t streams) {
  expect_vector(model, m.norm, wide);
  // down maps the wide streams to rank coefficients, up maps them back to wide, and inject yields
  // one logit per stream.
  expect_matrix(model, m.down, wide, rank);
  expect_matrix(model, m.up, rank, wide);
  expect_matrix(model, m.inject, wide, streams);
}

}  // namespace

HcMixTensors layer_mix_tensors(const NativeRuntime& rt, const LayerPlan& plan, bool ffn) {
  HcMixTensors t;
  if (!ffn) {
    // The attention mixer's norm is the plan's first tensor; the FFN mixer's norm sits at the
    // layer's FFN base index.
    t.norm = plan.tensors.at(0);
    t.down = plan.role(LayerRole::HcAttnDown);
    t.up = plan.role(LayerRole::HcAttnUp);
    t.inject = plan.role(LayerRole::HcAttnInject);
  } else {
    t.norm = plan.tensors.at(layer_ffn_base(rt, plan));
    t.down = plan.role(LayerRole::HcFfnDown);
    t.up = plan.role(LayerRole::HcFfnUp);
    t.inject = plan.role(LayerRole::HcFfnInject);
  }
  return t;
}

// inject stays -1, so hc_mix_step projects no inject logits for the output mixer.
HcMixTensors output_mix_tensors(const NativeRuntime& rt) {
  HcMixTensors t;
  t.norm = rt.family.hc_output_norm;
  t.down = rt.family.hc_output_down;
  t.up = rt.family.hc_output_up;
  return t;
}

void check_qwen4exp_geometry(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  const uint64_t hidden = c.embedding_length;
  const uint64_t streams = c.hyper_connection_count, rank = c.hyper_connection_low_rank;
  // The widths below are products of these values, and a zero would turn every shape check into a
  // comparison with 0.
  if (streams == 0 || rank == 0 || hidden == 0) {
    throw std::runtime_error("native qwen4exp model has no hyper-connection stream count or mixer rank");
  }
  const uint64_t wide = streams * hidden;
  expect_mix(model, output_mix_tensors(rt), wide, rank, streams);
  for (const LayerPlan& plan : rt.layers) {
    expect_mix(model, layer_mix_tensors(rt, plan, false), wide, rank, streams);
    expect_mix(model, layer_mix_tensors(rt, plan, true), wide, rank, streams);
    // Only layers with a PLE convolution get the PLE checks.
    if (plan.role(LayerRole::PleConv) < 0) continue;
    // The staged rows of a token are the input of both PLE projections.
    const PleHashing h = ple_hashing(c);
    // Example: 4 rows of 512 values fill a hidden width of 2048. std::max stops a negative width
    // from wrapping to a huge unsigned value.
    if (static_cast<uint64_t>(h.rows_per_token()) * static_cast<uint64_t>(std::max(h.width, 0)) != hidden) {
      throw std::runtime_error("native qwen4exp PLE rows of a token do not fill the hidden width");
    }
    // These are the widths ple_step projects with: PleKey maps hidden values to hc x hidden, and
    // PleValue maps hidden to hidden.
    expect_matrix(model, plan.role(LayerRole::PleKey), hidden, wide);
    expect_matrix(model, plan.role(LayerRole::PleValue), hidden, hidden);
    for (LayerRole r : {LayerRole::PleNormKey, LayerRole::PleNormQuery, LayerRole::PleNormConv}) {
      expect_vector(model, plan.role(r), wide);
    }
    const TensorRecord& conv = model.tensors.at(static_cast<size_t>(plan.role(LayerRole::PleConv)));
    // dims[0] is the kernel length ple_step passes to the convolution and must be nonzero; dims[1]
    // must equal the wide channel count.
    if (dim(conv, 0) == 0 || dim(conv, 1) != wide) fail_shape(conv, "kernel x " + std::to_string(wide));
  }
}

void hc_init_block(DecodeContext& ctx) {
  const int32_t streams = stream_count(*ctx.rt);
  // One thread per element over all hc x hidden stream values, in blocks of 256.
  launch_decode(ctx.holder, "qwen4_hc_init", blocks_of(static_cast<int64_t>(streams) * ctx.hidden, 256), 1, 256, 0,
                static_cast<const float*>(ctx.buf.hidden), ctx.buf.streams, streams, ctx.hidden);
}

void hc_mix_step(DecodeBatch batch, const HcMixTensors& t) {
  NativeRuntime& rt = *batch[0]->rt;
  const int32_t streams = stream_count(rt);
  const int32_t rank = static_cast<int32_t>(rt.model->config.hyper_connection_low_rank);
  const int32_t hidden = batch[0]->hidden;
  const int32_t wide = streams * hidden;
  using Io = std::pair<const float*, float*>;
  for (DecodeContext* ctx : batch) {
    // The quantised-input cache is dropped before projecting a new input.
    ctx->clear_q8_cache();
    stream_norm(*ctx, ctx->buf.streams, t.norm, ctx->buf.streams_normed);
  }
  // The mix coefficients and the inject logits both read the normalised
  // streams.
  std::vector<GroupMember> from_streams = {{t.down, rank, [](DecodeContext& c) { return c.buf.mix; }}};
  // The inject projection joins the down projection in one group, since both read streams_normed.
  if (t.inject >= 0) from_streams.push_back({t.inject, streams, [](DecodeContext& c) { return c.buf.inject; }});
  project_group(batch, wide, [](DecodeContext& c) -> const float* { return c.buf.streams_normed; }, from_streams);
  for (DecodeContext* ctx : batch) {
    // Applied in place to the rank coefficients in mix, with the stream count as the divisor.
    launch_decode(ctx->holder, "qwen4_silu_scale", blocks_of(rank, 256), 1, 256, 0, ctx->buf.mix, rank,
                  static_cast<float>(streams));
  }
  project(batch, t.up, rank, wide, [](DecodeContext& c) { return Io(c.buf.mix, c.buf.mix_out); });
  for (DecodeContext* ctx : batch) {
    DecodeBuffers& b = ctx->buf;
    // One thread per hidden element combines the hc streams into normed, the block input.
    launch_decode(ctx->holder, "qwen4_hc_mix", blocks_of(hidden, 256), 1, 256, 0,
                  static_cast<const float*>(b.streams_normed), static_cast<const float*>(b.mix_out), b.normed,
                  streams, hidden);
  }
}

void hc_inject_block(DecodeContext& ctx, const float* block_output) {
  const int32_t streams = stream_count(*ctx.rt);
  // One thread per element of all streams, reading the logits the preceding hc_mix_step left in
  // buf.inject.
  launch_decode(ctx.holder, "qwen4_hc_inject", blocks_of(static_cast<int64_t>(streams) * ctx.hidden, 256), 1, 256, 0,
                ctx.buf.streams, block_output, static_cast<const float*>(ctx.buf.inject), streams, ctx.hidden);
}

void ple_step(DecodeBatch batch, size_t layer) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const int32_t streams = stream_count(rt);
  const int32_t h = batch[0]->hidden;
  const int32_t wide = streams * h;
  const int32_t grid = blocks_of(wide, 256);
  using Io = std::pair<const float*, float*>;
  for (DecodeContext* ctx : batch) ctx->clear_q8_cache();
  // Key: the rows projected to every stream, normalised per stream; query:
  // the streams themselves, normalised; one gate per stream from the two.
  project(batch, plan.role(LayerRole::PleKey), h, wide, [](DecodeContext& c) { return Io(c.buf.ple_rows, c.buf.mix_out); });
  for (DecodeContext* sequence : batch) {
    DecodeContext& ctx = *sequence;
    DecodeBuffers& b = ctx.buf;
    // The norm runs in place, one stream-sized slice at a time.
    stream_norm(ctx, b.mix_out, plan.role(LayerRole::PleNormKey), b.mix_out);
    stream_norm(ctx, b.streams, plan.role(LayerRole::PleNormQuery), b.streams_normed);
    // One block per stream writes that stream's gate into buf.inject, which holds the gates for
    // qwen4_ple_gv below.
    launch_decode(ctx.holder, "qwen4_ple_gate", streams, 1, 256, 0, static_cast<const float*>(b.mix_out),
                  static_cast<const float*>(b.streams_normed), b.inject, h);
  }
  // The value is hidden wide and lands in normed, which this step uses as scratch.
  project(batch, plan.role(LayerRole::PleValue), h, h, [](DecodeContext& c) { return Io(c.buf.ple_rows, c.buf.normed); });
  const TensorRecord& conv = rt.model->tensors.at(static_cast<size_t>(plan.role(LayerRole::PleConv)));
  // The kernel length was checked to be nonzero by check_qwen4exp_geometry.
  const int32_t kernel = static_cast<int32_t>(conv.dims.at(0));
  const uint32_t ngram = rt.model->config.ple_ngram_size;
  // A zero ngram size falls back to dilation 1, an undilated causal convolution.
  const int32_t dilation = ngram != 0 ? static_cast<int32_t>(ngram) : 1;
  for (DecodeContext* sequence : batch) {
    DecodeContext& ctx = *sequence;
    DecodeBuffers& b = ctx.buf;
    // Each stream's gate times the value, written as hc x hidden values into mix_out.
    launch_decode(ctx.holder, "qwen4_ple_gv", grid, 1, 256, 0, static_cast<const float*>(b.normed),
                  static_cast<const float*>(b.inject), b.mix_out, streams, h);
    stream_norm(ctx, b.mix_out, plan.role(LayerRole::PleNormConv), b.streams_normed);
    // Reads and updates this sequence's convolution state for the layer, and writes its result
    // over streams_normed in place.
    launch_decode(ctx.holder, "qwen4_ple_conv_step", grid, 1, 256, 0, static_cast<const float*>(b.streams_normed),
                  f32_weights(ctx, plan.role(LayerRole::PleConv)),
                  static_cast<float*>(ctx.state_at(plan.state_ple_conv)), b.streams_normed, wide, kernel,
                  dilation);
    // The streams receive both the gated value and its convolution.
    launch_decode(ctx.holder, "qwen4_ple_add", grid, 1, 256, 0, b.streams, static_cast<const float*>(b.mix_out),
                  static_cast<const float*>(b.streams_normed), wide);
    // normed held the PLE value; the mixer rewrites it next.
    ctx.clear_q8_cache();
  }
}

int32_t qsa_token_selection(DecodeContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  DecodeBuffers& b = ctx.buf;
  const ArchConfig& c = rt.model->config;
  const int32_t h = ctx.hidden;
  const int32_t heads = static_cast<int32_t>(c.indexer_head_count);
  const int32_t key = static_cast<int32_t>(c.indexer_key_length);
  const int32_t ratio = static_cast<int32_t>(plan.qsa_compress_ratio);
  // Rotation never covers more dimensions than the key has.
  const int32_t rotary = std::min(key, static_cast<int32_t>(plan.rope_dims));
  // The kernels take a 32-bit position.
  const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(ctx.position));
  // qsa_key_store runs the whole key in one block of max(key, 256) threads. The key is therefore
  // capped at 1,024, the per-block thread limit of CUDA devices, and kept to whole warps of 32.
  if (key > 1024 || key % 32 != 0) {
    throw std::runtime_error("native qwen4exp indexer key length " + std::to_string(key) +
                             " is not a multiple of 32 up to 1,024");
  }
  // The raw key sits right after the heads x key query values in the same buffer.
  float* raw_key = b.qsa_query + static_cast<int64_t>(heads) * key;
  project_one(ctx, plan.role(LayerRole::IndexerKProj), b.normed, raw_key, h, key);
  float* block_keys = static_cast<float*>(ctx.state_at(plan.state_qsa_keys));
  // A position past the KV capacity stores no key; qsa_indexed_available also rejects it, so the
  // dense path runs.
  if (ctx.position < plan.kv_capacity) {
    launch_decode(ctx.holder, "qsa_key_store", 1, 1, std::max<int32_t>(key, 256), 0, static_cast<const float*>(raw_key),
                  static_cast<float*>(ctx.state_at(plan.state_qsa_block)), block_keys,
                  f32_weights(ctx, plan.role(LayerRole::IndexerKNorm)), position, ratio, key, rotary, plan.rope_base,
                  ctx.epsilon);
  }
  // Keys are stored at every position, even when no selection follows, so the block keys already
  // exist once selection starts.
  if (!qsa_indexed_available(rt, layer, ctx.position)) return 0;
  // Only complete blocks are scored: position 10 with ratio 4 gives 11 tokens and 2 blocks.
  const int32_t blocks = static_cast<int32_t>((ctx.position + 1) / static_cast<uint64_t>(ratio));
  project_one(ctx, plan.role(LayerRole::IndexerQProj), b.normed, b.qsa_query, h, heads * key);
  // One block per indexer head normalises and rotates that head's query into scratch_q.
  launch_decode(ctx.holder, "qwen_attention_key", heads, 1, 256, 0, static_cast<const float*>(b.qsa_query),
                f32_weights(ctx, plan.role(LayerRole::IndexerQNorm)), b.scratch_q, heads, key, rotary, position,
                plan.rope_base, ctx.epsilon);
  // One thread per complete block scores it against all indexer heads.
  launch_decode(ctx.holder, "qsa_block_scores", blocks_of(blocks, 256), 1, 256, 0,
                static_cast<const float*>(b.scratch_q), static_cast<const float*>(block_keys), b.qsa_scores, blocks,
                heads, key);
  // select_qsa_blocks synchronises the main stream to read these scores, so this call waits for
  // the queued kernels.
  return select_qsa_blocks(rt, layer, b.qsa_scores, b.qsa_slots, ctx.position);
}

}  // namespace tembrisol::v2
