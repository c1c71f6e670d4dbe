// The reading of a switch that is off by default and on when set.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.h"
#include "support/scoped_env.h"

namespace {

TEST(EnvironmentSwitch, SetIsOnUnlessTheValueStartsWithZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true}, {"yes", true}, {"", true},    {"2", true},
      {"0", false},          {"00", false}, {"0x1", false}, {" 0", true},
  };
  for (const Case& c : cases) {
    const tembrisol::test::ScopedEnv env("TEMBRISOL_TEST_SWITCH", c.value);
    EXPECT_EQ(tembrisol::v2::env_switch_set("TEMBRISOL_TEST_SWITCH"), c.on) << (c.value ? '"' + *c.value + '"' : "(unset)");
  }
}

}  // namespace
