// Backend choice exports: operator-interface status codes, no guard needed
// (nothing here can throw).
#include "tembrisol.h"
#include "backend/cpu/backend_select.h"

TEMBRISOL_API int tembrisol_backend_select(int backend) {
  return tembrisol::v2::select_backend(backend);
}

TEMBRISOL_API int tembrisol_backend_active(void) { return tembrisol::v2::active_backend(); }

TEMBRISOL_API int tembrisol_backend_is_cpu(void) {
  return tembrisol::v2::backend_is_cpu() ? 1 : 0;
}
