// Host quantized-format exports: the CPU feature word and the weight-type
// query. Neither can fail, so neither is guarded.
#include "quant/cpu_features.h"
#include "quant/weight_type_kernels.h"
#include "tembrisol.h"

TEMBRISOL_API uint32_t tembrisol_cpu_features(void) { return tembrisol::v2::cpu_features(); }

TEMBRISOL_API int tembrisol_v2_quant_supported(int32_t type) {
  return tembrisol::v2::weight_type_host_decodable(static_cast<tembrisol::v2::GgmlType>(type)) ? 1 : 0;
}
