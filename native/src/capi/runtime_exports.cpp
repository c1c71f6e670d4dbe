// Qwen-family runtime exports: creation and release, single-token decode,
// information, tensor lookups by role, the host LM head, the
// importance-matrix entries and the KV dump.
#include <stdexcept>

#include "capi/guard.h"
#include "errors/arguments.h"
#include "runtime/forward/decode_token.h"
#include "runtime/kv_dump.h"
#include "runtime/runtime_create.h"
#include "runtime/runtime_info.h"
#include "runtime/runtime_prepare.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;

namespace {

// Takes a C string; inside capi_guard it becomes -1 with this text as the thread's last error.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

TEMBRISOL_API int tembrisol_v2_qwen_runtime_create(const TembrisolV2Model* model, const RuntimeOptions* options, NativeRuntime** out) {
  return capi_guard([&] {
    tembrisol::v2::check_arguments("model and runtime output are required",
                                   {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
    *out = tembrisol::v2::create_native_runtime(model, options).release();
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_prepare(NativeRuntime* runtime) {
  return capi_guard([&] {
    tembrisol::v2::prepare_native_runtime(runtime);
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_qwen_runtime_destroy(NativeRuntime* runtime) {
  // Wraps the pointer in a RuntimeHandle that goes out of scope at once, so the release work
  // happens when the handle is destroyed. capi_swallow drops anything that throws.
  tembrisol::v2::capi_swallow([&] { tembrisol::v2::RuntimeHandle owned(runtime); });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_decode(NativeRuntime* runtime, int token, int* next_token) {
  return capi_guard([&] {
    // token is cast to uint32_t and next_token is reinterpreted as int32_t*. decode_token's status
    // is returned as is.
    return tembrisol::v2::decode_token(runtime, static_cast<uint32_t>(token), reinterpret_cast<int32_t*>(next_token));
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_info(const NativeRuntime* runtime, RuntimeInfo* out) {
  return capi_guard([&] {
    tembrisol::v2::fill_runtime_info(runtime, out);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_tensor_role(const TembrisolV2Model* model, const char* role, TensorInfo* out) {
  return capi_guard([&] { return tembrisol::v2::resolve_tensor_role(model, role, out); });
}

TEMBRISOL_API int tembrisol_v2_qwen_layer_tensor(const TembrisolV2Model* model, int layer, const char* role, TensorInfo* out) {
  return capi_guard([&] { return tembrisol::v2::find_layer_tensor(model, layer, role, out); });
}

TEMBRISOL_API int tembrisol_v2_qwen_lm_head(const TembrisolV2Model* model, const float* hidden, float* logits, uint64_t logits_capacity, uint64_t hidden_count) {
  return capi_guard([&] {
    return tembrisol::v2::host_lm_head(model, hidden, logits, logits_capacity, hidden_count);
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_imatrix_count(const NativeRuntime* runtime, uint64_t* count) {
  return capi_guard([&] {
    tembrisol::v2::check_arguments("invalid Qwen imatrix arguments",
                                   {{runtime == nullptr, "the runtime is null"}, {count == nullptr, "count is null"}});
    *count = tembrisol::v2::list_imatrix_slots(*runtime).size();
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_imatrix_entry(const NativeRuntime* runtime, uint64_t entry, char* name, uint64_t name_capacity, float* values, uint64_t values_capacity, uint64_t* value_count, uint64_t* calls) {
  return capi_guard([&] {
    return tembrisol::v2::read_imatrix_entry(runtime, entry, name, name_capacity, values,
                                             values_capacity, value_count, calls);
  });
}

TEMBRISOL_API int tembrisol_v2_memory_plan(uint64_t budget, uint64_t first, uint64_t second, uint64_t third, uint64_t first_wish, uint64_t second_wish, MemoryPlan* out) {
  return capi_guard([&] {
    // A missing out throws, while an over-budget plan sets its text and returns -1 directly; the
    // caller sees -1 and a message either way.
    if (out == nullptr) fail("memory plan output is required: out is null");
    // Every check subtracts instead of adding, and the order guarantees each subtraction stays
    // non-negative, so no sum can wrap.
    if (first > budget || second > budget - first || third > budget - first - second) {
      tembrisol::v2::set_last_error("persistent v2 GPU allocations exceed budget");
      return -1;
    }
    uint64_t rest = budget - first - second - third;
    MemoryPlan plan;
    plan.budget = budget;
    plan.persistent[0] = first;
    plan.persistent[1] = second;
    plan.persistent[2] = third;
    // The wishes are granted in order from what is left. With budget 100 and persistent 20, 10 and
    // 10, 60 remain: a first wish of 50 gets 50, a second wish of 30 gets the last 10, and the
    // remainder is 0.
    plan.grants[0] = rest < first_wish ? rest : first_wish;
    rest -= plan.grants[0];
    plan.grants[1] = rest < second_wish ? rest : second_wish;
    rest -= plan.grants[1];
    plan.remainder = rest;
    *out = plan;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_qwen_runtime_dump_kv(NativeRuntime* runtime, int layer, const char* path) {
  return capi_guard([&] {
    // Errors from dump_kv_layer come back as -1 with its text, as in every guarded export here.
    tembrisol::v2::dump_kv_layer(runtime, layer, path);
    return 0;
  });
}
