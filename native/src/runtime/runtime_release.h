// Release of a runtime's device, pinned-host and thread resources.
#pragma once

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Frees every buffer, event, stream, graph and thread the runtime holds and
// zeroes the planned sizes; the plans, options, counters and task queues
// survive, so the runtime may be prepared again. Safe on a runtime that was
// never prepared and when called twice.
void release_native_runtime(NativeRuntime& rt) noexcept;

}  // namespace tembrisol::v2
