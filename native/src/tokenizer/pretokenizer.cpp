/*
 * Cuts UTF-8 text into BPE pieces with hand-written scanners, one per tokenizer family. Each
 * scanner works on a thread-local ScanText that holds the text's code points and one flag byte per
 * code point, walks them left to right and reports each piece end in code points. BoundWriter
 * turns those ends into byte offsets through the decoded offsets and appends them after the
 * leading 0 that pretokenize_bounds or the public wrappers put first. The laguna splitter scans
 * each LF-free segment separately, and the joyai splitter refines its cuts in three passes, the
 * last two through split_ranges_by_callback.
 */
#include "tokenizer/pretokenizer.h"

#include <algorithm>
#include <array>

#include "text/unicode_classes.h"

namespace tembrisol::v2 {

namespace {

constexpr uint32_t kCr = 0x0D;
constexpr uint32_t kLf = 0x0A;

// Per-code-point properties, computed once per text so that each scanner
// looks the class table up at most once per code point.
enum : uint8_t {
  // A code point may carry several flags; the scanners' word and punctuation tests are mask checks
  // over them.
  kFlagWhite = 1,    // is_white_space
  kFlagLetter = 2,   // is_unicode_letter
  kFlagNumber = 4,   // is_unicode_number
  kFlagMark = 8,     // is_unicode_mark
  kFlagJoiner = 16,  // U+200C, U+200D
};

// ASCII is settled without the class table, and outside ASCII unicode_class is asked once; the
// joiner bit is added independently of the class.
uint8_t flags_of(uint32_t cp) noexcept {
  uint8_t f = 0;
  if (is_white_space(cp)) f |= kFlagWhite;
  if (cp < 0x80) {
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) f |= kFlagLetter;
    if (cp >= '0' && cp <= '9') f |= kFlagNumber;
    return f;
  }
  switch (unicode_class(cp)) {
    case kClassLetter: f |= kFlagLetter; break;
    case kClassNumber: f |= kFlagNumber; break;
    case kClassMark: f |= kFlagMark; break;
    default: break;
  }
  if (cp == 0x200C || cp == 0x200D) f |= kFlagJoiner;
  return f;
}

constexpr std::array<uint8_t, 128> make_ascii_flags() {
  std::array<uint8_t, 128> t{};
  for (uint32_t cp = 0; cp < 128; ++cp) {
    uint8_t f = 0;
    // White space here is TAB through CR plus space; load uses this table for every code point
    // below 0x80.
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20) f |= kFlagWhite;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) f |= kFlagLetter;
    if (cp >= '0' && cp <= '9') f |= kFlagNumber;
    t[cp] = f;
  }
  return t;
}
constexpr std::array<uint8_t, 128> kAsciiFlags = make_ascii_flags();

// Decoded text with flags; reused per thread so that tokenizing many small
// texts does not allocate each time.
struct ScanText {
  DecodedText decoded;
  std::vector<uint8_t> flags;

  // Flags are resized to the code-point count, so flags[k] always belongs to code_points[k] even
  // when a shorter text follows a longer one.
  void load(std::string_view text) {
    utf8_code_points(text, decoded);
    const auto& cps = decoded.code_points;
    flags.resize(cps.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
      const uint32_t cp = cps[k];
      flags[k] = cp < 0x80 ? kAsciiFlags[cp] : flags_of(cp);
    }
  }
  std::size_t size() const noexcept { return decoded.code_points.size(); }
};

// Each load overwrites the previous text, so a scan must finish writing bounds before the same
// thread loads again.
ScanText& thread_scan_text() {
  thread_local ScanText scan;
  return scan;
}

uint32_t ascii_lower(uint32_t cp) noexcept {
  return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
}

// Length of a contraction ('s 't 'm 'd 'll 've 're, any ASCII case) at i.
std::size_t contraction_at(const uint32_t* cps, std::size_t n, std::size_t i) noexcept {
  // Example: "'LL" gives 3, "'s" gives 2, and "'x" or an apostrophe at the end gives 0.
  if (i + 1 >= n || cps[i] != '\'') return 0;
  const uint32_t a = ascii_lower(cps[i + 1]);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  if (i + 2 < n) {
    const uint32_t b = ascii_lower(cps[i + 2]);
    if ((a == 'l' && b == 'l') || (a == 'v' && b == 'e') || (a == 'r' && b == 'e')) return 3;
  }
  return 0;
}

// The shared white-space rule: through the last CR or LF of the run when it
// has one; else the whole run when it ends the text or is one code point;
// else the run without its last code point.
std::size_t white_space_piece_end(const uint32_t* cps, const uint8_t* fl, std::size_t n, std::size_t i) noexcept {
  std::size_t j = i;
  std::size_t after_line_end = 0;
  while (j < n && (fl[j] & kFlagWhite)) {
    if (cps[j] == kCr || cps[j] == kLf) after_line_end = j + 1;
    ++j;
  }
  // Example: in "a   b" the run at 1 ends at 3, leaving one space to lead "b"; in "a \n b" the
  // piece runs through the LF.
  if (after_line_end != 0) return after_line_end;
  if (j == n || j - i == 1) return j;
  return j - 1;
}

// Pieces as code-point cut positions turned into byte bounds.
struct BoundWriter {
  const std::vector<uint64_t>& offsets;
  std::vector<uint64_t>& bounds;
  uint64_t base;
  // base shifts segment-relative offsets when only part of the text was loaded, as split_laguna
  // does.
  void cut(std::size_t cp_end) { bounds.push_back(base + offsets[cp_end]); }
};

// Piece rules are tried in a fixed order: a contraction; an optional single leading code point
// (not CR, LF, word or number) plus a word run; a digit run of at most digit_limit; an optional
// space plus a punctuation run with trailing CR and LF; then white space. Example with limit 1:
// "Hello, world12" gives "Hello", ",", " world", "1", "2".
void split_words_scan(const ScanText& s, bool marks, std::size_t digit_limit, bool joiners, BoundWriter& out) {
  const uint32_t* cps = s.decoded.code_points.data();
  const uint8_t* fl = s.flags.data();
  const std::size_t n = s.size();
  const uint8_t word_mask = kFlagLetter | (marks ? kFlagMark : 0) | (joiners ? kFlagJoiner : 0);
  // Anything without a white, number or word bit is punctuation, so with marks off a lone mark
  // falls into a punctuation run.
  const uint8_t not_punct_mask = kFlagWhite | kFlagNumber | word_mask;
  auto is_word = [&](std::size_t k) { return (fl[k] & word_mask) != 0; };
  auto is_punct = [&](std::size_t k) { return (fl[k] & not_punct_mask) == 0; };

  std::size_t i = 0;
  while (i < n) {
    const uint32_t c = cps[i];
    std::size_t end;
    if (std::size_t k = contraction_at(cps, n, i)) {
      end = i + k;
    } else {
      // The prefix lets a space or a symbol join the following word, as in " world" or "$x".
      const bool prefix = c != kCr && c != kLf && !is_word(i) && !(fl[i] & kFlagNumber);
      const std::size_t p = prefix ? i + 1 : i;
      if (p < n && is_word(p)) {
        end = p;
        while (end < n && is_word(end)) ++end;
      } else if (fl[i] & kFlagNumber) {
        end = i;
        while (end < n && end - i < digit_limit && (fl[end] & kFlagNumber)) ++end;
      } else {
        // A space right before punctuation joins it: " !!" is one piece.
        const std::size_t q = (c == 0x20 && i + 1 < n && is_punct(i + 1)) ? i + 1 : i;
        if (is_punct(q)) {
          end = q;
          while (end < n && is_punct(end)) ++end;
          while (end < n && (cps[end] == kCr || cps[end] == kLf)) ++end;
        } else if (fl[i] & kFlagWhite) {
          end = white_space_piece_end(cps, fl, n, i);
        } else {
          end = i + 1;  // not reached: every code point meets one rule
        }
      }
    }
    out.cut(end);
    i = end;
  }
}

// Words are an upper-case run followed by a lower-case run and an optional contraction, so
// "HelloWorld's" gives "Hello" and "World's". Since non-ASCII letters pass both tests, a non-ASCII
// word is taken whole by the first loop.
void split_llama4_scan(const ScanText& s, std::size_t digit_limit, BoundWriter& out) {
  const uint32_t* cps = s.decoded.code_points.data();
  const uint8_t* fl = s.flags.data();
  const std::size_t n = s.size();
  // Letters from U+0080 count as both upper and lower case.
  auto is_upper = [&](std::size_t k) {
    return cps[k] < 0x80 ? (cps[k] >= 'A' && cps[k] <= 'Z') : (fl[k] & kFlagLetter) != 0;
  };
  auto is_lower = [&](std::size_t k) {
    return cps[k] < 0x80 ? (cps[k] >= 'a' && cps[k] <= 'z') : (fl[k] & kFlagLetter) != 0;
  };
  auto is_punct = [&](std::size_t k) { return (fl[k] & (kFlagWhite | kFlagLetter | kFlagNumber)) == 0; };

  std::size_t i = 0;
  while (i < n) {
    const uint32_t c = cps[i];
    std::size_t end;
    std::size_t p = n;
    if (fl[i] & kFlagLetter) {
      p = i;
    } else if (!(fl[i] & kFlagNumber) && c != kCr && c != kLf && i + 1 < n && (fl[i + 1] & kFlagLetter)) {
      p = i + 1;
    }
    if (p < n) {
      end = p;
      while (end < n && is_upper(end)) ++end;
      while (end < n && is_lower(end)) ++end;
      end += contraction_at(cps, n, end);
    } else if (fl[i] & kFlagNumber) {
      end = i;
      while (end < n && end - i < digit_limit && (fl[end] & kFlagNumber)) ++end;
    } else {
      // As in split_words, a space joins following punctuation; the punctuation run below also
      // takes trailing CR, LF and '/'.
      const std::size_t q = (c == 0x20 && i + 1 < n && cps[i + 1] != 0x20 && is_punct(i + 1)) ? i + 1 : i;
      if (is_punct(q)) {
        end = q;
        while (end < n && is_punct(end)) ++end;
        while (end < n && (cps[end] == kCr || cps[end] == kLf || cps[end] == '/')) ++end;
      } else if (fl[i] & kFlagWhite) {
        end = white_space_piece_end(cps, fl, n, i);
      } else {
        end = i + 1;  // not reached
      }
    }
    out.cut(end);
    i = end;
  }
}

bool is_ascii_digit(uint32_t cp) noexcept { return cp >= '0' && cp <= '9'; }

// One segment (no LF bytes inside) of the laguna splitter.
void split_laguna_segment(const ScanText& s, BoundWriter& out) {
  const uint32_t* cps = s.decoded.code_points.data();
  const uint8_t* fl = s.flags.data();
  const std::size_t n = s.size();
  // Words come from is_word_code_point rather than the flags, and only ASCII digits count as
  // numbers; each digit is its own piece.
  auto is_word = [&](std::size_t k) { return is_word_code_point(cps[k]); };
  auto is_punct = [&](std::size_t k) {
    return !(fl[k] & kFlagWhite) && !is_word_code_point(cps[k]) && !is_ascii_digit(cps[k]);
  };

  std::size_t i = 0;
  while (i < n) {
    const uint32_t c = cps[i];
    std::size_t end;
    // An apostrophe and an ASCII letter are one byte each, so the
    // contraction's byte rule equals the code-point rule here.
    if (std::size_t k = contraction_at(cps, n, i)) {
      end = i + k;
    } else if (is_word(i)) {
      end = i + 1;
      while (end < n && is_word(end)) ++end;
    } else if (c != kCr && c != kLf && !is_ascii_digit(c) && i + 1 < n && is_word(i + 1)) {
      // A non-digit code point other than CR or LF before a word joins it; i + 1 is already known
      // to be a word code point.
      end = i + 2;
      while (end < n && is_word(end)) ++end;
    } else if (is_ascii_digit(c)) {
      end = i + 1;
    } else {
      const std::size_t q = (c == 0x20 && i + 1 < n && is_punct(i + 1)) ? i + 1 : i;
      if (is_punct(q)) {
        end = q;
        while (end < n && is_punct(end)) ++end;
        while (end < n && (cps[end] == kCr || cps[end] == kLf)) ++end;
      } else {
        // White space; CR is ordinary white space and LF never occurs here.
        end = i;
        while (end < n && (fl[end] & kFlagWhite)) ++end;
        // A run of two or more spaces gives its last one to the next piece unless the run ends the
        // segment; "a   b" gives "a", "  ", " b".
        if (end < n && end - i > 1) --end;
        if (end == i) end = i + 1;  // not reached
      }
    }
    out.cut(end);
    i = end;
  }
}

// LF is a single byte never found inside a multi-byte UTF-8 sequence, so LF runs are cut on bytes
// and become their own pieces, and the text between them is scanned as a separate segment.
// Example: "ab\n\ncd" gives bounds 0, 2, 4, 6. Empty text leaves bounds untouched.
void split_laguna(std::string_view text, std::vector<uint64_t>& bounds) {
  ScanText& s = thread_scan_text();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    if (text[pos] == '\n') {
      while (end < text.size() && text[end] == '\n') ++end;
      bounds.push_back(end);
    } else {
      while (end < text.size() && text[end] != '\n') ++end;
      s.load(text.substr(pos, end - pos));
      // base = pos maps segment offsets back into the whole text.
      BoundWriter out{s.decoded.offsets, bounds, pos};
      split_laguna_segment(s, out);
    }
    pos = end;
  }
}

bool is_letter_or_mark(uint32_t cp) noexcept { return is_unicode_letter(cp) || is_unicode_mark(cp); }

bool is_ascii_letter(uint32_t cp) noexcept { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }

// Runs split_by_callback over code-point ranges of one decoded text; `cuts`
// holds code-point piece ends and is rewritten in place.
void split_ranges_by_callback(const std::vector<uint32_t>& cps, std::vector<std::size_t>& cuts,
                              std::size_t (*callback)(std::span<const uint32_t>, std::size_t) noexcept) {
  // Within each existing piece a match becomes its own piece, and so does each unmatched stretch;
  // no cut is ever removed. Example: piece [0, 5) with a two-code-point match at 1 becomes cuts 1,
  // 3 and 5.
  std::vector<std::size_t> next;
  next.reserve(cuts.size());
  std::size_t begin = 0;
  for (std::size_t piece_end : cuts) {
    const std::span<const uint32_t> piece(cps.data() + begin, piece_end - begin);
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < piece.size()) {
      const std::size_t k = callback(piece, i);
      // No match: the code point joins the current unmatched stretch.
      if (k == 0) {
        ++i;
        continue;
      }
      if (last < i) next.push_back(begin + i);
      i += k;
      next.push_back(begin + i);
      last = i;
    }
    if (last < piece.size()) next.push_back(piece_end);
    begin = piece_end;
  }
  cuts.swap(next);
}

// The cut list never holds 0, which the caller has already put into bounds. Example: "ab12345"
// gives cuts 2, 5 and 7 after stage 1, that is "ab", "123", "45".
void split_joyai(std::string_view text, std::vector<uint64_t>& bounds) {
  ScanText& s = thread_scan_text();
  s.load(text);
  const auto& cps = s.decoded.code_points;
  const std::size_t n = cps.size();
  // Stage 1: digit runs in groups of three from the left.
  std::vector<std::size_t> cuts;
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < n) {
    if (!(s.flags[i] & kFlagNumber)) {
      ++i;
      continue;
    }
    if (last < i) cuts.push_back(i);
    std::size_t end = i;
    while (end < n && end - i < 3 && (s.flags[end] & kFlagNumber)) ++end;
    cuts.push_back(end);
    i = last = end;
  }
  if (last < n) cuts.push_back(n);
  // Stages 2 and 3 within each piece.
  split_ranges_by_callback(cps, cuts, &match_cjk_run);
  split_ranges_by_callback(cps, cuts, &match_joyai_rule);
  // Code-point cuts become byte offsets only after all three stages.
  for (std::size_t cut : cuts) bounds.push_back(s.decoded.offsets[cut]);
}

// Needs at least one bound, which every caller provides with the leading 0; n + 1 bounds give n
// pieces.
std::vector<std::string> pieces_from_bounds(std::string_view text, const std::vector<uint64_t>& bounds) {
  std::vector<std::string> pieces;
  pieces.reserve(bounds.size() - 1);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    pieces.emplace_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
  }
  return pieces;
}

void split_words_bounds(std::string_view text, bool marks, int digit_limit, bool joiners,
                        std::vector<uint64_t>& bounds) {
  ScanText& s = thread_scan_text();
  s.load(text);
  BoundWriter out{s.decoded.offsets, bounds, 0};
  // A digit limit below 1 becomes 1, so the number loop always takes at least one code point and
  // the scan advances.
  split_words_scan(s, marks, static_cast<std::size_t>(std::max(1, digit_limit)), joiners, out);
}

void split_llama4_bounds(std::string_view text, int digit_limit, std::vector<uint64_t>& bounds) {
  ScanText& s = thread_scan_text();
  s.load(text);
  BoundWriter out{s.decoded.offsets, bounds, 0};
  split_llama4_scan(s, static_cast<std::size_t>(std::max(1, digit_limit)), out);
}

}  // namespace

PreTokenizerSplitter splitter_for_kind(std::string_view kind) noexcept {
  if (kind == "qwen35") return PreTokenizerSplitter::kQwen35;
  if (kind == "v2-avoziri") return PreTokenizerSplitter::kV2Avoziri;
  if (kind == "llama-bpe" || kind == "qwen2" || kind == "bailingmoe2" || kind == "bailingmoe3") {
    return PreTokenizerSplitter::kLlamaBpe;
  }
  if (kind == "llama4") return PreTokenizerSplitter::kLlama4;
  if (kind == "laguna") return PreTokenizerSplitter::kLaguna;
  if (kind == "joyai-llm") return PreTokenizerSplitter::kJoyai;
  return PreTokenizerSplitter::kNone;
}

void pretokenize_bounds(PreTokenizerSplitter splitter, std::string_view text, std::vector<uint64_t>& bounds) {
  // Clearing lets one vector be reused across calls; scanners only append piece ends after this
  // leading 0, and kNone appends just the text length.
  bounds.clear();
  bounds.push_back(0);
  if (text.empty()) return;
  switch (splitter) {
    case PreTokenizerSplitter::kQwen35: split_words_bounds(text, true, 1, false, bounds); break;
    case PreTokenizerSplitter::kV2Avoziri: split_words_bounds(text, true, 3, true, bounds); break;
    case PreTokenizerSplitter::kLlamaBpe: split_words_bounds(text, false, 1, false, bounds); break;
    case PreTokenizerSplitter::kLlama4: split_llama4_bounds(text, 3, bounds); break;
    case PreTokenizerSplitter::kLaguna: split_laguna(text, bounds); break;
    case PreTokenizerSplitter::kJoyai: split_joyai(text, bounds); break;
    case PreTokenizerSplitter::kNone: bounds.push_back(text.size()); break;
  }
}

std::vector<std::string> pretokenize_by_kind(std::string_view kind, std::string_view text) {
  std::vector<uint64_t> bounds;
  pretokenize_bounds(splitter_for_kind(kind), text, bounds);
  return pieces_from_bounds(text, bounds);
}

// These wrappers start from {0} themselves; split_words_laguna needs no empty check because
// split_laguna's loop does not run on empty text.
std::vector<std::string> split_words(std::string_view text, bool marks, int digit_run_limit, bool joiners) {
  std::vector<uint64_t> bounds{0};
  if (!text.empty()) split_words_bounds(text, marks, digit_run_limit, joiners, bounds);
  return pieces_from_bounds(text, bounds);
}

std::vector<std::string> split_words_llama4(std::string_view text, int digit_run_limit) {
  std::vector<uint64_t> bounds{0};
  if (!text.empty()) split_llama4_bounds(text, digit_run_limit, bounds);
  return pieces_from_bounds(text, bounds);
}

std::vector<std::string> split_words_laguna(std::string_view text) {
  std::vector<uint64_t> bounds{0};
  split_laguna(text, bounds);
  return pieces_from_bounds(text, bounds);
}

std::vector<std::string> split_words_joyai(std::string_view text) {
  std::vector<uint64_t> bounds{0};
  if (!text.empty()) split_joyai(text, bounds);
  return pieces_from_bounds(text, bounds);
}

// Each piece is decoded alone and cut independently; a callback length is clamped to what remains
// of the piece, and zero moves on one code point. Unmatched stretches are emitted as pieces of
// their own, so "ab中文c" with match_cjk_run gives "ab", "中文", "c". An empty piece yields nothing.
std::vector<std::string> split_by_callback(const std::vector<std::string>& pieces, const SplitCallback& callback) {
  std::vector<std::string> out;
  DecodedText decoded;
  for (const std::string& piece : pieces) {
    utf8_code_points(piece, decoded);
    const std::span<const uint32_t> cps(decoded.code_points);
    auto emit = [&](std::size_t from, std::size_t to) {
      out.push_back(piece.substr(decoded.offsets[from], decoded.offsets[to] - decoded.offsets[from]));
    };
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < cps.size()) {
      const std::size_t k = std::min(callback(cps, i), cps.size() - i);
      if (k == 0) {
        ++i;
        continue;
      }
      if (last < i) emit(last, i);
      emit(i, i + k);
      i += k;
      last = i;
    }
    if (last < cps.size()) emit(last, cps.size());
  }
  return out;
}

// Counts code points in 0x4E00 to 0x9FA5 or 0x3040 to 0x30FF from i; 0 when cps[i] is outside
// both.
std::size_t match_cjk_run(std::span<const uint32_t> cps, std::size_t i) noexcept {
  std::size_t j = i;
  while (j < cps.size() &&
         ((cps[j] >= 0x4E00 && cps[j] <= 0x9FA5) || (cps[j] >= 0x3040 && cps[j] <= 0x30FF))) {
    ++j;
  }
  return j - i;
}

// Rules are tried in order and the first match's length is returned; 0 leaves cps[i] to an
// unmatched stretch of split_ranges_by_callback. Example: "~abc" matches whole through the first
// rule.
std::size_t match_joyai_rule(std::span<const uint32_t> cps, std::size_t i) noexcept {
  const std::size_t n = cps.size();
  const uint32_t c = cps[i];
  // ASCII punctuation or symbol (tilde included) leading ASCII letters.
  const bool ascii_lead = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
                          (c >= 123 && c <= 126);
  if (ascii_lead && i + 1 < n && is_ascii_letter(cps[i + 1])) {
    std::size_t j = i + 1;
    while (j < n && is_ascii_letter(cps[j])) ++j;
    return j - i;
  }
  // A single code point that is not CR, LF, a letter or punctuation/symbol, such as a space, may
  // lead a run of letters and marks.
  if (c != kCr && c != kLf && !is_unicode_letter(c) && !is_punct_or_symbol(c) && i + 1 < n &&
      is_letter_or_mark(cps[i + 1])) {
    std::size_t j = i + 1;
    while (j < n && is_letter_or_mark(cps[j])) ++j;
    return j - i;
  }
  if (is_letter_or_mark(c)) {
    std::size_t j = i + 1;
    while (j < n && is_letter_or_mark(cps[j])) ++j;
    return j - i;
  }
  // The ASCII punctuation and symbol lists of the last rules add up to
  // exactly is_punct_or_symbol's ASCII set.
  const std::size_t q = (c == 0x20 && i + 1 < n && is_punct_or_symbol(cps[i + 1])) ? i + 1 : i;
  if (is_punct_or_symbol(cps[q])) {
    std::size_t j = q;
    while (j < n && is_punct_or_symbol(cps[j])) ++j;
    while (j < n && (cps[j] == kCr || cps[j] == kLf)) ++j;
    return j - i;
  }
  // Same white-space rule as white_space_piece_end, but over in_white_space_table and returning a
  // length from i.
  if (in_white_space_table(c)) {
    std::size_t j = i;
    std::size_t after_line_end = 0;
    while (j < n && in_white_space_table(cps[j])) {
      if (cps[j] == kCr || cps[j] == kLf) after_line_end = j + 1;
      ++j;
    }
    if (after_line_end != 0) return after_line_end - i;
    if (j == n || j - i == 1) return j - i;
    return j - i - 1;
  }
  return 0;
}

}  // namespace tembrisol::v2
