/*
 * Encodes one pre-tokenized piece into token ids by byte-level BPE. Each byte stands for one
 * character of a fixed 256-character alphabet. merge_symbols then merges adjacent symbols, lowest
 * rank first and leftmost first on ties; it keeps the symbols in a linked list over their
 * positions and the candidate pairs in a heap whose stale entries are skipped when popped.
 * bpe_encode_piece first tries merging by token ids through the hashed pair table that
 * build_bpe_merge_table fills once per vocabulary. It falls back to merging by the rule text "left
 * right" when that table is unusable or a byte has no token. Working buffers live in per-thread
 * scratch, so encodes on different threads share no state.
 */
#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstring>

#include "text/unicode_classes.h"

namespace tembrisol::v2 {

namespace {

constexpr uint32_t kAlphabetLimit = 324;  // highest alphabet code point is U+0143

const std::array<int16_t, kAlphabetLimit>& alphabet_to_byte() {
  static const std::array<int16_t, kAlphabetLimit> table = [] {
    std::array<int16_t, kAlphabetLimit> t;
    t.fill(-1);
    const auto& forward = byte_to_unicode_table();
    // This builds the inverse of byte_to_unicode_table. Code points that no byte produces stay -1;
    // code point 32 is one, because the space byte maps to U+0120.
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(forward[b])] = static_cast<int16_t>(b);
    return t;
  }();
  return table;
}

// UTF-8 of each byte's alphabet character (1 or 2 bytes).
struct AlphabetText {
  std::array<std::array<char, 2>, 256> bytes;
  std::array<uint8_t, 256> length;
};

const AlphabetText& alphabet_text() {
  static const AlphabetText table = [] {
    AlphabetText t{};
    const auto& forward = byte_to_unicode_table();
    for (int b = 0; b < 256; ++b) {
      std::string s;
      append_utf8(s, static_cast<uint32_t>(forward[b]));
      // Every alphabet code point is below 0x800, so its UTF-8 takes one byte (bytes 33 to 126) or
      // two.
      t.length[b] = static_cast<uint8_t>(s.size());
      for (std::size_t k = 0; k < s.size(); ++k) t.bytes[b][k] = s[k];
    }
    return t;
  }();
  return table;
}

// A merge candidate: lower rank first, then the leftmost pair.
struct Candidate {
  int32_t rank;
  int32_t left;
  int32_t right;
};

struct CandidateAfter {
  // The greater-than order makes the standard max-heap put the lowest rank on top, and among equal
  // ranks the smallest left index.
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

// Per-thread scratch of one encoding; grows to the longest pre-token seen.
struct BpeScratch {
  std::vector<uint32_t> ids;        // fast path: token id per symbol
  std::vector<uint32_t> starts;     // rule-text path: symbol byte range
  std::vector<uint32_t> ends;
  // These are symbol links by position, with -1 at either end; merged-away symbols keep stale
  // links and are marked dead in live.
  std::vector<int32_t> next;
  std::vector<int32_t> prev;
  std::vector<uint8_t> live;
  std::vector<Candidate> heap;
  std::string text;
  std::string key;
};

BpeScratch& thread_scratch() {
  thread_local BpeScratch scratch;
  return scratch;
}

void link_symbols(BpeScratch& s, std::size_t n) {
  s.next.resize(n);
  s.prev.resize(n);
  s.live.assign(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    s.next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
    s.prev[i] = static_cast<int32_t>(i) - 1;
  }
  s.heap.clear();
}

void push_candidate(BpeScratch& s, int32_t rank, int32_t left, int32_t right) {
  s.heap.push_back({rank, left, right});
  std::push_heap(s.heap.begin(), s.heap.end(), CandidateAfter{});
}

Candidate pop_candidate(BpeScratch& s) {
  std::pop_heap(s.heap.begin(), s.heap.end(), CandidateAfter{});
  const Candidate top = s.heap.back();
  s.heap.pop_back();
  return top;
}

// The merge loop shared by both encodings. `rank_of(left, right)` gives the
// rank of the pair of live symbols or -1; `merge(left, right)` folds the
// right symbol into the left one.
template <typename RankOf, typename Merge>
void merge_symbols(BpeScratch& s, std::size_t n, RankOf&& rank_of, Merge&& merge) {
  link_symbols(s, n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const int32_t r = rank_of(static_cast<int32_t>(i), static_cast<int32_t>(i + 1));
    if (r >= 0) push_candidate(s, r, static_cast<int32_t>(i), static_cast<int32_t>(i + 1));
  }
  while (!s.heap.empty()) {
    const Candidate c = pop_candidate(s);
    // Skip entries whose symbols changed since they were pushed.
    if (!s.live[c.left] || !s.live[c.right] || s.next[c.left] != c.right) continue;
    // A popped pair may be live and adjacent yet hold different content, because the right symbol
    // may have absorbed its own right neighbour since the push. Asking for the rank again drops
    // such entries; an entry for the changed pair was already pushed by that later merge.
    if (rank_of(c.left, c.right) != c.rank) continue;
    merge(c.left, c.right);
    // Only right symbols ever die, so symbol 0 stays live and the output walks start from it.
    s.live[c.right] = 0;
    const int32_t after = s.next[c.right];
    s.next[c.left] = after;
    if (after != -1) s.prev[after] = c.left;
    // Only the two pairs touching the merged symbol can be new; every other heap entry keeps its
    // meaning.
    const int32_t before = s.prev[c.left];
    if (before != -1) {
      const int32_t r = rank_of(before, c.left);
      if (r >= 0) push_candidate(s, r, before, c.left);
    }
    if (after != -1) {
      const int32_t r = rank_of(c.left, after);
      if (r >= 0) push_candidate(s, r, c.left, after);
    }
  }
}

// Merging by token ids. Returns false, having appended nothing, when a byte
// has no token of its own (the rule-text path then decides).
bool encode_by_ids(const BpeMergeTable& table, std::string_view piece, std::vector<uint32_t>& out) {
  BpeScratch& s = thread_scratch();
  const std::size_t n = piece.size();
  s.ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t id = table.byte_ids[static_cast<unsigned char>(piece[i])];
    if (id < 0) return false;
    s.ids[i] = static_cast<uint32_t>(id);
  }
  // A single byte has no pair to merge, so returning its id skips the list setup.
  if (n == 1) {
    out.push_back(s.ids[0]);
    return true;
  }
  merge_symbols(
      s, n,
      [&](int32_t left, int32_t right) {
        const BpeMerge* m = table.find(s.ids[left], s.ids[right]);
        return m == nullptr ? -1 : m->rank;
      },
      [&](int32_t left, int32_t right) { s.ids[left] = table.find(s.ids[left], s.ids[right])->merged_id; });
  for (int32_t i = 0; i != -1; i = s.next[i]) out.push_back(s.ids[i]);
  return true;
}

// Merging by rule texts, for vocabularies the id table cannot serve.
void encode_by_rule_text(const VocabularyIndex& vocab, std::string_view piece, std::vector<uint32_t>& out) {
  BpeScratch& s = thread_scratch();
  const AlphabetText& alphabet = alphabet_text();
  s.text.clear();
  s.starts.clear();
  s.ends.clear();
  for (char ch : piece) {
    const auto b = static_cast<unsigned char>(ch);
    // Each symbol records the byte range of its alphabet text in s.text, so a merge only has to
    // move the left symbol's end to the right symbol's end.
    s.starts.push_back(static_cast<uint32_t>(s.text.size()));
    s.text.append(alphabet.bytes[b].data(), alphabet.length[b]);
    s.ends.push_back(static_cast<uint32_t>(s.text.size()));
  }
  auto symbol = [&](int32_t i) {
    return std::string_view(s.text).substr(s.starts[i], s.ends[i] - s.starts[i]);
  };
  // Merged symbols are always adjacent byte ranges of the converted text.
  merge_symbols(
      s, s.starts.size(),
      [&](int32_t left, int32_t right) {
        s.key.assign(symbol(left));
        s.key.push_back(' ');
        s.key.append(symbol(right));
        const auto it = vocab.merge_ranks.find(s.key);
        return it == vocab.merge_ranks.end() ? -1 : it->second;
      },
      [&](int32_t left, int32_t right) { s.ends[left] = s.ends[right]; });
  for (int32_t i = 0; i != -1; i = s.next[i]) {
    s.key.assign(symbol(i));
    const auto it = vocab.token_ids.find(s.key);
    // A final symbol that is not a token gets id 0.
    out.push_back(it == vocab.token_ids.end() ? 0 : it->second);
  }
}

}  // namespace

const std::array<int32_t, 256>& byte_to_unicode_table() {
  static const std::array<int32_t, 256> table = [] {
    std::array<int32_t, 256> t{};
    int32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
      // Bytes 33 to 126, 161 to 172 and 174 to 255 keep their own code point, 188 bytes in all.
      // The other 68 take 256 onward in byte order, so byte 0 maps to U+0100, byte 32 to U+0120,
      // and byte 173 to U+0143.
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[b] = printable ? b : extra++;
    }
    return t;
  }();
  return table;
}

int unicode_to_byte(uint32_t cp) noexcept {
  if (cp >= kAlphabetLimit) return -1;
  return alphabet_to_byte()[cp];
}

std::string bytes_to_unicode_text(std::string_view bytes) {
  const AlphabetText& alphabet = alphabet_text();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.append(alphabet.bytes[b].data(), alphabet.length[b]);
  }
  return out;
}

std::string bytes_to_unicode_text(const char* bytes) {
  return bytes_to_unicode_text(std::string_view(bytes == nullptr ? "" : bytes));
}

std::string token_text_to_bytes(std::string_view token_text) {
  // Text shaped like <|...|> and longer than three bytes is treated as a special token and
  // returned unchanged.
  if (token_text.size() > 3 && token_text.substr(0, 2) == "<|" &&
      token_text.substr(token_text.size() - 2) == "|>") {
    return std::string(token_text);
  }
  std::string out;
  out.reserve(token_text.size());
  std::size_t pos = 0;
  while (pos < token_text.size()) {
    uint32_t cp;
    const std::size_t len = utf8_lenient_next(token_text, pos, cp);
    // Alphabet code points turn back into their byte, and any other code point keeps its UTF-8
    // bytes. So U+0120 followed by "hi" gives " hi".
    const int b = unicode_to_byte(cp);
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
    } else {
      out.append(token_text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::shared_ptr<const BpeMergeTable> build_bpe_merge_table(
    const std::vector<std::string>& merges, const std::unordered_map<std::string, int32_t>& merge_ranks,
    const std::unordered_map<std::string, uint32_t>& token_ids) {
  auto table = std::make_shared<BpeMergeTable>();
  const AlphabetText& alphabet = alphabet_text();
  for (int b = 0; b < 256; ++b) {
    // A byte whose one-character alphabet text is not a token gets -1, which sends every piece
    // holding that byte to the rule-text path.
    const auto it = token_ids.find(std::string(alphabet.bytes[b].data(), alphabet.length[b]));
    table->byte_ids[b] = it == token_ids.end() ? -1 : static_cast<int64_t>(it->second);
  }
  struct Entry {
    uint32_t left;
    uint32_t right;
    BpeMerge merge;
  };
  std::vector<Entry> entries;
  entries.reserve(merges.size());
  std::string joined;
  for (const std::string& rule : merges) {
    const std::size_t space = rule.find(' ');
    if (space == std::string::npos) continue;  // can never match a joined key
    // This and the early return below leave before usable is set to true.
    if (rule.find(' ', space + 1) != std::string::npos) return table;  // sides are ambiguous
    const std::string_view view(rule);
    const auto left = token_ids.find(std::string(view.substr(0, space)));
    const auto right = token_ids.find(std::string(view.substr(space + 1)));
    // A side that is no token can never be a symbol while every merge of
    // two tokens yields a token.
    if (left == token_ids.end() || right == token_ids.end()) continue;
    joined.assign(view.substr(0, space));
    joined.append(view.substr(space + 1));
    const auto merged = token_ids.find(joined);
    if (merged == token_ids.end()) return table;  // a symbol without an id
    // merge_ranks.at throws std::out_of_range when a rule has no rank.
    entries.push_back({left->second, right->second, {merge_ranks.at(rule), merged->second}});
  }
  // At most two thirds full.
  std::size_t capacity = 16;
  unsigned bits = 4;
  // Capacity is the smallest power of two, from 16 up, that is at least 1.5 times the entry count.
  // For example, 1000 entries need 1500, which gives 2048 slots, bits 11 and shift 53.
  while (capacity < entries.size() + entries.size() / 2) {
    capacity *= 2;
    ++bits;
  }
  table->shift = 64 - bits;
  table->slots.assign(capacity, BpeMergeTable::Slot{BpeMergeTable::kNoPair, {0, 0}});
  const std::size_t mask = capacity - 1;
  for (const Entry& e : entries) {
    const uint64_t key = (static_cast<uint64_t>(e.left) << 32) | e.right;
    // Multiplicative hashing takes the top bits of the product as the slot, and collisions probe
    // forward with wraparound. A repeated pair overwrites its slot, so the last rule for a pair
    // wins.
    std::size_t k = (key * 0x9E3779B97F4A7C15ull) >> table->shift;
    while (table->slots[k].key != BpeMergeTable::kNoPair && table->slots[k].key != key) k = (k + 1) & mask;
    table->slots[k] = {key, e.merge};
  }
  table->usable = true;
  return table;
}

void bpe_encode_piece(const VocabularyIndex& vocab, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return;
  const BpeMergeTable* pairs = vocab.bpe_pairs.get();
  // encode_by_ids has appended nothing when it returns false, so the fallback starts from the same
  // output.
  if (pairs != nullptr && pairs->usable && encode_by_ids(*pairs, piece, out)) return;
  encode_by_rule_text(vocab, piece, out);
}

}  // namespace tembrisol::v2
