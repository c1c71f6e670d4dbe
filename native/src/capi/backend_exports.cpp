// Backend choice exports: operator-interface status codes, no guard needed
// (nothing here can throw). A refused choice also leaves its reason as the
// thread's last-error text: hosts call this first and read that text.
#include <cstdio>

#include "tembrisol.h"
#include "backend/cpu/backend_select.h"
#include "errors/last_error.h"

TEMBRISOL_API int tembrisol_backend_select(int backend) {
  const int status = tembrisol::v2::select_backend(backend);
  if (status != 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "tembrisol_backend_select: backend %d is neither 0 (the GPU) nor 1 (the CPU); the backend stays %d",
                  backend, tembrisol::v2::active_backend());
    tembrisol::v2::set_last_error(text);
  }
  return status;
}

TEMBRISOL_API int tembrisol_backend_active(void) { return tembrisol::v2::active_backend(); }

TEMBRISOL_API int tembrisol_backend_is_cpu(void) {
  return tembrisol::v2::backend_is_cpu() ? 1 : 0;
}
