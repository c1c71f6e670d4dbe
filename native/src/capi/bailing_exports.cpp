// Bailing MoE v3 exports: creation, per-slot evaluation and reset, cache
// snapshots, MTP rounds, progress and the small queries. Every export but
// destroy runs its body under the guard; the plain forms act on slot 0.
#include <cstdio>
#include <string>

#include "bailing/creation.h"
#include "bailing/eval.h"
#include "bailing/gpu_state.h"
#include "bailing/mtp_round.h"
#include "bailing/profile.h"
#include "bailing/snapshot.h"
#include "capi/guard.h"
#include "errors/arguments.h"
#include "tembrisol.h"

namespace {

namespace tv2 = tembrisol::v2;
using tv2::capi_guard;
using tv2::check_arguments;

// Throws a std::runtime_error carrying the given text. In this file it is called only inside
// capi_guard bodies, for checks that the condition list of check_arguments does not cover.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Shared body of both create exports. All four arguments are checked before anything is built, and
// .release() hands the raw runtime pointer to the caller. tembrisol_v2_bailing_destroy is the
// export that passes such a pointer on to destroy_bailing_runtime.
int create(const TembrisolV2Model* model, int context_tokens, int slots, BailingRuntime** out) {
  return capi_guard([&] {
    // Each reason carries the offending value, so context_tokens of -5 reports "context_tokens is
    // -5". Both texts are built even when every argument is valid, and they stay alive while
    // check_arguments holds their c_str() pointers.
    const std::string context_text = "context_tokens is " + std::to_string(context_tokens);
    const std::string slots_text = "slot_count is " + std::to_string(slots);
    // Zero and negative counts are refused here, so the uint32_t casts below only ever see
    // positive values.
    check_arguments("invalid bailing runtime arguments", {{model == nullptr, "the model is null"},
                                                          {context_tokens <= 0, context_text.c_str()},
                                                          {slots <= 0, slots_text.c_str()},
                                                          {out == nullptr, "out is null"}});
    *out = tv2::create_bailing_runtime(model, static_cast<uint32_t>(context_tokens), static_cast<uint32_t>(slots))
               .release();
    return 0;
  });
}

// Shared body of the eval exports. Only the runtime and the count are checked here. The tokens and
// logits pointers go on as given, and the int slot is first mapped through bailing_slot_number.
int eval(BailingRuntime* runtime, int slot, const uint32_t* tokens, int count, float* logits) {
  return capi_guard([&] {
    const std::string count_text = "count is " + std::to_string(count);
    // A count of 0 passes this check. A negative count is refused before the uint32_t cast, where
    // -1 would arrive as 4294967295.
    check_arguments("invalid bailing eval arguments",
                    {{runtime == nullptr, "the runtime is null"}, {count < 0, count_text.c_str()}});
    tv2::eval_bailing_tokens(*runtime, tv2::bailing_slot_number(*runtime, slot), tokens, static_cast<uint32_t>(count),
                             logits);
    return 0;
  });
}

// Shared body of both reset exports. The slot goes through the same bailing_slot_number mapping as
// eval, save and load.
int reset(BailingRuntime* runtime, int slot) {
  return capi_guard([&] {
    check_arguments("invalid bailing runtime", {{runtime == nullptr, "the runtime is null"}});
    tv2::reset_bailing_slot(*runtime, tv2::bailing_slot_number(*runtime, slot));
    return 0;
  });
}

// Only the runtime is checked here. Buffer, capacity and needed go unchanged to
// save_bailing_snapshot, so the handling of a null buffer or a short capacity is decided there.
int save(BailingRuntime* runtime, int slot, void* buffer, uint64_t capacity, uint64_t* needed) {
  return capi_guard([&] {
    check_arguments("invalid bailing cache save arguments", {{runtime == nullptr, "the runtime is null"}});
    tv2::save_bailing_snapshot(*runtime, tv2::bailing_slot_number(*runtime, slot), buffer, capacity, needed);
    return 0;
  });
}

// As with save, only the runtime is checked. The snapshot pointer and its byte count go unchanged
// to load_bailing_snapshot.
int load(BailingRuntime* runtime, int slot, const void* snapshot, uint64_t bytes) {
  return capi_guard([&] {
    check_arguments("invalid bailing cache load arguments", {{runtime == nullptr, "the runtime is null"}});
    tv2::load_bailing_snapshot(*runtime, tv2::bailing_slot_number(*runtime, slot), snapshot, bytes);
    return 0;
  });
}

}  // namespace

// Equivalent to tembrisol_v2_bailing_create_slots with a slot_count of 1.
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

// MTP round on an explicit slot, with no slot-0 form. The tokens buffer and drafts are not checked
// here and go to run_bailing_mtp_round after the cast.
TEMBRISOL_API int tembrisol_v2_bailing_mtp_round(BailingRuntime* runtime, int slot, int last_token, int drafts,
                                                int32_t* tokens, int* count) {
  return capi_guard([&] {
    check_arguments("invalid bailing MTP round arguments", {{runtime == nullptr, "the runtime is null"}});
    // A negative token id is refused before the uint32_t cast. The upper vocabulary bound is not
    // checked in this export.
    if (last_token < 0) fail("token id is outside the vocabulary: last_token is " + std::to_string(last_token));
    // m receives the round's count as an unsigned value. The callee is given null instead of &m
    // when count is null.
    uint32_t m = 0;
    tv2::run_bailing_mtp_round(*runtime, tv2::bailing_slot_number(*runtime, slot), static_cast<uint32_t>(last_token),
                               static_cast<uint32_t>(drafts), tokens, count == nullptr ? nullptr : &m);
    *count = static_cast<int>(m);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_mtp_available(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    check_arguments("invalid bailing MTP arguments",
                    {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
    *out = runtime->has_nextn ? 1 : 0;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_mtp_stats(const BailingRuntime* runtime, uint64_t* drafted, uint64_t* accepted,
                                                uint64_t* rejected_rounds) {
  return capi_guard([&] {
    // All three outputs are required. The counters are read straight from the runtime fields with
    // no reset, so they accumulate over the runtime's rounds.
    check_arguments("invalid bailing MTP arguments", {{runtime == nullptr, "the runtime is null"},
                                                      {drafted == nullptr, "drafted is null"},
                                                      {accepted == nullptr, "accepted is null"},
                                                      {rejected_rounds == nullptr, "rejected_rounds is null"}});
    *drafted = runtime->mtp_proposed;
    *accepted = runtime->mtp_accepted;
    *rejected_rounds = runtime->mtp_rejected_rounds;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_set_progress(BailingRuntime* runtime, TembrisolBailingProgress progress,
                                                   void* user) {
  return capi_guard([&] {
    check_arguments("invalid bailing runtime", {{runtime == nullptr, "the runtime is null"}});
    // Passing a null progress clears the callback. In that case the user pointer is dropped as
    // well, so no stale user value is kept.
    runtime->progress_callback = progress;
    runtime->progress_user = progress != nullptr ? user : nullptr;
    // Both progress counters are zeroed on every install or clear, so counting starts over for the
    // new callback.
    runtime->progress_reported = 0;
    runtime->progress_last = 0;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_slot_count(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    check_arguments("invalid bailing slot count arguments",
                    {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
    *out = static_cast<int>(runtime->slots.size());
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_bailing_uses_gpu(const BailingRuntime* runtime, int* out) {
  return capi_guard([&] {
    check_arguments("invalid bailing uses-gpu arguments",
                    {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
    *out = tv2::bailing_uses_gpu(*runtime) ? 1 : 0;
    return 0;
  });
}

// Runs under capi_swallow rather than capi_guard and returns void, so the host gets no status.
// When profiling is enabled, the report is written to standard error before the runtime is
// destroyed.
TEMBRISOL_API void tembrisol_v2_bailing_destroy(BailingRuntime* runtime) {
  tv2::capi_swallow([&] {
    if (tv2::bailing_profile_enabled()) tv2::bailing_profile_report(stderr);
    tv2::destroy_bailing_runtime(runtime);
  });
}
