/*
 * Widens a layer's whole K and V history for a prompt chunk into f16 staging copies, so that a
 * 16-bit attention can read them, with the widening kernel chosen by cache type. Every check comes
 * first and returns 0 before anything is launched. Past the checks, both copies are always
 * written. For a turbo cache the query rows are also rotated in place, giving 2 instead of 1.
 */
#include "runtime/forward/turbo_prefill_attention.h"

#include "platform/environment.h"
#include "runtime/forward/launch_wrappers.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

bool is_turbo(KvCacheType t) { return t == KvCacheType::Turbo3 || t == KvCacheType::Turbo4; }

const char* widen_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::Turbo3: return "kv_dequant_turbo3_f16";
    case KvCacheType::Turbo4: return "kv_dequant_turbo4_f16";
    // Reached here only for Q8_0, because the caller lets no other non-turbo type through.
    default: return "kv_dequant_q8_f16";
  }
}

}  // namespace

int turbo_prefill_attention(NativeRuntime& rt, const LayerPlan& plan, float* queries, const void* k_cache,
                            const void* v_cache, int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t rows,
                            uint64_t past_tokens, bool q8_allowed, void** k_copy, void** v_copy) {
  const KvCacheType type = cache_type_k(rt);
  if (type != cache_type_v(rt)) return 0;
  const bool turbo = is_turbo(type);
  // Q8_0 is taken only when the caller allows it; any other non-turbo type declines.
  if (!turbo && !(type == KvCacheType::Q8_0 && q8_allowed)) return 0;
  const DevicePlan& d = rt.device;
  if (d.turbo_kv_staging == nullptr || rows <= 0 || heads <= 0 || kv_heads <= 0 || heads % kv_heads != 0) return 0;
  // Windowed layers decline, because the copy always covers positions from 0.
  if (head_dim < 32 || head_dim > 256 || head_dim % 32 != 0 || plan.attention_window != 0) return 0;
  if (env_starts_with("TEMBRISOL_TURBO_CUBLAS", '0')) return 0;
  const uint64_t tokens = static_cast<uint64_t>(rows) + past_tokens;
  // tokens = rows + past_tokens. For example, 512 new rows after 3000 past gives 3512, which must
  // fit the layer's capacity and an int32 launch argument.
  if (tokens == 0 || tokens > plan.kv_capacity || tokens > INT32_MAX) return 0;
  // Each copy takes 2 bytes per value and must fit one half of staging, because V starts at the
  // half mark.
  if (2ull * static_cast<uint64_t>(kv_heads) * static_cast<uint64_t>(head_dim) * tokens > d.turbo_kv_half_bytes) {
    return 0;
  }
  const char* kernel = widen_kernel(type);
  // A program without the widening kernels keeps the other paths.
  if (tembrisol_gpu_kernel_available(kernel) == 0) return 0;
  void* k_out = d.turbo_kv_staging;
  void* v_out = static_cast<uint8_t*>(d.turbo_kv_staging) + d.turbo_kv_half_bytes;
  *k_copy = k_out;
  *v_copy = v_out;
  int32_t kv = kv_heads, dim = head_dim, count = static_cast<int32_t>(tokens);
  // capacity is the layer's cache capacity and first is 0, so the widening reads positions 0 to
  // tokens - 1.
  int32_t capacity = static_cast<int32_t>(plan.kv_capacity), first = 0;
  const int32_t grid_y = static_cast<int32_t>((tokens + 7) / 8);
  const void* k_in = k_cache;
  void* k_args[] = {&k_in, &k_out, &kv, &dim, &count, &capacity, &first};
  launch_turbo_prefill_kernel(rt, kernel, kv_heads, grid_y, k_args);
  const void* v_in = v_cache;
  void* v_args[] = {&v_in, &v_out, &kv, &dim, &count, &capacity, &first};
  launch_turbo_prefill_kernel(rt, kernel, kv_heads, grid_y, v_args);
  // A q8_0 cache is not rotated, so the queries are left as they are.
  if (!turbo) return 1;
  float* data = queries;
  // Every head of every row is one vector, so 512 rows x 32 heads gives 16384 vectors, one block
  // each.
  int32_t vectors = rows * heads, stream = 0;
  void* rotate_args[] = {&data, &vectors, &dim, &stream};
  launch_turbo_prefill_kernel(rt, "turbo_rotate_rows", vectors, 1, rotate_args);
  return 2;
}

}  // namespace tembrisol::v2
