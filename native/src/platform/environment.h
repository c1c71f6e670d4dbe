// The runtime's reading of environment variables, by the rules its knobs
// use: a switch tests the first character of its value, and a value starting
// with "0" is off; a number is a whole decimal number within the variable's
// range, and any other value is named on stderr with what is used instead.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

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

// A whole decimal number: blanks and a sign before the digits (as atoi reads
// them) and nothing after; values past the 64-bit range saturate.
std::optional<long long> whole_number(const char* text);

// How a numeric variable is read. Values from `first` to `last` (in steps of
// `step` from `first`) are taken as they are; one that is not a whole number
// gets the caller's default, and one outside them the nearer end when
// `clamp` is set, else the caller's default.
struct WholeRule {
  long long first = 0;
  long long last = LLONG_MAX;
  bool clamp = false;
  std::string otherwise{};  // the caller's default, for the notice: "the default 2000", "no cap"
  std::string want{};       // what the variable takes, when not "a whole number from F to L"
  long long step = 1;
};

// The value a variable's text gives under the rule (none: unset, or the
// caller's default), and the notice a value not taken as it is owes:
// "[tembrisol] NAME="text" ignored (want ...); uses ...\n" or
// "[tembrisol] NAME="text" is more than L; uses L\n".
struct WholeSetting {
  std::optional<long long> value;
  std::string notice;
};
WholeSetting whole_setting(const char* name, const char* text, const WholeRule& rule);

// whole_setting of a text read from the variable `name`, with its notice
// printed once.
std::optional<long long> whole_from(const char* name, const char* text, const WholeRule& rule);

// whole_from of the variable's value now.
inline std::optional<long long> env_whole(const char* name, const WholeRule& rule) {
  return whole_from(name, std::getenv(name), rule);
}

// Writes a notice to stderr once per process: the same text again (the same
// variable with the same value) prints nothing. Never throws.
void print_notice_once(const std::string& text) noexcept;

}  // namespace tembrisol::v2
