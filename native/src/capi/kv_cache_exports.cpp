// A host-owned record of an f32 decoder KV cache and the attention step that
// advances it. The record only points at the host's device buffers; it never
// owns or frees them.
#include <stdexcept>

#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

// Arguments are checked inside capi_guard, so a bad argument returns -1 with the text "invalid KV
// cache arguments" and leaves *out untouched. A failed new is caught as bad_alloc and reported the
// same way.
TEMBRISOL_API int tembrisol_v2_kv_cache_create(const void* keys, const void* values, int capacity, int kv_heads,
                                               int head_dim, DecoderKvCache** out) {
  return capi_guard([&] {
    if (out == nullptr || keys == nullptr || values == nullptr || capacity <= 0 || kv_heads <= 0 || head_dim <= 0) {
      throw std::runtime_error("invalid KV cache arguments");
    }
    // The record keeps the host's pointers exactly as given. Their const is cast away because the
    // attention step receives them as writable float pointers. Position starts at 0, which is an
    // empty cache.
    auto* cache = new DecoderKvCache{};
    cache->keys = const_cast<void*>(keys);
    cache->values = const_cast<void*>(values);
    cache->capacity = static_cast<uint32_t>(capacity);
    cache->kv_heads = static_cast<uint32_t>(kv_heads);
    cache->head_dim = static_cast<uint32_t>(head_dim);
    cache->position = 0;
    *out = cache;
    return 0;
  });
}

// Only the record is freed; the host's key and value buffers are untouched. A null cache is a
// no-op.
TEMBRISOL_API void tembrisol_v2_kv_cache_destroy(DecoderKvCache* cache) { delete cache; }

TEMBRISOL_API int tembrisol_v2_kv_cache_position(const DecoderKvCache* cache, int* out) {
  return capi_guard([&] {
    if (cache == nullptr || out == nullptr) {
      // Sets its own text and returns -1 instead of throwing, which gives the caller the same
      // result as the guard would.
      set_last_error("invalid KV cache position");
      return -1;
    }
    *out = static_cast<int>(cache->position);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_kv_cache_reset(DecoderKvCache* cache) {
  return capi_guard([&] {
    if (cache == nullptr) {
      set_last_error("invalid KV cache");
      return -1;
    }
    cache->position = 0;
    return 0;
  });
}

// Hands the record's buffers and geometry to tembrisol_v2_gpu_decoder_attention_step, with the
// current position as the slot to fill.
TEMBRISOL_API int tembrisol_v2_gpu_decoder_attention_cached(
    DecoderKvCache* cache, const float* input, const float* norm_weights, float* normed, const void* qkv_nibbles,
    const uint16_t* qkv_scales, float* qkv, float* attention_output, const void* output_nibbles,
    const uint16_t* output_scales, float* output, int hidden, int heads, float epsilon, int one_centered) {
  return capi_guard([&] {
    if (cache == nullptr) {
      set_last_error("invalid KV cache");
      return -1;
    }
    // A full cache fails the step's geometry check (-3) until a reset.
    const int status = tembrisol_v2_gpu_decoder_attention_step(
        input, norm_weights, normed, qkv_nibbles, qkv_scales, qkv, static_cast<float*>(cache->keys),
        static_cast<float*>(cache->values), attention_output, output_nibbles, output_scales, output, hidden, heads,
        static_cast<int>(cache->kv_heads), static_cast<int>(cache->head_dim), static_cast<int>(cache->position),
        static_cast<int>(cache->capacity), epsilon, one_centered);
    // A nonzero status from the step is returned unchanged and the position does not move, so a
    // failed step leaves the cache at the same slot.
    if (status != 0) return status;
    // The position advances only after success. For example, with capacity 4, three good steps
    // leave position 3; the fourth fills slot 3 and makes it 4.
    ++cache->position;
    return 0;
  });
}
