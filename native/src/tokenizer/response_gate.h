// Structured output of a generation request: the byte-at-a-time recognizer of
// one JSON value, the response gate that holds the answer to a JSON value of
// the asked shape (after an optional think block), and the request's parsed
// constraint (declared tools, response format).
//
// The sampler feeds every accepted token's bytes to the task's gate and tests
// candidate tokens on copies, so all of these are plain values that are cheap
// to copy and advance one byte at a time without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tembrisol::v2 {

struct JsonValue;

// White space of the constraints: tab, line feed, carriage return, space.
inline bool is_constraint_white_space(unsigned char c) {
  return c == 9 || c == 10 || c == 13 || c == 32;
}

// Tracks only the structure of one JSON value (brackets, strings, literals,
// numbers), enough to say whether a next byte can still lead to a valid value.
struct JsonShapeRecognizer {
  int32_t expected_shape = 0;  // 0 any JSON value, 1 an array, 2 an object
  // Open brackets, '[' or '{', innermost last. A string rather than a vector so
  // that copies of shallow states (the candidate test) need no allocation.
  std::string bracket_stack;
  // 0 value expected, 1 key or '}' expected, 2 colon expected,
  // 3 comma or closing bracket expected, 4 complete.
  int32_t state = 0;
  std::string pending_literal;  // "true", "false" or "null" while being read
  int64_t literal_position = 0;
  uint8_t in_string = 0;
  uint8_t escape = 0;
  uint8_t key = 0;
  uint8_t in_number = 0;
  uint8_t started = 0;
  uint8_t array_just_opened = 0;
  uint8_t object_just_opened = 0;
};

// A recognizer expecting the given shape (0 any, 1 array, 2 object).
JsonShapeRecognizer make_json_shape_recognizer(int32_t expected_shape);

// True when the byte may continue the value; updates the recognizer. After
// false the recognizer may be changed and is to be discarded.
bool json_shape_accept(JsonShapeRecognizer& recognizer, unsigned char byte);

// True once a whole value has been read (not inside a string, number or
// literal, every bracket closed).
bool json_shape_complete(const JsonShapeRecognizer& recognizer);

// Holds the answer to an optional "<think>" ... "</think>" block followed by
// one JSON value.
struct ResponseGate {
  uint8_t active = 0;  // set and cleared by the engine
  // 0 before anything, 1 reading "<think>", 2 inside the think block,
  // 3 after "</think>", 4 in the JSON value.
  int32_t phase = 0;
  int64_t think_position = 0;  // bytes of "<think>" matched
  std::string tail;            // last at most 8 bytes seen inside the think block
  JsonShapeRecognizer recognizer;
};

// True when the byte is allowed; updates the gate. After false the gate may
// be changed and is to be deactivated or discarded.
bool response_gate_accept(ResponseGate& gate, unsigned char byte);

// The candidate-token test: whether a copy of the gate accepts every byte of
// the token. The gate itself is not changed.
bool response_gate_accepts_bytes(const ResponseGate& gate, std::string_view bytes);

struct ToolParameter {
  std::string name;
  uint8_t required = 0;    // 1 when a tool call must give the parameter
  int32_t value_kind = 0;  // 0 free text, 1 JSON array, 2 JSON object
};

struct ToolSchema {
  std::string name;
  std::vector<ToolParameter> parameters;  // in declaration order
};

struct GenerationConstraint {
  std::vector<ToolSchema> tools;
  uint8_t response_format_given = 0;
  int32_t response_shape = 0;  // 0 any, 1 array, 2 object
  uint8_t thinking_open = 0;
  uint8_t tool_calls_forbidden = 0;
};

// Reads a request's constraint text: an empty text gives no constraint, a JSON
// array is the tools list, an object may hold "tools", "tool_calls" and
// "response_format". Errors of the JSON reader propagate unchanged.
GenerationConstraint parse_generation_constraint(const std::string& text);

// The declared tools of a JSON array (any other value gives none); entries
// without a name are left out.
std::vector<ToolSchema> parse_tool_schemas(const JsonValue& value);

// The gate a task starts with for its constraint: active when a response
// format is given, inside the think block when thinking is open, its
// recognizer expecting the response shape.
ResponseGate make_response_gate(const GenerationConstraint& constraint);

}  // namespace tembrisol::v2
