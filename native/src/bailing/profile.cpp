/*
 * Holds the process-wide storage and report of the opt-in Bailing profile. Timers and counters add
 * into plain globals that are never reset. bailing_profile_report sums the top-level buckets and
 * prints every bucket in seconds and as a share of that sum.
 */
#include "bailing/profile.h"

#include <chrono>
#include <cstdlib>

namespace tembrisol::v2 {

namespace {

double g_seconds[static_cast<int>(BailingBucket::Count)] = {};
uint64_t g_positions = 0;
uint64_t g_layer_tokens = 0;

// One label per bucket, in enum order; the static_assert below stops the build if the two lists
// differ in length.
const char* const kLabels[] = {
    "projections (batched)",
    "KDA conv+recurrence (sequential)",
    "MLA rope+attention (sequential)",
    "MoE total",
    "  .. routing",
    "  .. gather/scatter",
    "  .. expert matmuls",
    "  .. shared expert",
    "dense FFN",
    "norms",
    "lm head (+ final norm)",
    "embedding gather",
};
static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == static_cast<size_t>(BailingBucket::Count));

}  // namespace

bool bailing_profile_enabled() noexcept {
  // The environment is read once, on the first call. Only the first character is compared with
  // '1', so "10" also turns profiling on while "true" does not.
  static const bool enabled = [] {
    const char* v = std::getenv("TEMBRISOL_BAILING_PROFILE");
    return v != nullptr && v[0] == '1';
  }();
  return enabled;
}

double& bailing_profile_seconds(BailingBucket bucket) noexcept { return g_seconds[static_cast<int>(bucket)]; }
uint64_t& bailing_profile_positions() noexcept { return g_positions; }
uint64_t& bailing_profile_layer_tokens() noexcept { return g_layer_tokens; }
const char* bailing_profile_label(BailingBucket bucket) noexcept { return kLabels[static_cast<int>(bucket)]; }

// Steady-clock nanoseconds converted to seconds; only the difference between two readings carries
// meaning.
double bailing_profile_now() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e9;
}

void bailing_profile_count(uint64_t positions, uint64_t layer_tokens) noexcept {
  if (!bailing_profile_enabled()) return;
  g_positions += positions;
  g_layer_tokens += layer_tokens;
}

void bailing_profile_report(std::FILE* out) {
  using B = BailingBucket;
  // The total sums only these eight buckets. The four MoE sub-buckets are left out of it but are
  // still printed, as shares of the same total.
  const B top[] = {B::Projections, B::KdaSequential, B::MlaSequential, B::MoeTotal,
                   B::DenseFfn,    B::Norms,         B::LmHead,        B::EmbeddingGather};
  double total = 0.0;
  for (B b : top) total += bailing_profile_seconds(b);
  // The negated test also stops on a NaN total. With profiling off every bucket stays zero, so
  // nothing is printed.
  if (!(total > 0.0)) return;
  std::fprintf(out, "[tembrisol] bailing profile over %llu positions (%llu layer-tokens, %.3f s accounted)\n",
               static_cast<unsigned long long>(g_positions), static_cast<unsigned long long>(g_layer_tokens), total);
  for (int i = 0; i < static_cast<int>(B::Count); ++i) {
    std::fprintf(out, "    %-34s %7.3f s  %5.1f%%\n", kLabels[i], g_seconds[i], g_seconds[i] * 100.0 / total);
  }
  // Prints the average per position; for example, 2.5 s over 500 positions prints 5.000 ms.
  if (g_positions != 0) {
    std::fprintf(out, "    %-34s %7.3f ms\n", "accounted per position", total * 1000.0 / static_cast<double>(g_positions));
  }
}

}  // namespace tembrisol::v2
