// The CPU launch profile export: prints to standard error, never fails.
#include "tembrisol.h"
#include "backend/cpu/cpu_profile.h"

TEMBRISOL_API void tembrisol_cpu_profile_dump(void) { tembrisol::v2::cpu_profile_dump(); }
