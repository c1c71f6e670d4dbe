// Pack cache reader on the input bytes as a mapped pack. The expected key is
// taken from the input itself so that mutations get past the key check.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/pack_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t key = 0;
  if (size >= 24) std::memcpy(&key, data + 16, 8);
  tembrisol::v2::PackTable table;
  (void)tembrisol::v2::read_pack_cache(data, size, key, table);
  return 0;
}
