// The switch of the long tests: they run only when TEMBRISOL_LONG_TESTS
// starts with "1" (each skips otherwise, with a short version in the
// default suite).
#pragma once

#include <cstdlib>

namespace tembrisol::test {

inline bool long_tests_enabled() {
  const char* wanted = std::getenv("TEMBRISOL_LONG_TESTS");
  return wanted != nullptr && wanted[0] == '1';
}

}  // namespace tembrisol::test
