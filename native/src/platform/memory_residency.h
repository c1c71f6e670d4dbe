// Thin wrappers over page locking: how much memory the process may lock, and
// locking a range so that it stays resident.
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

}  // namespace tembrisol::v2::platform
