/*
 * Decides whether decode attention over a matched TurboQuant K/V cache can go through cuBLAS, and
 * if so runs it on the runtime as five steps: widen K, widen V, rotate the query, run cuBLAS
 * attention, then unrotate the output. turbo_cublas_decline is the only gate.
 * turbo_cublas_attention calls it first and launches nothing when it returns a reason.
 */
#include "runtime/forward/turbo_cublas_attention.h"

#include <cstdio>
#include <stdexcept>

#include "platform/environment.h"
#include "runtime/forward/launch_wrappers.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

bool is_turbo(KvCacheType t) { return t == KvCacheType::Turbo3 || t == KvCacheType::Turbo4; }

// Unlocked like the other diagnostic state: it only thins out repeated lines.
const char* g_last_decline = nullptr;
// Set on the first engagement so that the engagement line prints once per process.
bool g_engaged_printed = false;

}  // namespace

const char* turbo_cublas_decline(const NativeRuntime& rt, const DecodeAttentionArgs& a) {
  const KvCacheType k = cache_type_k(rt);
  // K and V must share one turbo type, because one widening kernel is chosen from the K type and
  // used for both.
  if (k != cache_type_v(rt) || !is_turbo(k)) return "cache type not a matched turbo pair";
  const DevicePlan& d = rt.device;
  if (d.turbo_kv_staging == nullptr) return "no staging buffer";
  if (a.tokens < 1 || a.heads < 1 || a.kv_heads < 1) return "degenerate shape";
  // heads must be a whole multiple of kv_heads, and head_dim a multiple of 32 from 32 up; for
  // example, 128 passes and 48 does not.
  if (a.heads % a.kv_heads != 0 || a.head_dim < 32 || a.head_dim % 32 != 0) return "head geometry";
  if (a.tokens < cublas_attention_min_tokens()) return "below cuBLAS token threshold";
  if (a.first < 0 || a.first >= a.capacity) return "ring slot out of range";
  if (env_starts_with("TEMBRISOL_TURBO_CUBLAS", '0')) return "disabled by TEMBRISOL_TURBO_CUBLAS=0";
  // Bytes of one f16 copy: 2 bytes per value for every kv head, dimension and token. For example,
  // 8 x 128 x 4096 tokens needs 8 MiB. It must fit one half of staging, because V is written at
  // the half mark.
  const uint64_t need = 2ull * static_cast<uint64_t>(a.kv_heads) * static_cast<uint64_t>(a.head_dim) *
                        static_cast<uint64_t>(a.tokens);
  if (need > d.turbo_kv_half_bytes) return "staging buffer too small";
  // Without cuBLAS (the CPU backend, or a GPU whose cuBLAS cannot load) the
  // widening and rotation would be wasted and the attention itself fail.
  if (!cublas_attention_available()) return "cuBLAS unavailable";
  return nullptr;
}

bool turbo_cublas_attention(NativeRuntime& rt, const DecodeAttentionArgs& a) {
  const bool diag = env_switch_set("TEMBRISOL_TURBO_DIAG");
  if (const char* reason = turbo_cublas_decline(rt, a)) {
    // Each reason is a constant text, so a pointer comparison detects a changed reason and repeats
    // of the same one stay silent.
    if (diag && reason != g_last_decline) {
      std::fprintf(stderr, "[turbo] declined: %s\n", reason);
      g_last_decline = reason;
    }
    return false;
  }
  if (diag && !g_engaged_printed) {
    std::fprintf(stderr, "[turbo] cuBLAS attention path engaged\n");
    g_engaged_printed = true;
  }
  const DevicePlan& d = rt.device;
  // The decline check has already limited the type to Turbo3 or Turbo4, so this choice covers
  // every case that reaches it.
  const char* widen = cache_type_k(rt) == KvCacheType::Turbo4 ? "kv_dequant_turbo4_f16" : "kv_dequant_turbo3_f16";
  void* k_copy = d.turbo_kv_staging;
  void* v_copy = static_cast<uint8_t*>(d.turbo_kv_staging) + d.turbo_kv_half_bytes;
  int32_t kv = a.kv_heads, dim = a.head_dim, tokens = a.tokens, capacity = a.capacity, first = a.first;
  // Eight tokens per block along y, rounded up; 4100 tokens gives 513.
  const int32_t grid_y = (a.tokens + 7) / 8;
  const void* k_in = a.k_cache;
  void* k_args[] = {&k_in, &k_copy, &kv, &dim, &tokens, &capacity, &first};
  launch_turbo_attention_kernel(rt, widen, a.kv_heads, grid_y, k_args);
  const void* v_in = a.v_cache;
  void* v_args[] = {&v_in, &v_copy, &kv, &dim, &tokens, &capacity, &first};
  launch_turbo_attention_kernel(rt, widen, a.kv_heads, grid_y, v_args);

  // The query is the caller's scratch; it is rotated in place on purpose.
  float* query = const_cast<float*>(a.query);
  int32_t heads = a.heads, stream_k = 0, stream_v = 1;
  void* rotate_args[] = {&query, &heads, &dim, &stream_k};
  launch_turbo_attention_kernel(rt, "turbo_rotate_rows", a.heads, 1, rotate_args);
  // A nonzero return is raised as an exception; by then the query has already been rotated.
  if (tembrisol_gpu_attention_f16_cublas(a.query, a.query_staging, k_copy, v_copy, a.scores, a.output,
                                         rt.streams.main_stream, a.heads, a.kv_heads, a.head_dim, a.tokens,
                                         a.tokens, 0, a.scale) != 0) {
    throw std::runtime_error("native Qwen turbo cuBLAS attention failed");
  }
  float* output = a.output;
  // The output was accumulated from the rotated V copy, so it is unrotated with the V selector (1)
  // rather than the query's (0).
  void* unrotate_args[] = {&output, &heads, &dim, &stream_v};
  launch_turbo_attention_kernel(rt, "turbo_unrotate_rows", a.heads, 1, unrotate_args);
  return true;
}

}  // namespace tembrisol::v2
