/*
 * Counts bytes with saturating 64-bit arithmetic, so UINT64_MAX stands for any amount past 64
 * bits, and builds the refusal and out-of-memory texts from those counts; check_memory_need throws
 * when a count exceeds the machine's memory.
 */
#include "errors/memory_need.h"

namespace tembrisol::v2 {

uint64_t bytes_product(std::initializer_list<uint64_t> factors) noexcept {
  uint64_t product = 1;
  for (uint64_t f : factors) {
    // A zero factor makes the product 0 even after saturation: {UINT64_MAX, 2, 0} gives 0.
    if (f == 0) return 0;
    // Tested before multiplying: 2^40 then 2^30 finds 2^40 > UINT64_MAX / 2^30, so the product
    // saturates and stays there.
    if (product > UINT64_MAX / f) product = UINT64_MAX;
    else product *= f;
  }
  return product;
}

uint64_t bytes_sum(std::initializer_list<uint64_t> terms) noexcept {
  uint64_t sum = 0;
  for (uint64_t t : terms) sum = t > UINT64_MAX - sum ? UINT64_MAX : sum + t;
  return sum;
}

std::string allocation_need_text(const std::string& text, const std::string& what, uint64_t bytes) {
  const std::string need =
      bytes == UINT64_MAX ? "more than " + std::to_string(UINT64_MAX) : std::to_string(bytes);
  return text + ": " + what + " needs " + need + " bytes";
}

std::string memory_need_text(const std::string& text, const std::string& what, uint64_t bytes,
                             uint64_t machine_bytes) {
  return allocation_need_text(text, what, bytes) + ", more than the machine's " + std::to_string(machine_bytes) +
         " bytes of memory";
}

void check_memory_need(const std::string& text, const std::string& what, uint64_t bytes, uint64_t machine_bytes) {
  if (bytes > machine_bytes) throw std::runtime_error(memory_need_text(text, what, bytes, machine_bytes));
}

std::string out_of_memory_text(const std::string& what) { return "out of memory while " + what; }

}  // namespace tembrisol::v2
