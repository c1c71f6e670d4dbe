// The stored types the readers of the bound tensors take, one rule per
// tensor role, and the check that holds every tensor a binder bound to its
// rule at creation. A tensor of another type is refused by name, with its
// type and the types taken, instead of being read as the wrong words (or
// past its end) or failing at the first prompt.
#pragma once

#include <vector>

#include "quant/ggml_types.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// How the runtime reads a bound tensor.
enum class TensorReader : uint8_t {
  Vector,       // f32 words on the device: norms, biases, scales
  Convolution,  // widened to f32 when prepared
  Matrix,       // the dense projections, by type
  DraftMatrix,  // the draft block's projections: by type, or converted to Q8_0 at prepare
  SharedGate,   // the shared expert's gate vector: f32 or bf16 words
  HostRows,     // the host's row decoders: routed and value experts, the PLE table
  Table,        // the token embedding gather
  Head,         // the LM-head argmax
};

// The stored types a reader takes, in the kernel table's order.
std::vector<GgmlType> reader_types(TensorReader reader);

// Throws for the first tensor the binder bound (globals, every layer, the
// draft block, the shared-expert scales the Qwen binder reads by name)
// whose stored type its reader does not take. The head and the embedding
// table are refused with the texts the kernel choice throws, naming the
// tensor and the types that run; the others name the tensor, its type and
// the types taken. Gemma 4 holds its tensors to Q4_0 and f32 itself
// (check_gemma4_weight_types).
void check_bound_tensor_types(const NativeRuntime& rt);

}  // namespace tembrisol::v2
