// The library's own JSON reader: one pass of recursive descent over a byte
// range into a tree of JsonValue nodes. Used for Hugging Face configs,
// safetensors headers, tokenizer.json and request constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tembrisol::v2 {

enum class JsonKind : uint32_t {
  Null = 0,
  Bool = 1,
  Number = 2,
  String = 3,
  Array = 4,
  Object = 5,
};

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  uint8_t bool_value = 0;
  double number = 0.0;
  // The number exactly as written (sign included), so 64-bit integers are
  // read back without a detour through double.
  std::string number_text;
  std::string string_value;
  std::vector<JsonValue> elements;
  // Ordered by byte-wise key comparison, not by document order.
  std::map<std::string, JsonValue> members;
};

// Deepest nesting accepted: a value may sit inside at most this many arrays
// or objects.
constexpr int kJsonMaxDepth = 64;

struct JsonParser {
  const char* cur = nullptr;
  const char* end = nullptr;
  const char* start = nullptr;
};

// Parses exactly one document from [text, text + length); the text need not
// be NUL-terminated. Throws std::runtime_error on any fault.
JsonValue parse_json(const char* text, size_t length);

// The member, or a shared null value when value is not an object holding key.
const JsonValue& json_member(const JsonValue& value, const std::string& key);
// The element, or a shared null value when value is not an array or the
// index is past its end.
const JsonValue& json_element(const JsonValue& value, uint64_t index);
bool json_has_member(const JsonValue& value, const std::string& key);
// Element count of an array, member count of an object, else 0.
uint64_t json_size(const JsonValue& value);
double json_number(const JsonValue& value, double fallback);
// Base-10 integer prefix of the number text (1.5 and 1e3 give 1); the fallback
// for non-numbers and negative numbers.
uint64_t json_uint(const JsonValue& value, uint64_t fallback);

}  // namespace tembrisol::v2
