/*
 * Defines every declared IQ codebook array, each 64-byte aligned, from the shared include.
 */
#include "quant/iq_tables.h"

namespace tembrisol::v2 {

#define TEMBRISOL_IQ_TABLE(ctype, name, count, ...) alignas(64) const ctype name[count] = {__VA_ARGS__};
#include "kernels/iq/iq_codebooks.inc"

}  // namespace tembrisol::v2
