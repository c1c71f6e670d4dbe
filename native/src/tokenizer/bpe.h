// Byte-level BPE: the 256-character byte alphabet, merging by rank within one
// pre-token, and decoding token texts back to bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/vocabulary.h"

namespace tembrisol::v2 {

// Code point of every byte in the byte-level alphabet: printable bytes map to
// themselves, the other 68 bytes to U+0100 upwards (space is U+0120).
const std::array<int32_t, 256>& byte_to_unicode_table();

// The byte of an alphabet code point, or -1 for a code point outside it.
int unicode_to_byte(uint32_t cp) noexcept;

// Each byte (up to the first NUL for the pointer form) as its alphabet
// character, UTF-8 encoded.
std::string bytes_to_unicode_text(const char* bytes);
std::string bytes_to_unicode_text(std::string_view bytes);

// Raw bytes of a token text: "<|...|>" texts are kept as they are, alphabet
// characters become their bytes, anything else is copied.
std::string token_text_to_bytes(std::string_view token_text);

// Merges keyed by the ids of their two sides. Encoding through it needs no
// string building; it gives the same result as the rule texts whenever every
// merge of two tokens yields a token, which `usable` records.
struct BpeMerge {
  int32_t rank;
  uint32_t merged_id;
};

struct BpeMergeTable {
  bool usable = false;
  // Token id of each byte's alphabet character, -1 when it has none.
  std::array<int64_t, 256> byte_ids{};
  // Open addressing with linear probing; an empty slot has key kNoPair.
  struct Slot {
    uint64_t key;
    BpeMerge merge;
  };
  static constexpr uint64_t kNoPair = ~uint64_t{0};
  std::vector<Slot> slots;
  unsigned shift = 64;

  const BpeMerge* find(uint32_t left_id, uint32_t right_id) const noexcept {
    if (slots.empty()) return nullptr;
    const uint64_t key = (static_cast<uint64_t>(left_id) << 32) | right_id;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = (key * 0x9E3779B97F4A7C15ull) >> shift;; k = (k + 1) & mask) {
      const Slot& slot = slots[k];
      if (slot.key == key) return &slot.merge;
      if (slot.key == kNoPair) return nullptr;
    }
  }
};

std::shared_ptr<const BpeMergeTable> build_bpe_merge_table(
    const std::vector<std::string>& merges, const std::unordered_map<std::string, int32_t>& merge_ranks,
    const std::unordered_map<std::string, uint32_t>& token_ids);

// Appends the ids of one pre-token; an empty pre-token appends nothing. A
// symbol without a token gives id 0.
void bpe_encode_piece(const VocabularyIndex& vocab, std::string_view piece, std::vector<uint32_t>& out);

}  // namespace tembrisol::v2
