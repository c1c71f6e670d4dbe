// The single-token CPU MoE profile export: prints to standard error, never
// fails.
#include "runtime/experts/moe_profile.h"
#include "tembrisol.h"

TEMBRISOL_API void tembrisol_moe_profile_dump(void) {
  try {
    tembrisol::v2::dump_token_moe_profile();
  } catch (...) {
  }
}
