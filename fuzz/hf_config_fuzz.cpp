// Hugging Face config.json and generation_config.json readers on the input
// as JSON text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "model/hf_config.h"
#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-length copy of the input, so any read past the end falls outside the buffer.
  std::vector<char> text(data, data + size);
  tembrisol::v2::JsonValue root;
  try {
    root = tembrisol::v2::parse_json(text.data(), text.size());
  } catch (const std::exception&) {
    return 0;
  }
  // Caught on its own, so a rejected config still lets the generation-config reader run on the
  // same root.
  try {
    (void)tembrisol::v2::read_hf_config(root);
  } catch (const std::exception&) {
  }
  int32_t eos = 0;
  (void)tembrisol::v2::read_generation_eos(root, &eos);
  return 0;
}
