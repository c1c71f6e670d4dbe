/*
 * Maps GGML type ids to a name and a block geometry through one constant table. Every lookup here
 * is a linear search of that table, so a type absent from it reads as unknown to the name lookup,
 * the error text and the row-byte count alike.
 */
#include "quant/ggml_types.h"

#include <string>

namespace tembrisol::v2 {
namespace {

// Each row is type, GGUF name, values per block and bytes per block, so Q4_K packs 256 values into
// 144 bytes. The search takes the first match, so row order would matter only if a type were
// listed twice.
constexpr GgmlTypeTraits kGgmlTypes[] = {
    {GgmlType::F32, "F32", 1, 4},
    {GgmlType::F16, "F16", 1, 2},
    {GgmlType::Q4_0, "Q4_0", 32, 18},
    {GgmlType::Q4_1, "Q4_1", 32, 20},
    {GgmlType::Q5_0, "Q5_0", 32, 22},
    {GgmlType::Q5_1, "Q5_1", 32, 24},
    {GgmlType::Q8_0, "Q8_0", 32, 34},
    {GgmlType::Q8_1, "Q8_1", 32, 36},
    {GgmlType::Q2_K, "Q2_K", 256, 84},
    {GgmlType::Q3_K, "Q3_K", 256, 110},
    {GgmlType::Q4_K, "Q4_K", 256, 144},
    {GgmlType::Q5_K, "Q5_K", 256, 176},
    {GgmlType::Q6_K, "Q6_K", 256, 210},
    {GgmlType::Q8_K, "Q8_K", 256, 292},
    {GgmlType::IQ2_XXS, "IQ2_XXS", 256, 66},
    {GgmlType::IQ2_XS, "IQ2_XS", 256, 74},
    {GgmlType::IQ3_XXS, "IQ3_XXS", 256, 98},
    {GgmlType::IQ1_S, "IQ1_S", 256, 50},
    {GgmlType::IQ4_NL, "IQ4_NL", 32, 18},
    {GgmlType::IQ3_S, "IQ3_S", 256, 110},
    {GgmlType::IQ2_S, "IQ2_S", 256, 82},
    {GgmlType::IQ4_XS, "IQ4_XS", 256, 136},
    {GgmlType::I8, "I8", 1, 1},
    {GgmlType::I16, "I16", 1, 2},
    {GgmlType::I32, "I32", 1, 4},
    {GgmlType::I64, "I64", 1, 8},
    {GgmlType::F64, "F64", 1, 8},
    {GgmlType::IQ1_M, "IQ1_M", 256, 56},
    {GgmlType::BF16, "BF16", 1, 2},
    {GgmlType::MXFP4, "MXFP4", 32, 17},
    {GgmlType::NVFP4, "NVFP4", 64, 36},
    {GgmlType::Q2_0, "Q2_0", 64, 18},
};

}  // namespace

const GgmlTypeTraits* ggml_type_traits(GgmlType type) noexcept {
  for (const GgmlTypeTraits& row : kGgmlTypes) {
    if (row.type == type) return &row;
  }
  // Ids read from files that match no row land here, including ones outside the enum's named
  // values.
  return nullptr;
}

const char* ggml_type_name(GgmlType type) noexcept {
  const GgmlTypeTraits* row = ggml_type_traits(type);
  return row ? row->name : nullptr;
}

std::string ggml_type_id_text(int32_t id) {
  const char* name = ggml_type_name(static_cast<GgmlType>(id));
  // For example, id 12 gives "12 (Q4_K)" and an id with no row gives "77 (unknown)".
  return std::to_string(id) + " (" + (name != nullptr ? name : "unknown") + ")";
}

uint64_t tensor_row_bytes(GgmlType t, uint64_t n, uint32_t* block_values) noexcept {
  const GgmlTypeTraits* row = ggml_type_traits(t);
  // The row-width table leaves the two FP4 types out: their rows are checked
  // by the kernels that read them, not by the file readers.
  if (row == nullptr || t == GgmlType::MXFP4 || t == GgmlType::NVFP4) {
    if (block_values) *block_values = 0;
    return 0;
  }
  if (block_values) *block_values = row->block_values;
  // The block count truncates: 300 Q4_K values give 300 / 256 = 1 block, or 144 bytes, and fewer
  // than 256 values give 0.
  return static_cast<uint64_t>(row->block_bytes) * (n / row->block_values);
}

}  // namespace tembrisol::v2
