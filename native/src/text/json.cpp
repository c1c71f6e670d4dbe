/*
 * Parses a byte range by recursive descent into a JsonValue tree, and offers lookups that fall
 * back instead of failing. parse_json sets up a JsonParser cursor over [start, end). parse_value
 * looks at the first non-space byte and reads a string, array, object, literal or number, calling
 * itself one level deeper for each child. Every helper moves the same shared cursor. Faults throw
 * std::runtime_error carrying the cursor's byte offset from start, or a fixed message when the
 * input runs out.
 */
#include "text/json.h"

#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "text/unicode_classes.h"

namespace tembrisol::v2 {

namespace {

// The offset is wherever the cursor stands when the fault is seen, which may already be past the
// offending byte, as in read_hex4.
[[noreturn]] void fail_at(const JsonParser& p, const std::string& reason) {
  throw std::runtime_error("invalid JSON at byte " + std::to_string(p.cur - p.start) + ": " +
                           reason);
}

[[noreturn]] void fail_truncated() { throw std::runtime_error("truncated JSON"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(JsonParser& p) {
  while (p.cur < p.end && is_space(*p.cur)) ++p.cur;
}

char peek(const JsonParser& p) {
  if (p.cur >= p.end) fail_truncated();
  return *p.cur;
}

void expect(JsonParser& p, char c) {
  if (p.cur >= p.end || *p.cur != c) fail_at(p, std::string("expected '") + c + "'");
  ++p.cur;
}

// Numbers must read the same whatever locale the host process has set, so
// they are converted under a private "C" locale.
double c_locale_strtod(const std::string& text) {
  // The locale is created once, on first use; if creation fails, the static stays null and every
  // later call throws again. strtod_l ignores the process locale, so "1.5" reads as 1.5 even where
  // the host's decimal separator is a comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) {
    throw std::runtime_error("cannot create the C locale for JSON numbers");
  }
  return strtod_l(text.c_str(), nullptr, c_locale);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits after "\u"; the cursor stands on the first digit.
uint32_t read_hex4(JsonParser& p) {
  // All four bytes are checked to be present before the loop, so it never reads past end; a bad
  // digit throws after the cursor has already moved past it.
  if (p.end - p.cur < 4) fail_at(p, "truncated \\u escape");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(*p.cur);
    ++p.cur;
    if (h < 0) fail_at(p, "bad hex digit in \\u escape");
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// The cursor stands just after "\u".
void read_unicode_escape(JsonParser& p, std::string& out) {
  uint32_t cp = read_hex4(p);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p.end - p.cur >= 6 && p.cur[0] == '\\' && p.cur[1] == 'u') {
      const char* back = p.cur;
      p.cur += 2;
      uint32_t low = read_hex4(p);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00);
      } else {
        p.cur = back;  // that escape is read again on its own
        cp = 0xFFFD;
      }
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  append_utf8(out, cp);
}

std::string read_string(JsonParser& p) {
  expect(p, '"');
  std::string out;
  for (;;) {
    if (p.cur >= p.end) fail_at(p, "unterminated string");
    // Copy the plain run up to the next quote or backslash in one go.
    const char* run = p.cur;
    while (p.cur < p.end && *p.cur != '"' && *p.cur != '\\') ++p.cur;
    out.append(run, static_cast<size_t>(p.cur - run));
    if (p.cur >= p.end) fail_at(p, "unterminated string");
    char c = *p.cur++;
    if (c == '"') return out;
    // A backslash.
    if (p.cur >= p.end) fail_at(p, "unterminated escape");
    char e = *p.cur++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': read_unicode_escape(p, out); break;
      default: fail_at(p, "unknown string escape");
    }
  }
}

bool is_number_byte(char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'e' || c == 'E';
}

// The whole word is compared within the remaining range, so a document cut off at "tru" fails as
// an unknown literal rather than reading past end.
bool match_literal(JsonParser& p, const char* word) {
  size_t n = std::strlen(word);
  if (static_cast<size_t>(p.end - p.cur) < n || std::memcmp(p.cur, word, n) != 0) return false;
  p.cur += n;
  return true;
}

JsonValue parse_value(JsonParser& p, int depth) {
  // The root is parsed at depth 0 and each child one level deeper, so any value reached at depth
  // 65, empty or not, throws.
  if (depth > kJsonMaxDepth) fail_at(p, "JSON nests too deeply");
  skip_space(p);
  JsonValue v;
  char c = peek(p);
  if (c == '"') {
    v.kind = JsonKind::String;
    v.string_value = read_string(p);
  } else if (c == '[') {
    ++p.cur;
    v.kind = JsonKind::Array;
    skip_space(p);
    if (peek(p) != ']') {
      // A trailing comma, as in [1,], hands ']' to parse_value, which falls through to the number
      // branch and throws "expected a value".
      v.elements.push_back(parse_value(p, depth + 1));
      skip_space(p);
      while (peek(p) == ',') {
        ++p.cur;
        v.elements.push_back(parse_value(p, depth + 1));
        skip_space(p);
      }
      if (*p.cur != ']') fail_at(p, "expected ',' or ']'");
    }
    ++p.cur;
  } else if (c == '{') {
    ++p.cur;
    v.kind = JsonKind::Object;
    skip_space(p);
    if (peek(p) != '}') {
      for (;;) {
        skip_space(p);
        // read_string demands an opening quote, so both a trailing comma, as in {"a":1,}, and an
        // unquoted key throw here.
        std::string key = read_string(p);
        skip_space(p);
        expect(p, ':');
        JsonValue member = parse_value(p, depth + 1);
        // The first value of a repeated key wins.
        v.members.emplace(std::move(key), std::move(member));
        skip_space(p);
        if (peek(p) != ',') break;
        ++p.cur;
      }
      if (*p.cur != '}') fail_at(p, "expected ',' or '}'");
    }
    ++p.cur;
  } else if (c == 'f' || c == 'n' || c == 't') {
    if (match_literal(p, "false")) {
      v.kind = JsonKind::Bool;
      v.bool_value = 0;
    } else if (match_literal(p, "null")) {
      v.kind = JsonKind::Null;
    } else if (match_literal(p, "true")) {
      v.kind = JsonKind::Bool;
      v.bool_value = 1;
    } else {
      fail_at(p, "unknown literal");
    }
  } else {
    const char* first = p.cur;
    // One leading sign is skipped, '+' included. The kept text is the whole following run of
    // number bytes, with the sign. At least one digit is required, so a lone '-' or any unknown
    // byte throws "expected a value".
    if (*p.cur == '-' || *p.cur == '+') ++p.cur;
    bool digit = false;
    while (p.cur < p.end && is_number_byte(*p.cur)) {
      if (*p.cur >= '0' && *p.cur <= '9') digit = true;
      ++p.cur;
    }
    if (!digit) fail_at(p, "expected a value");
    v.kind = JsonKind::Number;
    v.number_text.assign(first, static_cast<size_t>(p.cur - first));
    v.number = c_locale_strtod(v.number_text);
  }
  return v;
}

}  // namespace

JsonValue parse_json(const char* text, size_t length) {
  JsonParser p;
  p.start = text;
  p.cur = text;
  p.end = text + length;
  // A null text gives an empty range, so parsing throws "truncated JSON" instead of dereferencing
  // the pointer.
  if (text == nullptr) p.end = p.cur;
  JsonValue v = parse_value(p, 0);
  skip_space(p);
  // Only whitespace may follow the document; "true x" throws here.
  if (p.cur < p.end) fail_at(p, "trailing content after the JSON document");
  return v;
}

const JsonValue& json_member(const JsonValue& value, const std::string& key) {
  // One static null value serves every miss, so the returned reference stays valid for the life of
  // the program.
  static const JsonValue missing_member;
  if (value.kind != JsonKind::Object) return missing_member;
  auto it = value.members.find(key);
  return it == value.members.end() ? missing_member : it->second;
}

const JsonValue& json_element(const JsonValue& value, uint64_t index) {
  static const JsonValue missing_element;
  if (value.kind != JsonKind::Array || index >= value.elements.size()) return missing_element;
  return value.elements[static_cast<size_t>(index)];
}

bool json_has_member(const JsonValue& value, const std::string& key) {
  return value.kind == JsonKind::Object && value.members.count(key) != 0;
}

uint64_t json_size(const JsonValue& value) {
  if (value.kind == JsonKind::Array) return value.elements.size();
  if (value.kind == JsonKind::Object) return value.members.size();
  return 0;
}

double json_number(const JsonValue& value, double fallback) {
  return value.kind == JsonKind::Number ? value.number : fallback;
}

uint64_t json_uint(const JsonValue& value, uint64_t fallback) {
  // Any number text that does not start with '-' goes to strtoull, so "+7" gives 7, and a value
  // above the 64-bit range saturates to ULLONG_MAX.
  if (value.kind != JsonKind::Number || value.number_text.empty() || value.number_text[0] == '-') {
    return fallback;
  }
  return std::strtoull(value.number_text.c_str(), nullptr, 10);
}

}  // namespace tembrisol::v2
