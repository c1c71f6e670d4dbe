// A request's generation constraint text, then the gate it starts with fed
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tokenizer/response_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const tembrisol::v2::GenerationConstraint constraint =
        tembrisol::v2::parse_generation_constraint(text);
    tembrisol::v2::ResponseGate gate = tembrisol::v2::make_response_gate(constraint);
    for (unsigned char byte : text) {
      if (!tembrisol::v2::response_gate_accept(gate, byte)) break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
