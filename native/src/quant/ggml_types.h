// GGML tensor type ids and their block sizes, shared by the model readers,
// the host kernels and the kernel-name table.
#pragma once

#include <cstdint>
#include <string>

namespace tembrisol::v2 {

// Ids in the published GGML numbering; 40 (NVFP4) and 42 (Q2_0) are ours.
// Values read from files may lie outside the named ones: always look them up.
enum class GgmlType : int32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  IQ2_XXS = 16,
  IQ2_XS = 17,
  IQ3_XXS = 18,
  IQ1_S = 19,
  IQ4_NL = 20,
  IQ3_S = 21,
  IQ2_S = 22,
  IQ4_XS = 23,
  I8 = 24,
  I16 = 25,
  I32 = 26,
  I64 = 27,
  F64 = 28,
  IQ1_M = 29,
  BF16 = 30,
  MXFP4 = 39,
  NVFP4 = 40,
  Q2_0 = 42,
};

struct GgmlTypeTraits {
  GgmlType type;
  const char* name;       // the GGUF spelling: "F32", "Q4_K", "IQ2_XXS", "NVFP4", ...
  uint32_t block_values;  // values per block (1 for plain scalars)
  uint32_t block_bytes;   // bytes per block
};

// The traits of every known id (MXFP4 and NVFP4 included), or null.
const GgmlTypeTraits* ggml_type_traits(GgmlType type) noexcept;
inline const GgmlTypeTraits* ggml_type_traits(int32_t id) noexcept {
  return ggml_type_traits(static_cast<GgmlType>(id));
}

// The type's name, or null for an unknown id.
const char* ggml_type_name(GgmlType type) noexcept;

// An id for error texts, number and name: "12 (Q4_K)", "77 (unknown)".
std::string ggml_type_id_text(int32_t id);

// Bytes of n values of type t: (bytes per block) * (n / values per block),
// truncating. Types without a row-width rule here (unknown ids, MXFP4 and
// NVFP4) give 0 and *block_values = 0, which callers read as "no width check".
uint64_t tensor_row_bytes(GgmlType t, uint64_t n, uint32_t* block_values) noexcept;

}  // namespace tembrisol::v2
