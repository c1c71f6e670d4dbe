// The frame's own exports: none of them can fail.
#include "tembrisol.h"
#include "capi/guard.h"

namespace {
// These are fixed byte sizes, reported by the two size exports below so that callers can check
// their own records against this build.
constexpr size_t kRuntimeInfoSize = 1360;
constexpr size_t kRuntimeOptionsSize = 136;
}  // namespace

TEMBRISOL_API const char* tembrisol_v2_last_error(void) {
  // Reads the error text held by thread_last_error and hands back its character pointer.
  return tembrisol::v2::thread_last_error().c_str();
}

TEMBRISOL_API int tembrisol_v2_version(void) { return TEMBRISOL_V2_INTERFACE_VERSION; }

TEMBRISOL_API size_t tembrisol_v2_runtime_info_size(void) { return kRuntimeInfoSize; }

TEMBRISOL_API size_t tembrisol_v2_runtime_options_size(void) { return kRuntimeOptionsSize; }
