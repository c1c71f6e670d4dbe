/*
 * Creates, resets and reads the DSpark drafter runtime, and supplies helpers used by the fusion,
 * head and decode code. create_dspark_runtime checks the sidecar and context, then sizes the
 * half-precision KV ring (window rows of kv_width per layer) and a one-row scratch. It then builds
 * a Deepseek4Runtime of the same sidecar as the decoder plan, owned through DsparkDecoderFree.
 * reset_dspark_runtime clears the ring and the count and resets the decoder. read_dspark_cached
 * decodes one ring row back to float, but only for a position still inside the window.
 */
#include "deepseek4/dspark_runtime.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "deepseek4/norm_rope.h"
#include "errors/arguments.h"
#include "errors/last_error.h"
#include "quant/block_formats.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

// This is the deleter of the runtime's decoder unique_ptr: the plan is released through the
// matching free export.
void DsparkDecoderFree::operator()(Deepseek4Runtime* decoder) const noexcept {
  tembrisol_v2_deepseek4_runtime_free(decoder);
}

const TensorRecord& find_dspark_tensor(const TembrisolV2Model& model, const std::string& name) {
  const TensorRecord* t = find_tensor(model, name);
  if (t == nullptr) throw std::runtime_error("DSpark tensor is missing: " + name);
  return *t;
}

float dspark_tensor_value(const TembrisolV2Model& model, const TensorRecord& t, uint64_t i) {
  // Elements are decoded by the shared element reader, so every tensor type it supports reads the
  // same way here.
  return qwen_tensor_value(tensor_data(model, t), t.type, i);
}

bool is_dspark_sidecar(const TembrisolV2Model& model) { return model.config.architecture == "dflash"; }

void dspark_weighted_rms_norm(float* values, uint64_t count, float eps, const TembrisolV2Model& model,
                              const TensorRecord& weight) {
  double sum = 0.0;
  for (uint64_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  // r = sqrt(mean of squares + eps). For example, values 3 and 4 with eps 0 give a mean of 12.5
  // and r of about 3.536.
  const float r = std::sqrt(static_cast<float>(sum / static_cast<double>(count)) + eps);
  const float inverse = 1.0f / r;
  const uint8_t* data = tensor_data(model, weight);
  for (uint64_t i = 0; i < count; ++i) values[i] = (inverse * qwen_tensor_value(data, weight.type, i)) * values[i];
}

void dspark_rotate(float* values, uint32_t rope_dims, uint32_t position, float base, bool inverse) {
  // One fixed parameter set is built once and shared by every call.
  static const RopeYarnParams plain{0.0f, 1.0f, 32.0f, 1.0f, 0};
  rope_yarn_host(values, rope_dims, static_cast<int>(position), base, 1.0f, inverse, &plain);
}

DsparkRuntime* create_dspark_runtime(const TembrisolV2Model* model, uint32_t context) {
  check_arguments("DSpark model, context and output are required",
                  {{model == nullptr, "the model is null"}, {context == 0, "context is 0"}});
  if (!is_dspark_sidecar(*model)) fail("not a DFlash/DSpark sidecar");
  const ArchConfig& c = model->config;
  // This also catches a sidecar with no context_length key, whose limit reads as 0, so every
  // context exceeds it.
  if (context > c.context_length) {
    // The limit stays 0 when the sidecar lacks the key: still refused, but
    // naming the missing key rather than reading as a limit of 0 tokens.
    const std::string limit = c.context_length != 0
                                  ? "the checkpoint's " + std::to_string(c.context_length)
                                  : "the sidecar has no " + c.architecture + ".context_length key";
    fail("DSpark context exceeds checkpoint limit: context " + std::to_string(context) + ", " + limit);
  }

  auto rt = std::make_unique<DsparkRuntime>();
  rt->model = model;
  rt->context = context;
  rt->cached_tokens = 0;
  rt->kv_width = c.kv_lora_rank;
  rt->rope_dims = c.rope_dimension_count;
  // The ring never has more rows than the context: context 64 with a sliding window of 128 gives
  // 64 rows.
  rt->window = std::min(c.sliding_window, context);
  rt->rms_eps = c.layer_norm_rms_epsilon;
  rt->rope_base = c.rope_freq_base;
  // kv_width must hold the rotary tail that inject rotates at offset kv_width - rope_dims. A zero
  // window would make the slot modulo divide by zero.
  if (rt->kv_width == 0 || rt->kv_width < rt->rope_dims || rt->window == 0) fail("DSpark KV geometry is incomplete");
  // The feed-forward stage routes every layer by biased score; a hash-routed
  // layer carries a routing table instead of that bias and cannot be run.
  if (c.hash_layer_count > 0) fail("DSpark sidecar has hash-routed layers, which the drafter cannot route");

  // The ring is zero-filled and holds window x layers x kv_width half-precision values.
  rt->kv_cache.assign(static_cast<uint64_t>(rt->window) * c.block_count * rt->kv_width, 0);
  rt->scratch.assign(rt->kv_width, 0.0f);

  Deepseek4Runtime* decoder = nullptr;
  // The decoder is created only after every check. If creation fails, rt is freed by its
  // unique_ptr when the error propagates.
  if (tembrisol_v2_deepseek4_runtime_create(model, context, &decoder) != 0 || decoder == nullptr) {
    rethrow_last_error("cannot create DSpark decoder plan");
  }
  rt->decoder.reset(decoder);
  // Ownership passes to the caller, who frees the runtime with destroy_dspark_runtime; the decoder
  // is freed with it through its deleter.
  return rt.release();
}

void destroy_dspark_runtime(DsparkRuntime* runtime) noexcept { delete runtime; }

void reset_dspark_runtime(DsparkRuntime* runtime) {
  check_arguments("invalid DSpark runtime", {{runtime == nullptr, "the runtime is null"}});
  // After a reset, the next inject writes position 0 again into ring slot 0.
  runtime->cached_tokens = 0;
  std::fill(runtime->kv_cache.begin(), runtime->kv_cache.end(), uint16_t{0});
  if (tembrisol_v2_deepseek4_runtime_reset(runtime->decoder.get()) != 0) {
    rethrow_last_error("cannot reset DSpark decoder");
  }
}

void read_dspark_cached(const DsparkRuntime* runtime, int layer, int position, float* output, uint64_t count) {
  check_arguments("invalid DSpark cache read",
                  {{runtime == nullptr, "the runtime is null"}, {output == nullptr, "output is null"}});
  // Negative numbers are refused with the text of the upper bounds.
  const long long layers = runtime->model->config.block_count, cached = runtime->cached_tokens;
  // Only the last window positions remain in the ring. For example, with a window of 128 and 300
  // tokens cached, positions 172 through 299 are readable.
  const long long oldest = std::max(0ll, cached - static_cast<long long>(runtime->window));
  const std::string count_text =
      "count " + std::to_string(count) + " is below the KV width " + std::to_string(runtime->kv_width);
  check_arguments("invalid DSpark cache read",
                  {{layer < 0 || layer >= layers, range_text("layer", layer, 0, layers - 1).c_str()},
                   {cached == 0, "nothing is cached yet"},
                   {position < oldest || position >= cached,
                    (range_text("position", position, oldest, cached - 1) + " (the cached window)").c_str()},
                   {count < runtime->kv_width, count_text.c_str()}});
  // This uses the same layout that inject writes: the layer's block of window rows, then the
  // position modulo window.
  const uint64_t row = static_cast<uint64_t>(layer) * runtime->window + static_cast<uint32_t>(position) % runtime->window;
  const uint16_t* halves = runtime->kv_cache.data() + row * runtime->kv_width;
  for (uint32_t i = 0; i < runtime->kv_width; ++i) output[i] = f16_bits_to_f32(halves[i]);
}

}  // namespace tembrisol::v2
