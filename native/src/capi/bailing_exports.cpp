// Bailing MoE v3 exports: creation, per-slot evaluation and reset, cache
// snapshots, MTP rounds, progress and the small queries. Every export but
// destroy runs its body under the guard; the plain forms act on slot 0.
#include <cstdio>

#include "bailing/creation.h"
#include "bailing/eval.h"
#include "bailing/gpu_state.h"
#include "bailing/mtp_round.h"
#include "bailing/profile.h"
#include "bailing/snapshot.h"
#include "capi/guard.h"
#include "tembrisol.h"

namespace {

namespace tv2 = tembrisol::v2;
using tv2::capi_guard;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

int create(const TembrisolV2Model* model, int context_tokens, int slots, BailingRuntime** out) {
  return capi_guard([&] {
    if (out == nullptr) fail("invalid bailing runtime arguments");
    *out = tv2::create_bailing_runtime(model, static_cast<uint32_t>(context_tokens), static_cast<uint32_t>(slots))
               .release();
    return 0;
  });
}

int eval(BailingRuntime* runtime, int slot, const uint32_t* tokens, int count, float* logits) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing eval arguments");
    tv2::eval_bailing_tokens(*runtime, static_cast<uint32_t>(slot), tokens, static_cast<uint32_t>(count), logits);
    return 0;
  });
}

int reset(BailingRuntime* runtime, int slot) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing runtime");
    tv2::reset_bailing_slot(*runtime, static_cast<uint32_t>(slot));
    return 0;
  });
}

int save(BailingRuntime* runtime, int slot, void* buffer, uint64_t capacity, uint64_t* needed) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing cache save arguments");
    tv2::save_bailing_snapshot(*runtime, static_cast<uint32_t>(slot), buffer, capacity, needed);
    return 0;
  });
}

int load(BailingRuntime* runtime, int slot, const void* snapshot, uint64_t bytes) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing cache load arguments");
    tv2::load_bailing_snapshot(*runtime, static_cast<uint32_t>(slot), snapshot, bytes);
    return 0;
  });
}

}  // namespace

TEMBRISOL_API int tembrisol_v2_bailing_create(const TembrisolV2Model* model, int context_tokens, BailingRuntime** out) {
  return create(model, context_tokens, 1, out);
}

TEMBRISOL_API int tembrisol_v2_bailing_create_slots(const TembrisolV2Model* model, int context_tokens, int slot_count,
                                                   BailingRuntime** out) {
  return create(model, context_tokens, slot_count, out);
}

TEMBRISOL_API int tembrisol_v2_bailing_eval(BailingRuntime* runtime, const uint32_t* tokens, int count, float* logits) {
  return eval(runtime, 0, tokens, count, logits);
}

TEMBRISOL_API int tembrisol_v2_bailing_eval_slot(BailingRuntime* runtime, int slot, const uint32_t* tokens, int count,
                                                float* logits) {
  return eval(runtime, slot, tokens, count, logits);
}

TEMBRISOL_API int tembrisol_v2_bailing_reset(BailingRuntime* runtime) { return reset(runtime, 0); }

TEMBRISOL_API int tembrisol_v2_bailing_reset_slot(BailingRuntime* runtime, int slot) { return reset(runtime, slot); }

TEMBRISOL_API int tembrisol_v2_bailing_cache_save(BailingRuntime* runtime, void* buffer, uint64_t capacity,
                                                 uint64_t* needed) {
  return save(runtime, 0, buffer, capacity, needed);
}

TEMBRISOL_API int tembrisol_v2_bailing_cache_save_slot(BailingRuntime* runtime, int slot, void* buffer,
                                                      uint64_t capacity, uint64_t* needed) {
  return save(runtime, slot, buffer, capacity, needed);
}

TEMBRISOL_API int tembrisol_v2_bailing_cache_load(BailingRuntime* runtime, const void* snapshot, uint64_t bytes) {
  return load(runtime, 0, snapshot, bytes);
}

TEMBRISOL_API int tembrisol_v2_bailing_cache_load_slot(BailingRuntime* runtime, int slot, const void* snapshot,
                                                      uint64_t bytes) {
  return load(runtime, slot, snapshot, bytes);
}

TEMBRISOL_API int tembrisol_v2_bailing_mtp_round(BailingRuntime* runtime, int slot, int last_token, int drafts,
                                                int32_t* tokens, int* count) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing MTP round arguments");
    uint32_t m = 0;
    tv2::run_bailing_mtp_round(*runtime, static_cast<uint32_t>(slot), static_cast<uint32_t>(last_token),
                               static_cast<uint32_t>(drafts), tokens, count == nullptr ? nullptr : &m);
    *count = static_cast<int>(m);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_mtp_available(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    if (runtime == nullptr || out == nullptr) fail("invalid bailing MTP arguments");
    *out = runtime->has_nextn ? 1 : 0;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_mtp_stats(const BailingRuntime* runtime, uint64_t* drafted, uint64_t* accepted,
                                                uint64_t* rejected_rounds) {
  return capi_guard([&] {
    if (runtime == nullptr || drafted == nullptr || accepted == nullptr || rejected_rounds == nullptr) {
      fail("invalid bailing MTP arguments");
    }
    *drafted = runtime->mtp_proposed;
    *accepted = runtime->mtp_accepted;
    *rejected_rounds = runtime->mtp_rejected_rounds;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_set_progress(BailingRuntime* runtime, TembrisolBailingProgress progress,
                                                   void* user) {
  return capi_guard([&] {
    if (runtime == nullptr) fail("invalid bailing runtime");
    runtime->progress_callback = progress;
    runtime->progress_user = progress != nullptr ? user : nullptr;
    runtime->progress_reported = 0;
    runtime->progress_last = 0;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_slot_count(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    if (runtime == nullptr || out == nullptr) fail("invalid bailing slot count arguments");
    *out = static_cast<int>(runtime->slots.size());
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_uses_gpu(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    if (runtime == nullptr || out == nullptr) fail("invalid bailing uses-gpu arguments");
    *out = tv2::bailing_uses_gpu(*runtime) ? 1 : 0;
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_bailing_destroy(BailingRuntime* runtime) {
  tv2::capi_swallow([&] {
    if (tv2::bailing_profile_enabled()) tv2::bailing_profile_report(stderr);
    tv2::destroy_bailing_runtime(runtime);
  });
}
