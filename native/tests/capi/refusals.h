// A table of refusals through the C interface: each call returns -1 and its
// last-error text starts with the refusal's own text and holds the pieces
// that say what failed and where.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tembrisol.h"

namespace tembrisol::test {

struct Refusal {
  std::string what;
  std::function<int()> call;
  // The first fragment starts the text; the others appear somewhere in it.
  std::vector<std::string> fragments;
};

inline void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    const std::string text = tembrisol_v2_last_error();
    ASSERT_FALSE(c.fragments.empty());
    EXPECT_EQ(text.rfind(c.fragments[0], 0), 0u) << c.what << ": " << text;
    for (size_t i = 1; i < c.fragments.size(); ++i) {
      EXPECT_NE(text.find(c.fragments[i]), std::string::npos)
          << c.what << ": \"" << c.fragments[i] << "\" is not in: " << text;
    }
  }
}

}  // namespace tembrisol::test
