// The JSON reader and its accessors on the input bytes (not NUL-terminated).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's length, so a read past the end is caught.
  std::vector<char> text(data, data + size);
  try {
    const tembrisol::v2::JsonValue root = tembrisol::v2::parse_json(text.data(), text.size());
    (void)tembrisol::v2::json_uint(root, 0);
    (void)tembrisol::v2::json_number(root, 0.0);
    for (uint64_t i = 0; i < tembrisol::v2::json_size(root); ++i) {
      (void)tembrisol::v2::json_uint(tembrisol::v2::json_element(root, i), 0);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
