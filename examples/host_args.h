/* The numeric values of the example hosts' command-line flags. A value is
 * read whole: anything but the number itself (a unit, a space, a second
 * number, a hexadecimal form) makes it not a number, and a number outside the
 * flag's range is refused too, with one line naming the flag, the value and
 * the range. The hosts answer a refusal as they answer every usage error:
 * with exit status HOST_USAGE_ERROR. */
#ifndef TEMBRISOL_EXAMPLE_HOST_ARGS_H
#define TEMBRISOL_EXAMPLE_HOST_ARGS_H

#include <stdint.h>

enum {
  HOST_USAGE_ERROR = 2,
  HOST_MAX_TOKENS = 1000000 /* the most tokens --max-tokens asks a text host for */
};

/* A whole decimal number from min to max into *value: 0, or -1 after the
 * message on standard error. */
int host_parse_whole(const char* flag, const char* text, uint64_t min, uint64_t max, uint64_t* value);

/* The same for a whole number that is also a multiple of `multiple`. */
int host_parse_multiple(const char* flag, const char* text, uint64_t multiple, uint64_t min, uint64_t max,
                        uint64_t* value);

/* A decimal number (a fraction or an exponent allowed) from min to max. */
int host_parse_number(const char* flag, const char* text, double min, double max, double* value);

#endif
