/*
 * Reports that the multi-sequence decode is built in; the answer is always true.
 */
#include "runtime/engine/batch_decode.h"

namespace tembrisol::v2 {

bool batch_decode_available() { return true; }

}  // namespace tembrisol::v2
