// Native CPU forms of the small copies around the draft head: one vector
// copied, and two vectors laid end to end. Plain byte copies, so the results
// are the emulated kernels' bits; a count below 1 copies nothing.
#include <cstddef>
#include <cstring>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {

void native_qwen_copy_vector(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int elements = launch_arg<int>(args, 2);
  if (elements <= 0) return;
  std::memmove(output, input, sizeof(float) * static_cast<std::size_t>(elements));
}

// output[0 .. n) = left, output[n .. 2n) = right.
void native_qwen_concat_pair(const LaunchGeometry*, void** args) {
  const auto* left = launch_arg<const float*>(args, 0);
  const auto* right = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int elements = launch_arg<int>(args, 3);
  if (elements <= 0) return;
  const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(elements);
  std::memcpy(output, left, bytes);
  std::memcpy(output + elements, right, bytes);
}

}  // namespace tembrisol::v2
