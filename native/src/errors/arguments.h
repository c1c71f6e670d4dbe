// Argument refusals that name the argument: the family's text, then what is
// wrong with which argument ("invalid native Qwen task arguments: the prompt
// is null"), so that a host sees which of its arguments to fix.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace tembrisol::v2 {

struct ArgumentCheck {
  bool bad;
  const char* says;  // "the prompt is null", "max_new_tokens is 0"
};

// Throws "<text>: <says>" for the first bad argument, in the order given.
inline void check_arguments(const char* text, std::initializer_list<ArgumentCheck> checks) {
  for (const ArgumentCheck& c : checks) {
    if (c.bad) throw std::runtime_error(std::string(text) + ": " + c.says);
  }
}

// A count or index outside its range, for the checks above: "layer is 5,
// outside 0..3".
inline std::string range_text(const char* name, long long value, long long first, long long last) {
  return std::string(name) + " is " + std::to_string(value) + ", outside " + std::to_string(first) + ".." +
         std::to_string(last);
}

// A number as a host wrote it, for refusal texts: 0.5, -inf, nan.
inline std::string float_text(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

}  // namespace tembrisol::v2
