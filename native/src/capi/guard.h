// Error boundary of the C interface: every guarded export runs its argument
// checks and body through capi_guard, which turns any escaping exception into
// -1 and the calling thread's last-error text. The one thing the guards let
// through is a thread's cancellation: a host thread cancelled at a
// cancellation point inside a call (a callback's write, a wait) unwinds with
// an exception that must reach the thread's end, or the process aborts.
#pragma once

#include <exception>
#include <new>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "errors/last_error.h"

namespace tembrisol::v2 {

#if defined(__GLIBCXX__)
using ThreadCancellation = abi::__forced_unwind;
#else
struct ThreadCancellation {};  // no forced unwinding to let through
#endif

// A forced unwind carries no C++ object, so its handler's reference is bound
// to null by the runtime's own design; UndefinedBehaviorSanitizer would
// report that binding. The guards' own code is only the handlers: the body
// they run keeps its checks (it is a function of its own).
#if defined(__GNUC__)
#define TEMBRISOL_GUARD_HANDLERS __attribute__((no_sanitize("undefined")))
#else
#define TEMBRISOL_GUARD_HANDLERS
#endif

template <typename Body>
TEMBRISOL_GUARD_HANDLERS int capi_guard(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (ThreadCancellation&) {
    throw;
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
TEMBRISOL_GUARD_HANDLERS void capi_swallow(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (ThreadCancellation&) {
    throw;
  } catch (...) {
  }
}

// Runs an unguarded operator export (GpuStatus codes): nothing but a
// cancellation may escape and the thread's text is left alone; an escaping
// exception becomes the given failure code.
template <typename Body>
TEMBRISOL_GUARD_HANDLERS int capi_status(Body&& body, int failure = -1) {
  try {
    return std::forward<Body>(body)();
  } catch (ThreadCancellation&) {
    throw;
  } catch (...) {
  }
  return failure;
}

}  // namespace tembrisol::v2
