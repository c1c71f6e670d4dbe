/*
 * Turns option text into bounded numbers. On any refusal it prints the flag, the text and the
 * accepted range, returns -1 and leaves *value untouched; on success it stores the value and
 * returns 0. Whole numbers accept only an optional minus sign and decimal digits, then are checked
 * for overflow, range and multiple; host_parse_whole is the multiple-1 case.
 */
#include "host_args.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The message names the step size only when multiple exceeds 1. */
static int refuse_whole(const char* flag, const char* text, const char* why, uint64_t multiple, uint64_t min,
                        uint64_t max) {
  if (multiple > 1) {
    fprintf(stderr, "%s \"%s\": %s; it takes a multiple of %llu from %llu to %llu\n", flag, text, why,
            (unsigned long long)multiple, (unsigned long long)min, (unsigned long long)max);
  } else {
    fprintf(stderr, "%s \"%s\": %s; it takes a whole number from %llu to %llu\n", flag, text, why,
            (unsigned long long)min, (unsigned long long)max);
  }
  return -1;
}

int host_parse_multiple(const char* flag, const char* text, uint64_t multiple, uint64_t min, uint64_t max,
                        uint64_t* value) {
  /* An optional minus sign, then digits only: "-5" is a number below the
   * range, not a malformed one. */
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (digits[0] == '\0' || strspn(digits, "0123456789") != strlen(digits)) {
    return refuse_whole(flag, text, "not a whole number", multiple, min, max);
  }
  uint64_t n = 0;
  for (const char* p = digits; *p; ++p) {
    const unsigned d = (unsigned)(*p - '0');
    /* Checking before n * 10 + d keeps the value from wrapping: a text longer than UINT64_MAX is
       refused as out of range, not parsed modulo 2^64. */
    if (n > (UINT64_MAX - d) / 10) return refuse_whole(flag, text, "out of range", multiple, min, max);
    n = n * 10 + d;
  }
  /* Any nonzero negative is out of range, while "-0" passes as 0 when min is 0. */
  if ((digits != text && n != 0) || n < min || n > max) {
    return refuse_whole(flag, text, "out of range", multiple, min, max);
  }
  /* With multiple 4, "6" is refused with "not a multiple of 4". */
  if (n % multiple != 0) {
    char why[64];
    snprintf(why, sizeof why, "not a multiple of %llu", (unsigned long long)multiple);
    return refuse_whole(flag, text, why, multiple, min, max);
  }
  *value = n;
  return 0;
}

int host_parse_whole(const char* flag, const char* text, uint64_t min, uint64_t max, uint64_t* value) {
  return host_parse_multiple(flag, text, 1, min, max, value);
}

int host_parse_number(const char* flag, const char* text, double min, double max, double* value) {
  /* strtod alone would skip leading spaces and take hexadecimal, "inf" and
   * "nan". */
  const int plain = text[0] != '\0' && strspn(text, "0123456789.eE+-") == strlen(text) &&
                    strpbrk(text, "0123456789") != NULL;
  char* end = NULL;
  errno = 0;
  const double n = plain ? strtod(text, &end) : 0.0;
  if (!plain || end == text || *end != '\0') {
    fprintf(stderr, "%s \"%s\": not a number; it takes a number from %g to %g\n", flag, text, min, max);
    return -1;
  }
  /* Overflowing text such as "1e999" sets ERANGE and is refused as out of range. */
  if (errno == ERANGE || !isfinite(n) || n < min || n > max) {
    fprintf(stderr, "%s \"%s\": out of range; it takes a number from %g to %g\n", flag, text, min, max);
    return -1;
  }
  *value = n;
  return 0;
}
