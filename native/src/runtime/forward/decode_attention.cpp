/*
 * Picks and launches the decode-time attention kernels over the KV cache, falling back from faster
 * paths to slower ones until one runs. `dispatch` serves the 128-wide entry points and tries
 * tensor-core tiles, then cuBLAS, then fused per-head tiles, then the serial ring.
 * `ordinary_attention` serves the general entry points and adds an indexed path for selected slots
 * and grouped-rows tiles before the fused tiles. Kernel names come from static tables indexed by
 * cache type code, head width and split size. Each launch goes through a `Launch` pointer:
 * profiled on a stream holder for one sequence, plain on the runtime for a batch.
 */
#include "runtime/forward/decode_attention.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "platform/environment.h"
#include "runtime/forward/turbo_cublas_attention.h"
#include "runtime/numeric_settings.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Rounds up for positive inputs: 1025 tokens over 1024 gives 2 tiles, and 0 gives 0.
int32_t ceil_div(int32_t n, int32_t d) { return (n + d - 1) / d; }

// The tensor-core, fused-tile, grouped-rows and 16-bit cuBLAS paths all require the key and value
// caches to share one type.
bool same_types(const NativeRuntime& rt) { return rt.options.cache_type_k == rt.options.cache_type_v; }

bool is_turbo(KvCacheType t) { return t == KvCacheType::Turbo3 || t == KvCacheType::Turbo4; }

bool mma_attention_disabled() {
  // Read once and kept in a function static, so changing the variable after the first call has no
  // effect; a value starting with '0' disables the path.
  static const bool off = env_starts_with("TEMBRISOL_MMA_ATTENTION", '0');
  return off;
}

bool gqa_attention_disabled() {
  static const bool off = env_starts_with("TEMBRISOL_GQA_ATTENTION", '0');
  return off;
}

// Unlike the switches above, this is not held in a static here, so it is re-evaluated on every
// announcement.
bool attention_diag() { return env_switch_set("TEMBRISOL_ATTENTION_DIAG"); }

// Prints a path line when this site's choice differs from its last one.
void announce(const char*& last, const char* format, const char* path) {
  // Compares by contents, so the same name reached through a different pointer is not printed
  // again. When diagnostics are off it returns before updating `last`.
  if (!attention_diag() || (last != nullptr && std::strcmp(last, path) == 0)) return;
  std::fprintf(stderr, format, path);
  // Keeping the pointer is sound because every path passed in is a literal or an entry of a static
  // name table.
  last = path;
}

// The 16-bit cuBLAS decode attention over the cache in place (the gate has
// checked the types and that the window does not wrap): 0 when it ran. The
// CPU backend has no cuBLAS and refuses; so does a GPU whose cuBLAS does not
// load, and the kernels run.
int attention_16bit_cublas(NativeRuntime& rt, const DecodeAttentionArgs& a) {
  return tembrisol_gpu_attention_16bit_cublas(static_cast<int>(cache_type_k(rt)), a.query, a.query_staging, a.k_cache,
                                              a.v_cache, a.scores, a.output, rt.streams.main_stream, a.heads,
                                              a.kv_heads, a.head_dim, a.tokens, a.capacity, a.first, a.scale);
}

using Launch = void (*)(NativeRuntime&, StreamHolder*, const char*, int32_t, int32_t, void**);

// Ignores the runtime and launches on the holder's stream; both launchers use 256-thread blocks
// and no dynamic shared memory.
void launch_profiled(NativeRuntime&, StreamHolder* holder, const char* name, int32_t gx, int32_t gy,
                     void** args) {
  launch_native_kernel(*holder, name, gx, gy, 256, args, 0);
}

// Ignores the holder, which batch callers pass as null, and launches through the runtime.
void launch_plain(NativeRuntime& rt, StreamHolder*, const char* name, int32_t gx, int32_t gy, void** args) {
  launch_native_kernel_plain(rt, name, gx, gy, 256, args, 0);
}

// The eleven-argument tile kernels (tensor-core, grouped rows, fused tiles).
void launch_tiles(NativeRuntime& rt, StreamHolder* holder, Launch launch, const char* name, int32_t gx,
                  int32_t gy, const DecodeAttentionArgs& a) {
  // The kernel parameter array holds addresses, so each value is copied into a local that outlives
  // the launch call. The array order must match the kernel's eleven parameters.
  const float* q = a.query;
  const void* k = a.k_cache;
  const void* v = a.v_cache;
  float* partial = a.scores;
  int32_t heads = a.heads, kv = a.kv_heads, dim = a.head_dim, tokens = a.tokens, capacity = a.capacity,
          first = a.first;
  float scale = a.scale;
  void* args[] = {&q, &k, &v, &partial, &heads, &kv, &dim, &tokens, &capacity, &first, &scale};
  launch(rt, holder, name, gx, gy, args);
}

void launch_merge(NativeRuntime& rt, StreamHolder* holder, Launch launch, const char* name,
                  const DecodeAttentionArgs& a, int32_t tiles) {
  // Here `scores` is read as the tiles' partial records, and the merge runs one block per query
  // head, reducing `tiles` records into the output.
  const float* partial = a.scores;
  float* out = a.output;
  int32_t heads = a.heads, dim = a.head_dim, count = tiles;
  void* args[] = {&partial, &out, &heads, &dim, &count};
  launch(rt, holder, name, a.heads, 1, args);
}

void launch_serial_ring(NativeRuntime& rt, StreamHolder* holder, Launch launch, const DecodeAttentionArgs& a) {
  const float* q = a.query;
  const void* k = a.k_cache;
  const void* v = a.v_cache;
  float* scores = a.scores;
  float* out = a.output;
  int32_t heads = a.heads, kv = a.kv_heads, dim = a.head_dim, tokens = a.tokens, capacity = a.capacity,
          first = a.first;
  float scale = a.scale;
  void* score_args[] = {&q, &k, &scores, &heads, &kv, &dim, &tokens, &capacity, &first, &scale};
  // One block row per head and one block per 256 tokens: 1000 tokens gives 4 blocks per head.
  launch(rt, holder, ring_scores_kernel_name(rt), a.heads, ceil_div(a.tokens, 256), score_args);
  void* value_args[] = {&scores, &v, &out, &heads, &kv, &dim, &tokens, &capacity, &first};
  // Goes through the same launcher and holder, so this kernel follows the score kernel and reads
  // the scores it wrote.
  launch(rt, holder, ring_values_kernel_name(rt), a.heads, 1, value_args);
}

// Same two-kernel shape as the ring, but it visits only the `selected` slots in `slots`. It passes
// the capacity, but no token count or window start.
void launch_indexed(NativeRuntime& rt, StreamHolder* holder, Launch launch, const DecodeAttentionArgs& a,
                    const int32_t* slots, int32_t selected) {
  const float* q = a.query;
  const void* k = a.k_cache;
  const void* v = a.v_cache;
  const int32_t* list = slots;
  float* scores = a.scores;
  float* out = a.output;
  int32_t heads = a.heads, kv = a.kv_heads, dim = a.head_dim, count = selected, capacity = a.capacity;
  float scale = a.scale;
  void* score_args[] = {&q, &k, &list, &scores, &heads, &kv, &dim, &count, &capacity, &scale};
  launch(rt, holder, indexed_scores_kernel_name(rt), a.heads, ceil_div(selected, 256), score_args);
  void* value_args[] = {&scores, &v, &list, &out, &heads, &kv, &dim, &count, &capacity};
  launch(rt, holder, indexed_values_kernel_name(rt), a.heads, 1, value_args);
}

// Tensor-core tiles with the merge of their own width; true when they ran.
bool try_mma(NativeRuntime& rt, StreamHolder* holder, Launch launch, const DecodeAttentionArgs& a,
             const char*& last, const char* format) {
  if (!rt.switches.fused_attention) return false;
  // A split of 0 means neither 256 nor 512 gives a tile count that fits; a null name means the
  // shape or type has no kernel or it is unavailable.
  const int32_t split = attention_split_size(rt, a.tokens);
  if (split == 0) return false;
  const char* name = gqa_mma_kernel_name(rt, a.head_dim, a.heads, a.kv_heads, split);
  if (name == nullptr) return false;
  const int32_t tiles = ceil_div(a.tokens, split);
  announce(last, format, name);
  // One block per KV head per tile, because the heads of a group share that KV head's cache rows.
  launch_tiles(rt, holder, launch, name, a.kv_heads, tiles, a);
  // The tensor-core families exist only for widths 128 and 256, so every other width reaching here
  // takes the 256 merge.
  const char* merge = a.head_dim == 128 ? "kv_attention_fused_merge" : "kv_attention_fused_merge256";
  launch_merge(rt, holder, launch, merge, a, tiles);
  return true;
}

bool try_cublas(NativeRuntime& rt, const DecodeAttentionArgs& a) {
  // The turbo-cache cuBLAS path is tried first. The 16-bit path counts only when it is allowed and
  // returns 0; a refusal falls through to the kernels.
  if (turbo_cublas_attention(rt, a)) return true;
  return cublas_attention_allowed(rt, a.tokens, a.first, a.capacity) && attention_16bit_cublas(rt, a) == 0;
}

// The fused tiles of one width: the switch on, a kernel of that width, a query
// group of at most 8, at most 512 tiles, and their records within the scratch.
bool fused_tiles_fit(const NativeRuntime& rt, const DecodeAttentionArgs& a, int32_t width) {
  if (!rt.switches.fused_attention || fused_tiles_kernel_name(rt, width) == nullptr) return false;
  // The group size uses integer division. 524288 is 512 × 1024, which caps the tile count at 512.
  if (a.kv_heads <= 0 || a.heads / a.kv_heads > 8 || a.tokens > 524288) return false;
  const uint64_t tiles = static_cast<uint64_t>(ceil_div(a.tokens, 1024));
  // Each tile needs width + 2 values, measured against the context option. For example, width 128
  // with 5000 tokens gives 5 tiles and 650, which must not exceed the context.
  return static_cast<uint64_t>(width + 2) * tiles <= rt.options.context;
}

void dispatch(NativeRuntime& rt, StreamHolder* holder, Launch launch, const DecodeAttentionArgs& a,
              const char*& last_mma, const char*& last_path) {
  constexpr const char* kFormat = "[attention] decode path (128): %s\n";
  if (try_mma(rt, holder, launch, a, last_mma, kFormat)) return;
  // cuBLAS is tried before the path line is printed, so the line reports the path that actually
  // ran.
  const bool cublas = try_cublas(rt, a);
  const int32_t tiles = ceil_div(a.tokens, 1024);
  // In this dispatcher only width 128 can use the fused tiles; any other width that reaches here
  // runs the serial ring.
  const bool fused = !cublas && a.head_dim == 128 && fused_tiles_fit(rt, a, 128);
  announce(last_path, kFormat, cublas ? "cublas" : fused ? "fused per-head tiles" : "serial ring");
  if (cublas) return;
  if (fused) {
    launch_tiles(rt, holder, launch, fused_tiles_kernel_name(rt, 128), a.heads, tiles, a);
    launch_merge(rt, holder, launch, fused_merge_kernel_name(rt, 128), a, tiles);
    return;
  }
  launch_serial_ring(rt, holder, launch, a);
}

}  // namespace

const char* fused_tiles_kernel_name(const NativeRuntime& rt, int32_t width) {
  // Returns null when the cache types differ, when a turbo cache has fused attention disabled,
  // when the width is not 128/256/512, or when the type code is outside 1..5.
  if (!same_types(rt)) return nullptr;
  const KvCacheType t = cache_type_k(rt);
  if (is_turbo(t) && turbo_fused_attention_disabled()) return nullptr;
  static const char* const kNames[3][5] = {
      {"kv_attention_fused_f16_tiles", "kv_attention_fused_bf16_tiles", "kv_attention_fused_q8_tiles",
       "kv_attention_fused_turbo3_tiles", "kv_attention_fused_turbo4_tiles"},
      {"kv_attention_fused_f16_tiles256", "kv_attention_fused_bf16_tiles256", "kv_attention_fused_q8_tiles256",
       "kv_attention_fused_turbo3_tiles256", "kv_attention_fused_turbo4_tiles256"},
      {"kv_attention_fused_f16_tiles512", "kv_attention_fused_bf16_tiles512", "kv_attention_fused_q8_tiles512",
       "kv_attention_fused_turbo3_tiles512", "kv_attention_fused_turbo4_tiles512"},
  };
  const int w = width == 128 ? 0 : width == 256 ? 1 : width == 512 ? 2 : -1;
  const uint32_t code = static_cast<uint32_t>(t);
  if (w < 0 || code < 1 || code > 5) return nullptr;
  // The column is code − 1, so code 0 has no fused kernel. For example, width 256 with code 3
  // selects "kv_attention_fused_q8_tiles256".
  return kNames[w][code - 1];
}

const char* fused_merge_kernel_name(const NativeRuntime& rt, int32_t width) {
  // Keyed on the key cache type only. Any width other than 128 or 256 gets the 512 names.
  const bool turbo = is_turbo(cache_type_k(rt));
  if (width == 128) return turbo ? "kv_attention_fused_turbo_merge" : "kv_attention_fused_merge";
  if (width == 256) return turbo ? "kv_attention_fused_turbo_merge256" : "kv_attention_fused_merge256";
  return turbo ? "kv_attention_fused_turbo_merge512" : "kv_attention_fused_merge512";
}

namespace {

// Column of the twelve-name tables by cache type: q8_0, bf16, f16.
int gqa_type_index(KvCacheType t) {
  // This column order differs from the enum code order used by `by_type`. Every other type returns
  // -1, so it has no grouped kernels.
  switch (t) {
    case KvCacheType::Q8_0: return 0;
    case KvCacheType::BF16: return 1;
    case KvCacheType::F16: return 2;
    default: return -1;
  }
}

}  // namespace

const char* gqa_mma_kernel_name(const NativeRuntime& rt, int32_t head_dim, int32_t heads, int32_t kv_heads,
                                int32_t split) {
  // Only two shapes qualify: width 256 with groups of 8, and width 128 with groups of 4. For
  // example, f16 with width 128, 32 heads, 8 KV heads and split 512 gives family 1 and type 2,
  // which is "..._f16_128_s4_t512".
  if (mma_attention_disabled() || kv_heads <= 0 || !same_types(rt)) return nullptr;
  int family = -1;
  if (head_dim == 256 && heads == 8 * kv_heads) family = 0;
  if (head_dim == 128 && heads == 4 * kv_heads) family = 1;
  if (family < 0 || (split != 256 && split != 512)) return nullptr;
  const int type = gqa_type_index(cache_type_k(rt));
  if (type < 0) return nullptr;
  static const char* const kNames[3][2][2] = {
      {{"kv_attention_gqa_mma_q8_256_s8_t256", "kv_attention_gqa_mma_q8_256_s8_t512"},
       {"kv_attention_gqa_mma_q8_128_s4_t256", "kv_attention_gqa_mma_q8_128_s4_t512"}},
      {{"kv_attention_gqa_mma_bf16_256_s8_t256", "kv_attention_gqa_mma_bf16_256_s8_t512"},
       {"kv_attention_gqa_mma_bf16_128_s4_t256", "kv_attention_gqa_mma_bf16_128_s4_t512"}},
      {{"kv_attention_gqa_mma_f16_256_s8_t256", "kv_attention_gqa_mma_f16_256_s8_t512"},
       {"kv_attention_gqa_mma_f16_128_s4_t256", "kv_attention_gqa_mma_f16_128_s4_t512"}},
  };
  const char* name = kNames[type][family][split == 256 ? 0 : 1];
  // The table name is returned only when the kernel reports itself available; otherwise the caller
  // falls back.
  return tembrisol_gpu_kernel_available(name) ? name : nullptr;
}

const char* gqa_rows_kernel_name(const NativeRuntime& rt, int32_t head_dim, int32_t heads, int32_t kv_heads,
                                 int32_t split) {
  // Only width 256 qualifies, and the heads must divide evenly into groups of 4 or 8.
  if (gqa_attention_disabled() || kv_heads < 1 || head_dim != 256 || !same_types(rt)) return nullptr;
  if (heads % kv_heads != 0) return nullptr;
  const int32_t group = heads / kv_heads;
  if ((group != 4 && group != 8) || (split != 256 && split != 512)) return nullptr;
  const int type = gqa_type_index(cache_type_k(rt));
  if (type < 0) return nullptr;
  static const char* const kNames[3][2][2] = {
      {{"kv_attention_gqa_rows_q8_256_s8_t256", "kv_attention_gqa_rows_q8_256_s8_t512"},
       {"kv_attention_gqa_rows_q8_256_s4_t256", "kv_attention_gqa_rows_q8_256_s4_t512"}},
      {{"kv_attention_gqa_rows_bf16_256_s8_t256", "kv_attention_gqa_rows_bf16_256_s8_t512"},
       {"kv_attention_gqa_rows_bf16_256_s4_t256", "kv_attention_gqa_rows_bf16_256_s4_t512"}},
      {{"kv_attention_gqa_rows_f16_256_s8_t256", "kv_attention_gqa_rows_f16_256_s8_t512"},
       {"kv_attention_gqa_rows_f16_256_s4_t256", "kv_attention_gqa_rows_f16_256_s4_t512"}},
  };
  // Group 8 selects the s8 row and group 4 the s4 row. No availability query is made here, unlike
  // the tensor-core names.
  return kNames[type][group == 8 ? 0 : 1][split == 256 ? 0 : 1];
}

namespace {

const char* by_type(KvCacheType t, const char* const (&names)[6]) {
  const uint32_t code = static_cast<uint32_t>(t);
  // The enum code is the index itself, so codes 6 and above give null.
  return code < 6 ? names[code] : nullptr;
}

}  // namespace

const char* indexed_scores_kernel_name(const NativeRuntime& rt) {
  static const char* const kNames[6] = {
      "kv_attention_scores_indexed",       "kv_attention_scores_f16_indexed",    "kv_attention_scores_bf16_indexed",
      "kv_attention_scores_q8_indexed",    "kv_attention_scores_turbo3_indexed", "kv_attention_scores_turbo4_indexed"};
  return by_type(cache_type_k(rt), kNames);
}

const char* indexed_values_kernel_name(const NativeRuntime& rt) {
  static const char* const kNames[6] = {
      "kv_attention_values_indexed",       "kv_attention_values_f16_indexed",    "kv_attention_values_bf16_indexed",
      "kv_attention_values_q8_indexed",    "kv_attention_values_turbo3_indexed", "kv_attention_values_turbo4_indexed"};
  // Value kernels are keyed on the value cache type and score kernels on the key type, so the
  // indexed and ring paths need no shared type.
  return by_type(cache_type_v(rt), kNames);
}

const char* ring_scores_kernel_name(const NativeRuntime& rt) {
  static const char* const kNames[6] = {
      "kv_attention_scores_ring",    "kv_attention_scores_f16_ring",    "kv_attention_scores_bf16_ring",
      "kv_attention_scores_q8_ring", "kv_attention_scores_turbo3_ring", "kv_attention_scores_turbo4_ring"};
  const char* name = by_type(cache_type_k(rt), kNames);
  // An unknown type falls back to the code-0 kernel, so the ring path, the last resort, always has
  // a name.
  return name != nullptr ? name : kNames[0];
}

const char* ring_values_kernel_name(const NativeRuntime& rt) {
  static const char* const kNames[6] = {
      "kv_attention_values_ring",    "kv_attention_values_f16_ring",    "kv_attention_values_bf16_ring",
      "kv_attention_values_q8_ring", "kv_attention_values_turbo3_ring", "kv_attention_values_turbo4_ring"};
  const char* name = by_type(cache_type_v(rt), kNames);
  return name != nullptr ? name : kNames[0];
}

int32_t attention_split_size(const NativeRuntime& rt, int32_t tokens) {
  // Takes the first of 256 and 512 that qualifies. For example, 100000 tokens gives 391 tiles at
  // 256, which needs a context of at least 100878; otherwise 196 tiles at 512 needs 50568.
  for (uint64_t split : {256ull, 512ull}) {
    const uint64_t count = (static_cast<uint64_t>(static_cast<int64_t>(tokens)) + split - 1) / split;
    // The tile count must be 1..512, so zero tokens yields 0 from both sizes.
    if (count >= 1 && count <= 512 && count * 258 <= rt.options.context) return static_cast<int32_t>(split);
  }
  return 0;
}

int32_t cublas_attention_min_tokens() {
  // Read once per process and kept in a function static.
  static const int32_t minimum = cublas_attention_min_tokens_setting();
  return minimum;
}

bool turbo_fused_attention_disabled() {
  static const bool off = env_starts_with("TEMBRISOL_TURBO_FUSED_ATTENTION", '0');
  return off;
}

bool cublas_attention_available() { return !backend_is_cpu() && load_cublas(); }

bool cublas_attention_allowed(const NativeRuntime& rt, int32_t tokens, int32_t first, int32_t capacity) {
  // This switch is re-read on every call rather than cached here.
  if (env_starts_with("TEMBRISOL_CUBLAS_ATTENTION", '0')) return false;
  const KvCacheType k = cache_type_k(rt);
  if ((k != KvCacheType::F16 && k != KvCacheType::BF16) || !same_types(rt)) return false;
  // The window must not wrap, and the sum is taken in 64 bits. For example, capacity 4096, first
  // 4000 and 200 tokens gives 4200, so it is refused.
  return tokens >= cublas_attention_min_tokens() && first >= 0 &&
         static_cast<int64_t>(tokens) + first <= capacity;
}

void dispatch_decode_attention(NativeRuntime& rt, StreamHolder& holder, const DecodeAttentionArgs& a) {
  // These statics persist across calls, so a path line prints only when this entry's choice
  // changes; the batch entry keeps its own pair.
  static const char* last_mma = nullptr;
  static const char* last_path = nullptr;
  dispatch(rt, &holder, launch_profiled, a, last_mma, last_path);
}

void dispatch_batch_decode_attention(NativeRuntime& rt, const DecodeAttentionArgs& a) {
  static const char* last_mma = nullptr;
  static const char* last_path = nullptr;
  dispatch(rt, nullptr, launch_plain, a, last_mma, last_path);
}

namespace {

// The order of the ordinary attention layers. The single-token decode
// (profiled, with its path lines) tries the tensor-core tiles after the
// indexed kernels; the multi-sequence decode (unprofiled, silent) has no
// tensor-core step, and otherwise takes the same paths, so on a backend
// without tensor cores a sequence attends in a batch exactly as alone.
void ordinary_attention(NativeRuntime& rt, StreamHolder* h, Launch launch, const DecodeAttentionArgs& a,
                        const int32_t* slots, int32_t selected, bool single) {
  constexpr const char* kFormat = "[attention] decode path: %s\n";
  // The single-token and batch flows keep separate memory. The batch flow never prints, because
  // `say` checks `single`.
  static const char* last = nullptr;
  static const char* silent = nullptr;
  const char*& shown = single ? last : silent;
  const auto say = [&](const char* path) {
    if (single) announce(shown, kFormat, path);
  };
  // The indexed path wins whenever a non-null list with at least one slot is given, and it prints
  // no path line.
  if (selected > 0 && slots != nullptr) {
    launch_indexed(rt, h, launch, a, slots, selected);
    return;
  }
  // Batch decode skips the tensor-core step entirely, not just its announcement.
  if (single && try_mma(rt, h, launch, a, shown, kFormat)) return;
  if (try_cublas(rt, a)) {
    say("cublas");
    return;
  }
  // This label is chosen from the switch alone, before the fused-tile fit check.
  const char* const path = rt.switches.fused_attention ? "fused per-head tiles" : "serial ring";
  const int32_t split = attention_split_size(rt, a.tokens);
  if (split != 0) {
    // Needs a split that fits; the grid is one block per KV head per tile. The result goes to the
    // 256 merge because rows kernels exist only for width 256.
    if (const char* rows = gqa_rows_kernel_name(rt, a.head_dim, a.heads, a.kv_heads, split)) {
      const int32_t tiles = ceil_div(a.tokens, split);
      say(rows);
      launch_tiles(rt, h, launch, rows, a.kv_heads, tiles, a);
      launch_merge(rt, h, launch, "kv_attention_fused_merge256", a, tiles);
      return;
    }
  }
  say(path);
  const int32_t width = a.head_dim;
  // The fused tiles span 1024 tokens each and run one block per query head per tile.
  if ((width == 128 || width == 256 || width == 512) && fused_tiles_fit(rt, a, width)) {
    const int32_t tiles = ceil_div(a.tokens, 1024);
    launch_tiles(rt, h, launch, fused_tiles_kernel_name(rt, width), a.heads, tiles, a);
    launch_merge(rt, h, launch, fused_merge_kernel_name(rt, width), a, tiles);
    return;
  }
  // The fallback when no faster path applies; its name lookup never yields null.
  launch_serial_ring(rt, h, launch, a);
}

}  // namespace

void single_token_decode_attention(NativeRuntime& rt, StreamHolder& holder, const DecodeAttentionArgs& a,
                                   const int32_t* slots, int32_t selected) {
  // Profiled on the holder, with path lines.
  ordinary_attention(rt, &holder, launch_profiled, a, slots, selected, true);
}

void batch_decode_attention(NativeRuntime& rt, const DecodeAttentionArgs& a, const int32_t* slots, int32_t selected) {
  // Plain launches with a null holder, and no path lines.
  ordinary_attention(rt, nullptr, launch_plain, a, slots, selected, false);
}

}  // namespace tembrisol::v2
