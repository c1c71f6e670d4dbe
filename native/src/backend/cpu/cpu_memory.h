// The CPU backend's device memory, copies, events and streams. Device memory
// is host memory aligned to 256 bytes; every CPU launch has finished when it
// returns, so streams carry no work and events only take a timestamp. The
// tembrisol_gpu_ exports take these branches when the CPU backend is selected.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// A block of max(n, 1) bytes rounded up to a multiple of 256, aligned to 256;
// null when n is at least 0xFFFFFFFFFFFFFF00 or memory runs out. Filled with
// 0xAB when TEMBRISOL_CPU_POISON begins with "1" (read at the first call).
void* cpu_device_alloc(std::uint64_t bytes) noexcept;
// Frees a block of cpu_device_alloc; null is accepted.
void cpu_device_free(void* block) noexcept;

// Copies bytes (overlapping ranges included, as a device-to-device copy on the
// same buffer may be): -1 when either pointer is null, else 0.
int cpu_copy(void* destination, const void* source, std::uint64_t bytes) noexcept;
// Sets bytes to the value's low byte: -1 for a null block, else 0.
int cpu_fill(void* block, int value, std::uint64_t bytes) noexcept;

// Events and streams are ids from one counter starting at 1, never reused.
int cpu_event_create(std::uint64_t* out) noexcept;
int cpu_timed_event_create(std::uint64_t* out) noexcept;
// Stores the steady-clock time: -1 for an unknown id.
int cpu_event_record(std::uint64_t event) noexcept;
// (end - start) in milliseconds: -1 for a null out, an unknown id or an event
// not yet recorded.
int cpu_event_elapsed(std::uint64_t start, std::uint64_t end, float* out) noexcept;
// Removes an event; unknown ids are ignored. Always 0.
int cpu_event_destroy(std::uint64_t event) noexcept;
int cpu_stream_create(std::uint64_t* out) noexcept;
int cpu_stream_destroy(std::uint64_t stream) noexcept;

}  // namespace tembrisol::v2
