/*
 * Keeps one failure text per thread in a function-local thread_local string. The setters store
 * into it without throwing, and rethrow_last_error turns it back into a std::runtime_error, or
 * throws the fallback when the text is empty.
 */
#include "errors/last_error.h"

#include <stdexcept>

namespace tembrisol::v2 {

std::string& thread_last_error() noexcept {
  thread_local std::string text;
  return text;
}

void set_last_error(const char* text) noexcept {
  try {
    // A null text stores an empty string, which rethrow_last_error then treats as no text at all.
    thread_last_error().assign(text ? text : "");
  } catch (...) {
    // Out of memory while storing the text: keep whatever fits.
    thread_last_error().clear();
  }
}

void set_last_error(const std::string& text) noexcept { set_last_error(text.c_str()); }

void rethrow_last_error(const char* fallback) {
  const std::string& current = thread_last_error();
  if (current.empty()) throw std::runtime_error(fallback);
  throw std::runtime_error(current);
}

}  // namespace tembrisol::v2
