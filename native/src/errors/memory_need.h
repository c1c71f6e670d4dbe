// Memory a host's numbers ask for, counted before anything is allocated: the
// bytes in 64 bits with overflow saturating at UINT64_MAX (more than any
// machine holds), and the refusal of what cannot fit, "<family text>: <what>
// needs N bytes, more than the machine's M bytes of memory". An allocation
// that fails all the same says what it was for and how much it asked,
// "<failure text>: <what> needs N bytes"; a std::bad_alloc that still happens
// while a creation or request allocates becomes "out of memory while <what>".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

namespace tembrisol::v2 {

// The product of the factors, UINT64_MAX when it does not fit in 64 bits.
uint64_t bytes_product(std::initializer_list<uint64_t> factors) noexcept;

// The sum of the terms, UINT64_MAX when it does not fit in 64 bits.
uint64_t bytes_sum(std::initializer_list<uint64_t> terms) noexcept;

// Throws the refusal above when `bytes` exceeds `machine_bytes` (the
// machine's physical memory, platform/cpu_topology.h).
void check_memory_need(const std::string& text, const std::string& what, uint64_t bytes, uint64_t machine_bytes);

// The refusal's own text, for callers that report without throwing.
std::string memory_need_text(const std::string& text, const std::string& what, uint64_t bytes,
                             uint64_t machine_bytes);

// "<text>: <what> needs N bytes" (N past 64 bits reads "more than
// 18446744073709551615"), for an allocation that failed.
std::string allocation_need_text(const std::string& text, const std::string& what, uint64_t bytes);

// "out of memory while <what>".
std::string out_of_memory_text(const std::string& what);

// Runs the body; a std::bad_alloc from it becomes "out of memory while
// <what>".
template <typename Body>
decltype(auto) while_allocating(const std::string& what, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(out_of_memory_text(what));
  }
}

}  // namespace tembrisol::v2
