// The first exception thrown inside an OpenMP region, kept for the thread
// that opened the region. An exception must never leave a region (that ends
// the process), so region bodies catch into this record and the opening
// thread rethrows after the region has closed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tembrisol::v2 {

class RegionFailure {
 public:
  // Inside a catch block of a region body.
  void capture() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (!error_) error_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }
  // Lets the other threads of the region skip their remaining items.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  // On the opening thread, after the region.
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex lock_;
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace tembrisol::v2
