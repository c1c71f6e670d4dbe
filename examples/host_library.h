/* What every example host does with the library: open it with dlopen, look
 * its exports up by name, report a failed call with the library's own error
 * text. Also the clock and the greedy pick the text hosts share. */
#ifndef TEMBRISOL_EXAMPLE_HOST_LIBRARY_H
#define TEMBRISOL_EXAMPLE_HOST_LIBRARY_H

#include <stdint.h>

#include "tembrisol.h"

/* The help lines of --help and --library, which the text hosts take alike
 * (--library goes to host_load_library). */
#define HOST_LIBRARY_HELP                                                           \
  "  --help             this text\n"                                               \
  "  --library PATH     the library to load (default: libtembrisol.so beside this\n" \
  "                     program, in ../native/ or ../lib/, else the loader's search)\n"

/* Takes a handle from dlopen for the lookups below and resolves the error
 * export; exits with a message when it is missing. */
void host_use_library(void* handle);

/* Loads the library and uses it (host_use_library): the path given, else
 * libtembrisol.so beside the program, in ../native/ (the build tree) or
 * ../lib/ (an installed prefix), else through the loader's own search. NULL
 * after a message naming every place tried. */
void* host_load_library(const char* given);

/* The folder of a tiny model a host writes when it is given none: `folder`
 * is created and `write(folder)` runs unless `folder/marker` exists already
 * (later runs open the same model). `what` names the model in the notice.
 * 0, or -1 after a message. */
int host_tiny_model(const char* folder, const char* marker, int (*write)(const char* folder), const char* what);

/* An export by name; a missing one ends the program with a message. */
void* host_need(const char* name);

/* Passes the status on; a negative one is printed with what failed and the
 * library's error text. */
int host_check(int status, const char* what);

/* The library's text for the last failed call on this thread. */
const char* host_last_error(void);

double host_now_seconds(void);

/* The highest logit, ties to the lower id. */
uint32_t host_greedy(const float* logits, uint32_t count);

/* Opens the model, reads its configuration and tokenizes the prompt into a
 * malloc'd array of *count ids. 0, or -1 after a message with nothing left
 * open. */
int host_open_model_with_prompt(const char* model_path, const char* prompt, TembrisolV2Model** model,
                                ModelConfig* config, uint32_t** ids, uint64_t* count);

/* Whether the token is the model's end-of-text token, which ends a
 * generation and is counted but not printed. */
int host_is_eos(const ModelConfig* config, int64_t token);

#endif
