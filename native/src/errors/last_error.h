// The calling thread's last failure text, which the C boundary hands to the
// host, and the rethrow that lets code calling a guarded export carry its
// text on as an exception.
#pragma once

#include <string>

namespace tembrisol::v2 {

// The calling thread's last failure text. Written only on failure paths.
std::string& thread_last_error() noexcept;

// Stores a failure text for exports that report without throwing.
void set_last_error(const char* text) noexcept;
void set_last_error(const std::string& text) noexcept;

// Rethrows the thread's current text after an inner guarded call failed, or
// the fallback when the inner call left no text.
[[noreturn]] void rethrow_last_error(const char* fallback);

}  // namespace tembrisol::v2
