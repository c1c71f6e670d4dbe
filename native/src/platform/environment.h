// The runtime's reading of environment switches, by the rules its knobs use:
// a switch tests the first character of its value, and a value starting with
// "0" is off; numbers parse in base 10.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tembrisol::v2 {

// The value, or null when unset.
inline const char* env_value(const char* name) { return std::getenv(name); }

// The first character of a switch's value, 0 when unset.
inline char env_first_char(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? '\0' : v[0];
}

// Set and its first character is c.
inline bool env_starts_with(const char* name, char c) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == c;
}

// Unset: fallback; set: on unless its value starts with "0".
inline bool env_on_unless_zero(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  return v[0] != '0';
}

// A switch that is off by default and on when set: any value turns it on
// except one starting with "0".
inline bool env_switch_set(const char* name) { return env_on_unless_zero(name, false); }

// strtoul / strtoull / strtoll in base 10 of a set variable.
inline std::optional<unsigned long long> env_unsigned(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}
inline std::optional<long long> env_signed(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::strtoll(v, nullptr, 10);
}

}  // namespace tembrisol::v2
