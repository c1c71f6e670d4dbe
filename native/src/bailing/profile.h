// Opt-in wall-clock profile of the Bailing runtime (TEMBRISOL_BAILING_PROFILE
// starting with "1", read once per process): scoped timers add seconds into
// twelve process-wide buckets, two counters count positions and layer-tokens,
// and every destroy prints the running totals. Off, a timer stores a pointer
// and a zero and reads no clock.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tembrisol::v2 {

enum class BailingBucket : int {
  Projections,
  KdaSequential,
  MlaSequential,
  MoeTotal,
  MoeRouting,
  MoeGatherScatter,
  MoeExpertMatmuls,
  MoeShared,
  DenseFfn,
  Norms,
  LmHead,
  EmbeddingGather,
  Count,
};

bool bailing_profile_enabled() noexcept;

// The process-wide accumulators (never reset).
double& bailing_profile_seconds(BailingBucket bucket) noexcept;
uint64_t& bailing_profile_positions() noexcept;
uint64_t& bailing_profile_layer_tokens() noexcept;
const char* bailing_profile_label(BailingBucket bucket) noexcept;

double bailing_profile_now() noexcept;

class BailingProfileTimer {
 public:
  // Starts at once when `start` is true (and profiling is on).
  explicit BailingProfileTimer(BailingBucket bucket, bool start = true) noexcept
      : bucket_(&bailing_profile_seconds(bucket)) {
    if (start) this->start();
  }
  ~BailingProfileTimer() { stop(); }
  BailingProfileTimer(const BailingProfileTimer&) = delete;
  BailingProfileTimer& operator=(const BailingProfileTimer&) = delete;

  void start() noexcept {
    if (bailing_profile_enabled()) {
      start_ = bailing_profile_now();
      running_ = true;
    }
  }
  // Adds the time since start once; returns the bucket's new value (0 when
  // profiling is off or the timer was not running).
  double stop() noexcept {
    if (!running_) return 0.0;
    running_ = false;
    *bucket_ += bailing_profile_now() - start_;
    return *bucket_;
  }

 private:
  double* bucket_;
  double start_ = 0.0;
  bool running_ = false;
};

// Adds to the counters when profiling is on.
void bailing_profile_count(uint64_t positions, uint64_t layer_tokens) noexcept;

// Writes the report to `out` (nothing when the accounted total is not
// positive). Destroy prints it to standard error.
void bailing_profile_report(std::FILE* out);

}  // namespace tembrisol::v2
