/* Printing token texts of byte-level BPE vocabularies as the bytes they
 * stand for. */
#include "token_print.h"

#include <stdio.h>

/* Byte-level BPE vocabularies store each byte as one character of a
 * 256-character alphabet: printable bytes stand for themselves, the others
 * take the code points from U+0100 on, in byte order. */
static int alphabet_byte(unsigned code_point) {
  unsigned extra = 0;
  for (unsigned b = 0; b < 256; ++b) {
    int printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    if (printable && b == code_point) return (int)b;
    if (!printable) {
      if (256 + extra == code_point) return (int)b;
      ++extra;
    }
  }
  return -1;
}

/* Writes the bytes a token text stands for. */
void print_token_text(const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  while (*p) {
    unsigned cp = *p;
    int length = 1;
    if (cp >= 0xC0 && cp < 0xE0 && p[1]) {
      cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F);
      length = 2;
    }
    int byte = length == 2 || cp < 0x80 ? alphabet_byte(cp) : -1;
    if (byte >= 0) {
      putchar(byte);
    } else {
      fwrite(p, 1, (size_t)length, stdout);
    }
    p += length;
  }
  fflush(stdout);
}

