// Every case of both Bailing fixtures: all prompt cases with their whole
// greedy continuations, every MTP case and the snapshot case. Labelled
// "long": it runs only with TEMBRISOL_LONG_TESTS=1.
#include <gtest/gtest.h>


#include "bailing_fixture_checks.h"
#include "support/long_tests.h"

using namespace tembrisol::test;

namespace {

void check_every_case() {
  for (const char* name : {"bailing-tiny", "bailing-tiny-safe-gate"}) {
    BailingFixtureModel f;
    std::string why;
    if (!open_bailing_fixture(name, f, &why)) GTEST_SKIP() << why;
    for (const BailingCase& c : f.cases.prompts) {
      check_bailing_prompt_case(f.model, c, c.forward.greedy_ids.size());
      if (c.mtp_first_draft >= 0) check_bailing_mtp_case(f.model, c);
    }
    for (const BailingSnapshotCase& s : f.cases.snapshots) check_bailing_snapshot_case(f.model, s);
  }
}

}  // namespace

TEST(BailingFixtureLong, EveryCase) {
  if (!long_tests_enabled()) GTEST_SKIP() << "set TEMBRISOL_LONG_TESTS=1 to run every case";
  check_every_case();
}

TEST(BailingFixtureLong, EveryCaseOnTheEmulatedDevice) {
  if (!long_tests_enabled()) GTEST_SKIP() << "set TEMBRISOL_LONG_TESTS=1 to run every case";
  BailingFixtureOnDevice device;
  check_every_case();
}
