// Lowers the process's file-size limit for one scope: a write that would take
// a regular file past the limit fails (SIGXFSZ is ignored meanwhile, so the
// write reports the error instead of ending the process), as on a full disk,
// whatever the process's rights. The limit and the signal are restored after.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace tembrisol::test {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~ScopedFileSizeLimit() {
    if (active_) ::setrlimit(RLIMIT_FSIZE, &old_);
    if (previous_ != SIG_ERR) std::signal(SIGXFSZ, previous_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  bool active() const { return active_; }

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_ERR;
  bool active_ = false;
};

}  // namespace tembrisol::test
