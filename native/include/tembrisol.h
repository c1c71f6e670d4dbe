/*
 * Tembrisol: native inference library, flat C interface.
 *
 * Conventions
 * - Guarded exports return 0 on success and -1 on failure; the reason is the
 *   calling thread's text, read with tembrisol_v2_last_error(). A success
 *   never clears that text.
 * - Free and destroy exports accept NULL, return nothing and never fail.
 * - Operator exports (tembrisol_gpu_, tembrisol_backend_, tembrisol_cpu_,
 *   tembrisol_q4_, tembrisol_delta_) return status codes and leave the text
 *   alone.
 * - Text is NUL-terminated UTF-8. Output buffers are owned by the caller and
 *   come with explicit capacities.
 *
 * This header is valid C99 and C++.
 */
#ifndef TEMBRISOL_H
#define TEMBRISOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TEMBRISOL_EXTERN_C extern "C"
#else
#define TEMBRISOL_EXTERN_C
#endif

/* The one export macro: every public function is declared through it. */
#if defined(_WIN32)
#define TEMBRISOL_API TEMBRISOL_EXTERN_C __declspec(dllexport)
#else
#define TEMBRISOL_API TEMBRISOL_EXTERN_C __attribute__((visibility("default")))
#endif

/* Compile-time size check usable from C99 and C++. */
#define TEMBRISOL_SIZE_CHECK(type, bytes) \
  typedef char tembrisol_size_check_##type[(sizeof(type) == (bytes)) ? 1 : -1]

/* Interface version returned by tembrisol_v2_version(). */
#define TEMBRISOL_V2_INTERFACE_VERSION 6

/* ---------------------------------------------------------------------------
 * Frame: version, record sizes, last error
 * ------------------------------------------------------------------------- */

/* The calling thread's last failure text; "" before its first failure. The
 * pointer stays valid until the thread's next failure or its end. */
TEMBRISOL_API const char* tembrisol_v2_last_error(void);
/* 6. */
TEMBRISOL_API int tembrisol_v2_version(void);
/* Byte size of the runtime information record (1360). */
TEMBRISOL_API size_t tembrisol_v2_runtime_info_size(void);
/* Byte size of the runtime options record (136). */
TEMBRISOL_API size_t tembrisol_v2_runtime_options_size(void);

/* ---------------------------------------------------------------------------
 * Host quantized formats: CPU feature word, weight-type support
 * ------------------------------------------------------------------------- */

/* CPU feature word: 1 AVX2 kernels, 2 AVX-512 kernels, 4 AVX-VNNI, 8 AVX-512
 * VNNI. Probed at load; TEMBRISOL_CPU_BACKEND ("scalar", "avx2", "avx512")
 * lowers it. */
TEMBRISOL_API uint32_t tembrisol_cpu_features(void);
/* 1 when the host matrix-vector exports accept weights of this GGML type. */
TEMBRISOL_API int tembrisol_v2_quant_supported(int32_t type);

#endif /* TEMBRISOL_H */
