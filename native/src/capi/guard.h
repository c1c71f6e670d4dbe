// Error boundary of the C interface: every guarded export runs its argument
// checks and body through capi_guard, which turns any escaping exception into
// -1 and the calling thread's last-error text.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "errors/last_error.h"

namespace tembrisol::v2 {

template <typename Body>
int capi_guard(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    // Creations and requests say what they were allocating for; this is
    // what is left of the others.
    set_last_error("out of memory while running the call");
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("unknown native exception");
  }
  return -1;
}

// Runs a no-status export (free, destroy): failures are swallowed and the
// thread's text is left alone.
template <typename Body>
void capi_swallow(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// Runs an unguarded operator export (GpuStatus codes): nothing may escape
// and the thread's text is left alone; an escaping exception becomes the
// given failure code.
template <typename Body>
int capi_status(Body&& body, int failure = -1) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
  }
  return failure;
}

}  // namespace tembrisol::v2
