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

/* Writes one byte of the text. Control bytes other than tab, line feed and
 * carriage return are written as \xNN: a random model's output, or a byte
 * token of a real one, would otherwise reach the terminal as escape codes.
 * Bytes from 0x80 pass unchanged, since a UTF-8 character often spans two
 * tokens. */
static void put_text_byte(int byte) {
  if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
    printf("\\x%02x", (unsigned)byte);
  } else {
    putchar(byte);
  }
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
      put_text_byte(byte);
    } else {
      for (int i = 0; i < length; ++i) put_text_byte(p[i]);
    }
    p += length;
  }
  fflush(stdout);
}

