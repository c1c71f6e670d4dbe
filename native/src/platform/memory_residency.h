// Thin wrappers over page residency: how much memory the process may lock,
// locking a range so that it stays resident, asking for a range to be read
// ahead, and how many mappings the process holds against the system's cap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tembrisol::v2::platform {

struct LockLimit {
  uint64_t soft = 0;  // UINT64_MAX means unlimited
  uint64_t hard = 0;
};

// The process's locked-memory limit; false when it cannot be read.
bool query_lock_limit(LockLimit& out);

// Sets the locked-memory limit; false with *error set to the system's error
// code when refused.
bool set_lock_limit(const LockLimit& limit, unsigned long* error);

// Locks [address, address + bytes) into memory; false with *error set when
// refused. Locks end when the range is unmapped.
bool lock_pages(const void* address, size_t bytes, unsigned long* error);

// The system's page size, read once.
size_t page_size() noexcept;

// Asks the system to read [address, address + bytes) ahead (the range is
// widened to whole pages); false when the request is refused. Only a hint:
// nothing changes what the range holds.
bool prefetch_range(const void* address, size_t bytes) noexcept;

// The mappings the process holds now (the lines of /proc/self/maps); -1 when
// they cannot be read.
int64_t process_mapping_count() noexcept;

// The system's cap on a process's mappings (vm.max_map_count); -1 when it
// cannot be read.
int64_t process_mapping_limit() noexcept;

}  // namespace tembrisol::v2::platform
