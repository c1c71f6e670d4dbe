// Native CPU form of the Q8_0 token embedding: one row of the table decoded
// to f32, value by value as the corpus kernel decodes it (code times the f16
// scale of its 34-byte block). Element e of the table is token x hidden +
// column in 64 bits, so rows that straddle blocks decode as they do there.
// One row is a few kilobytes: it runs on the calling thread.
#include <cstdint>
#include <cstring>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

void native_qwen_q8_embedding(const LaunchGeometry*, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int token = launch_arg<int>(args, 2);
  const int hidden = launch_arg<int>(args, 3);
  const std::int64_t start = static_cast<std::int64_t>(token) * hidden;
  for (int column = 0; column < hidden; ++column) {
    const std::int64_t e = start + column;
    const std::uint8_t* block = packed + (e >> 5) * 34;
    std::uint16_t scale_bits;
    std::memcpy(&scale_bits, block, 2);
    output[column] = static_cast<float>(static_cast<std::int8_t>(block[2 + (e & 31)])) * qwen_half_value(scale_bits);
  }
}

}  // namespace tembrisol::v2
