// GGUF reader: fills a model whose file is already mapped with its header,
// known metadata keys, tensor table and architecture configuration. Versions
// 2 and 3; the file is outside input and every read is bounds-checked.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace tembrisol::v2 {

// GGUF metadata value types, in the published numbering.
enum GgufValueType : uint32_t {
  kGgufUint8 = 0,
  kGgufInt8 = 1,
  kGgufUint16 = 2,
  kGgufInt16 = 3,
  kGgufUint32 = 4,
  kGgufInt32 = 5,
  kGgufFloat32 = 6,
  kGgufBool = 7,
  kGgufString = 8,
  kGgufArray = 9,
  kGgufUint64 = 10,
  kGgufInt64 = 11,
  kGgufFloat64 = 12,
};

// Most tensor dimensions a GGUF tensor may have.
constexpr uint32_t kGgufMaxDims = 4;

struct GgufCursor {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  const uint8_t* start = nullptr;  // the file's first byte, for offsets in error texts; may be null
};

// Reads the model's mapped bytes (map_base, file_bytes) into the model.
// Throws std::runtime_error at the first fault; the caller destroys the
// half-filled model.
void read_gguf(TembrisolV2Model& model);

// Skips one metadata value of the given type; arrays may nest three levels
// below the outermost one.
void gguf_skip_value(GgufCursor& cursor, uint32_t type, int depth);

}  // namespace tembrisol::v2
