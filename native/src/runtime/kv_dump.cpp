/*
 * Reads one attention layer's K and V caches back from the device and decodes them to f32.
 * dump_kv_layer validates its inputs, sizes host buffers to the whole cache, downloads both caches
 * on the main stream and synchronises. decode_kv_window then walks each KV head's ring from the
 * oldest live slot, decode_kv_row turns each stored row into head_dim floats, and write_kv_dump
 * writes the result.
 */
#include "runtime/kv_dump.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "quant/small_floats.h"
#include "runtime/state_geometry.h"
#include "runtime/turboquant.h"
#include "tembrisol.h"

namespace tembrisol::v2 {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// These types store values in 32-element blocks rather than one value per element.
bool blocked(KvCacheType type) {
  return type == KvCacheType::Q8_0 || type == KvCacheType::Turbo3 || type == KvCacheType::Turbo4;
}

// memcpy avoids an unaligned 16-bit load from the byte stream.
uint16_t half_bits_at(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return h;
}

}  // namespace

void decode_kv_row(const uint8_t* cache, KvCacheType type, uint64_t row, uint32_t head_dim, float* out,
                   uint32_t stream) {
  // Unblocked types lay rows out at row * head_dim elements; for example, F16 row 3 with head_dim
  // 128 starts at byte 768.
  const uint64_t first = row * head_dim;
  switch (type) {
    case KvCacheType::F32: std::memcpy(out, cache + first * 4, static_cast<size_t>(head_dim) * 4); return;
    case KvCacheType::F16:
      for (uint32_t d = 0; d < head_dim; ++d) out[d] = qwen_half_value(half_bits_at(cache + (first + d) * 2));
      return;
    case KvCacheType::BF16:
      for (uint32_t d = 0; d < head_dim; ++d) out[d] = bf16_to_f32(half_bits_at(cache + (first + d) * 2));
      return;
    default: break;
  }
  if (!blocked(type)) throw std::invalid_argument("unknown KV cache type");
  if (head_dim % 32 != 0) throw std::invalid_argument("a blocked KV cache row needs a head_dim that is a multiple of 32");
  const uint64_t blocks = head_dim / 32;
  if (type == KvCacheType::Q8_0) {
    // Q8_0 blocks are 34 bytes: a half scale, then 32 signed bytes, and each value is scale *
    // quant.
    const uint8_t* base = cache + row * blocks * 34;
    for (uint32_t d = 0; d < head_dim; ++d) {
      const uint8_t* block = base + (d / 32) * 34;
      out[d] = qwen_half_value(half_bits_at(block)) * static_cast<float>(static_cast<int8_t>(block[2 + d % 32]));
    }
    return;
  }
  // Turbo blocks hold a 2-byte header plus 32 values of `bits` bits each: 14 bytes for Turbo3 and
  // 18 for Turbo4.
  const int bits = type == KvCacheType::Turbo3 ? 3 : 4;
  const uint64_t bytes = 2 + 4 * bits;
  const uint8_t* base = cache + row * blocks * bytes;
  std::vector<float> scratch(head_dim);
  for (uint64_t j = 0; j < blocks; ++j) turbo_decode_block(base + j * bytes, bits, scratch.data() + 32 * j);
  // The blocks decode into scratch first, then the whole row is rotated back into out.
  turbo_inverse_rotate(scratch.data(), out, static_cast<int>(head_dim), stream);
}

std::vector<float> decode_kv_window(const uint8_t* cache, KvCacheType type, const KvWindow& w, uint32_t stream) {
  std::vector<float> out(static_cast<size_t>(w.kv_heads) * w.tokens * w.head_dim);
  for (uint32_t k = 0; k < w.kv_heads; ++k) {
    for (uint64_t j = 0; j < w.tokens; ++j) {
      // Each head owns capacity ring slots; for example, capacity 8, first 6 and j 3 read slot
      // (6+3)%8 = 1 of that head.
      const uint64_t row = k * w.capacity + (w.first + j) % w.capacity;
      decode_kv_row(cache, type, row, w.head_dim, out.data() + (k * w.tokens + j) * w.head_dim, stream);
    }
  }
  return out;
}

void write_kv_dump(const char* path, int32_t rows, int32_t head_dim, const std::vector<float>& keys,
                   const std::vector<float>& values) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) fail("failed to open native Qwen KV dump for writing");
  // The header and floats are written in the host's native byte order.
  file.write(reinterpret_cast<const char*>(&rows), 4);
  file.write(reinterpret_cast<const char*>(&head_dim), 4);
  file.write(reinterpret_cast<const char*>(keys.data()), static_cast<std::streamsize>(keys.size() * 4));
  file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  file.flush();
  // The stream state is checked once after the flush, which also catches any earlier failed write.
  if (!file) fail("failed to write native Qwen KV dump");
}

void dump_kv_layer(NativeRuntime* rt, int layer, const char* path) {
  check_arguments("invalid Qwen KV dump arguments", {{rt == nullptr, "the runtime is null"}, {path == nullptr, "the path is null"}});
  if (rt->slots.slot_state == nullptr) fail("native Qwen runtime is not prepared");
  const uint64_t cached = rt->sequence.cached_tokens;
  if (cached == 0) fail("native Qwen KV dump needs at least one decoded token");
  // A negative layer, taken as unsigned, is out of range too.
  if (static_cast<uint32_t>(layer) >= rt->layers.size()) {
    fail("native Qwen KV dump layer index out of range: layer " + std::to_string(layer) + " of " +
         std::to_string(rt->layers.size()));
  }
  const LayerPlan& plan = rt->layers[static_cast<uint32_t>(layer)];
  if (plan.is_attention == 0) fail("native Qwen KV dump requires an attention layer");
  const KvCacheType type_k = cache_type_k(*rt);
  const KvCacheType type_v = cache_type_v(*rt);
  if ((blocked(type_k) || blocked(type_v)) && plan.head_dim % 32 != 0) {
    fail("native Qwen KV dump cannot decode a blocked cache type with a head_dim that is not a multiple of 32");
  }

  KvWindow window;
  window.kv_heads = plan.kv_head_count;
  window.capacity = plan.kv_capacity;
  window.head_dim = plan.head_dim;
  // A sliding-window layer keeps only its last attention_window tokens; full attention, or a
  // window not yet filled, keeps all cached tokens.
  window.tokens = plan.attention_window != 0 && plan.attention_window < cached ? plan.attention_window : cached;
  // This is the oldest live token's slot: for example, 10 cached tokens, window 4 and capacity 4
  // give (10-4)%4 = 2.
  window.first = (cached - window.tokens) % window.capacity;

  const uint64_t elements = window.capacity * window.kv_heads * window.head_dim;
  // The buffers cover the full capacity of every head, so the ring indices used in
  // decode_kv_window stay in range.
  std::vector<uint8_t> keys(kv_cache_bytes(elements, type_k), 0);
  std::vector<uint8_t> values(kv_cache_bytes(elements, type_v), 0);
  uint8_t* state = static_cast<uint8_t*>(rt->slots.slot_state);
  void* stream = rt->streams.main_stream;
  if (tembrisol_gpu_download(keys.data(), state + plan.state_k, keys.size(), stream) != 0 ||
      tembrisol_gpu_download(values.data(), state + plan.state_v, values.size(), stream) != 0) {
    fail("failed to download native Qwen KV cache");
  }
  // The downloads are queued on a stream, so it must finish before the host buffers are read.
  if (tembrisol_gpu_stream_sync(stream) != 0) fail("failed to synchronize native Qwen KV dump");

  const std::vector<float> k = decode_kv_window(keys.data(), type_k, window, 0);
  const std::vector<float> v = decode_kv_window(values.data(), type_v, window, 1);
  write_kv_dump(path, static_cast<int32_t>(window.kv_heads * window.tokens), static_cast<int32_t>(window.head_dim),
                k, v);
}

}  // namespace tembrisol::v2
