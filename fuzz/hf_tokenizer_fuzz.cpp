// tokenizer.json reader on the input as JSON text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "text/json.h"
#include "tokenizer/hf_tokenizer_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-length copy of the input, so any read past the end falls outside the buffer.
  std::vector<char> text(data, data + size);
  try {
    // A parse failure throws here and skips the tokenizer reader.
    const tembrisol::v2::JsonValue root = tembrisol::v2::parse_json(text.data(), text.size());
    (void)tembrisol::v2::read_hf_tokenizer_json(root, 0);
  } catch (const std::exception&) {
  }
  return 0;
}
