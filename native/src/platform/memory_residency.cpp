/*
 * Wraps the POSIX and Linux calls that keep memory resident: the RLIMIT_MEMLOCK soft and hard
 * limits, mlock of a range, a MADV_WILLNEED read-ahead hint, and the process's mapping count next
 * to the vm.max_map_count cap, both read from /proc. A failing call returns false or -1. The
 * limit-setting and locking calls also pass errno back through an optional pointer.
 */
#include "platform/memory_residency.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tembrisol::v2::platform {

namespace {
// RLIM_INFINITY and UINT64_MAX stand for each other, so an unlimited limit that is queried and
// then set again stays unlimited.
uint64_t from_rlim(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }
rlim_t to_rlim(uint64_t v) { return v == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(v); }
}  // namespace

bool query_lock_limit(LockLimit& out) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_MEMLOCK, &rl) != 0) return false;
  out.soft = from_rlim(rl.rlim_cur);
  out.hard = from_rlim(rl.rlim_max);
  return true;
}

bool set_lock_limit(const LockLimit& limit, unsigned long* error) {
  struct rlimit rl {};
  rl.rlim_cur = to_rlim(limit.soft);
  rl.rlim_max = to_rlim(limit.hard);
  if (::setrlimit(RLIMIT_MEMLOCK, &rl) == 0) return true;
  if (error) *error = static_cast<unsigned long>(errno);
  return false;
}

bool lock_pages(const void* address, size_t bytes, unsigned long* error) {
  if (::mlock(address, bytes) == 0) return true;
  if (error) *error = static_cast<unsigned long>(errno);
  return false;
}

size_t page_size() noexcept {
  static const size_t size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and 4096 is used in that case, so callers never get zero.
    return v > 0 ? static_cast<size_t>(v) : size_t{4096};
  }();
  return size;
}

bool prefetch_range(const void* address, size_t bytes) noexcept {
  if (address == nullptr || bytes == 0) return false;
  const uintptr_t page = page_size();
  // madvise needs a page-aligned start, so the start is rounded down while the end stays exact;
  // with 4096-byte pages, address 0x1234 and 100 bytes give start 0x1000 and length 0x298.
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(address) + bytes;
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_WILLNEED) == 0;
}

int64_t process_mapping_count() noexcept {
  // The e in the mode is the glibc close-on-exec flag. Each mapping is one line, so counting
  // newline bytes in 4 KiB chunks counts the mappings without parsing them.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return -1;
  int64_t lines = 0;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, maps)) > 0) {
    for (size_t i = 0; i < got; ++i) lines += buffer[i] == '\n' ? 1 : 0;
  }
  std::fclose(maps);
  return lines;
}

int64_t process_mapping_limit() noexcept {
  std::FILE* file = std::fopen("/proc/sys/vm/max_map_count", "re");
  if (file == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(file, "%lld", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

}  // namespace tembrisol::v2::platform
