// The KV dump: one attention layer's live K and V rows of the active
// sequence, decoded to f32 on the host whatever the cache types, written to
// one binary file (little-endian: int32 rows = kv_heads x tokens, int32
// head_dim, the K rows, then the V rows; row k x tokens + j holds KV head k's
// j-th live token, oldest first). Turbo rows are rotated back.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Row `row` of a cache of `type` into out[head_dim]. `stream` is the turbo
// sign stream (0 for K rows, 1 for V rows). Blocked types need head_dim a
// multiple of 32, turbo types a power of two (else it throws).
void decode_kv_row(const uint8_t* cache, KvCacheType type, uint64_t row, uint32_t head_dim, float* out,
                   uint32_t stream);

// The live window of one cache: tokens rows per KV head, the oldest at slot
// `first`, later ones following around the ring.
struct KvWindow {
  uint32_t kv_heads = 0;
  uint64_t capacity = 0;
  uint32_t head_dim = 0;
  uint64_t tokens = 0;
  uint64_t first = 0;
};

// The window decoded, row k x tokens + j for KV head k and token j.
std::vector<float> decode_kv_window(const uint8_t* cache, KvCacheType type, const KvWindow& window,
                                    uint32_t stream);

// Writes the dump file (truncating any file at path).
void write_kv_dump(const char* path, int32_t rows, int32_t head_dim, const std::vector<float>& keys,
                   const std::vector<float>& values);

// The body of tembrisol_v2_qwen_runtime_dump_kv: checks, downloads the layer's
// caches on the main stream, decodes and writes. No file is created when a
// check, the download or the synchronisation fails.
void dump_kv_layer(NativeRuntime* runtime, int layer, const char* path);

}  // namespace tembrisol::v2
