/* Token texts of byte-level BPE vocabularies, printed as the bytes they
 * stand for (shared by the example hosts). */
#ifndef TEMBRISOL_EXAMPLE_TOKEN_PRINT_H
#define TEMBRISOL_EXAMPLE_TOKEN_PRINT_H

/* Writes the bytes a token text stands for to standard output, control
 * bytes (but tab and line ends) as \xNN. */
void print_token_text(const char* text);

#endif
