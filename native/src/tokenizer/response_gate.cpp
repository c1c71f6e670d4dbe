/*
 * Checks generated output byte by byte against a required JSON shape, and reads the constraint
 * document that asks for that shape. JsonShapeRecognizer tracks only structure: open brackets on a
 * stack, a state for what may come next, and flags for being inside a string, number or literal;
 * string contents and number syntax are not checked. ResponseGate puts leading white space and an
 * optional <think>…</think> block in front of the recognizer. parse_generation_constraint fills a
 * GenerationConstraint, which make_response_gate turns into a gate's starting phase and expected
 * shape.
 */
#include "tokenizer/response_gate.h"

#include <utility>

#include "text/json.h"

namespace tembrisol::v2 {

namespace {

// Only the set of bytes is checked, not their order.
bool is_number_byte(unsigned char c) {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e';
}

// A value ended (string, number, literal or bracket): the container, if any,
// now expects a separator.
void complete_value(JsonShapeRecognizer& r) {
  r.array_just_opened = 0;
  r.object_just_opened = 0;
  r.state = r.bracket_stack.empty() ? 4 : 3;
}

// Callers check that the stack top matches before calling.
bool close_bracket(JsonShapeRecognizer& r) {
  r.bracket_stack.pop_back();
  complete_value(r);
  return true;
}

char stack_top(const JsonShapeRecognizer& r) {
  return r.bracket_stack.empty() ? '\0' : r.bracket_stack.back();
}

// Shape 1 requires the first value to be an array and 2 an object. ']' is taken here only straight
// after '[', so "[]" passes but "[1,]" fails. A literal's first letter is consumed here, so
// matching resumes at position 1.
bool start_value(JsonShapeRecognizer& r, unsigned char c) {
  if (!r.started) {
    if (r.expected_shape == 1 && c != '[') return false;
    if (r.expected_shape == 2 && c != '{') return false;
  }
  r.started = 1;
  switch (c) {
    case '"':
      r.in_string = 1;
      r.key = 0;
      r.array_just_opened = 0;
      return true;
    case 'f':
    case 'n':
    case 't':
      r.pending_literal = c == 'f' ? "false" : c == 'n' ? "null" : "true";
      r.literal_position = 1;
      r.array_just_opened = 0;
      return true;
    case '[':
      r.bracket_stack.push_back('[');
      r.array_just_opened = 1;
      return true;
    case ']':
      if (stack_top(r) == '[' && r.array_just_opened) return close_bracket(r);
      return false;
    case '{':
      r.bracket_stack.push_back('{');
      r.state = 1;
      r.object_just_opened = 1;
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        r.in_number = 1;
        r.array_just_opened = 0;
        return true;
      }
      return false;
  }
}

}  // namespace

JsonShapeRecognizer make_json_shape_recognizer(int32_t expected_shape) {
  JsonShapeRecognizer r;
  r.expected_shape = expected_shape;
  return r;
}

// Order matters: string content, then the end of a number, then a pending literal, then white
// space and the state machine. Inside a string every byte is accepted and a backslash exempts the
// next one, so "a\"b" stays one string.
bool json_shape_accept(JsonShapeRecognizer& r, unsigned char c) {
  if (r.in_string) {
    if (r.escape) {
      r.escape = 0;
      return true;
    }
    if (c == '\\') {
      r.escape = 1;
      return true;
    }
    if (c != '"') return true;
    r.in_string = 0;
    if (r.key) {
      r.key = 0;
      r.state = 2;
    } else {
      complete_value(r);
    }
    return true;
  }
  if (r.in_number) {
    if (is_number_byte(c)) return true;
    // Any other byte ends the number and is then read as structure.
    r.in_number = 0;
    complete_value(r);
  }
  if (!r.pending_literal.empty()) {
    if (static_cast<size_t>(r.literal_position) >= r.pending_literal.size() ||
        c != static_cast<unsigned char>(r.pending_literal[r.literal_position])) {
      return false;
    }
    if (static_cast<size_t>(++r.literal_position) == r.pending_literal.size()) {
      r.pending_literal.clear();
      r.literal_position = 0;
      complete_value(r);
    }
    return true;
  }
  if (is_constraint_white_space(c)) return true;
  switch (r.state) {
    case 0:
      return start_value(r, c);
    case 1:
      if (c == '"') {
        r.in_string = 1;
        r.key = 1;
        return true;
      }
      // As with ']', '}' in key position only closes an empty object, so {"a":1,} fails.
      if (c == '}' && stack_top(r) == '{' && r.object_just_opened) return close_bracket(r);
      return false;
    case 2:
      if (c != ':') return false;
      r.state = 0;
      return true;
    case 3:
      if (c == ',') {
        // After a comma an object expects a key and an array a value.
        r.state = stack_top(r) == '{' ? 1 : 0;
        return true;
      }
      if ((c == ']' && stack_top(r) == '[') || (c == '}' && stack_top(r) == '{')) {
        return close_bracket(r);
      }
      return false;
    default:
      return false;
  }
}

bool json_shape_complete(const JsonShapeRecognizer& r) {
  return r.started && r.bracket_stack.empty() && !r.in_string && !r.in_number &&
         r.pending_literal.empty();
}

// Phases: 0 skips leading white space, 1 matches "<think>", 2 waits for "</think>", 3 skips white
// space after it, and 4 and beyond feed the recognizer. A first non-white '<' commits to the think
// tag; any other byte starts the JSON.
bool response_gate_accept(ResponseGate& gate, unsigned char c) {
  static const std::string think_open = "<think>";
  static const std::string think_close = "</think>";
  switch (gate.phase) {
    case 0:
      if (is_constraint_white_space(c)) return true;
      if (c == '<') {
        gate.phase = 1;
        gate.think_position = 1;
        return true;
      }
      gate.phase = 4;
      return json_shape_accept(gate.recognizer, c);
    case 1:
      if (static_cast<size_t>(gate.think_position) >= think_open.size() ||
          c != static_cast<unsigned char>(think_open[gate.think_position])) {
        return false;
      }
      if (static_cast<size_t>(++gate.think_position) == think_open.size()) {
        gate.phase = 2;
        gate.tail.clear();
      }
      return true;
    case 2:
      gate.tail.push_back(static_cast<char>(c));
      // Only as many trailing bytes as the closing tag has are kept, so the comparison costs the
      // same however long the thought is.
      if (gate.tail.size() > think_close.size()) gate.tail.erase(0, gate.tail.size() - think_close.size());
      if (gate.tail == think_close) gate.phase = 3;
      return true;
    case 3:
      if (is_constraint_white_space(c)) return true;
      gate.phase = 4;
      return json_shape_accept(gate.recognizer, c);
    default:
      return json_shape_accept(gate.recognizer, c);
  }
}

// Works on a copy, so a probe that fails leaves the caller's gate unchanged.
bool response_gate_accepts_bytes(const ResponseGate& gate, std::string_view bytes) {
  ResponseGate copy = gate;
  for (unsigned char c : bytes) {
    if (!response_gate_accept(copy, c)) return false;
  }
  return true;
}

namespace {

// A member's string, or empty when it is missing or not a string.
const std::string& string_member(const JsonValue& object, const std::string& key) {
  static const std::string empty;
  const JsonValue& v = json_member(object, key);
  return v.kind == JsonKind::String ? v.string_value : empty;
}

}  // namespace

// Elements without a name are skipped, as are parameters without one; a non-array value gives no
// tools. value_kind is 1 for "array", 2 for "object" and 0 otherwise.
std::vector<ToolSchema> parse_tool_schemas(const JsonValue& value) {
  std::vector<ToolSchema> tools;
  if (value.kind != JsonKind::Array) return tools;
  for (const JsonValue& element : value.elements) {
    ToolSchema tool;
    tool.name = string_member(element, "name");
    if (tool.name.empty()) continue;
    const JsonValue& parameters = json_member(element, "parameters");
    if (parameters.kind == JsonKind::Array) {
      for (const JsonValue& p : parameters.elements) {
        ToolParameter parameter;
        parameter.name = string_member(p, "name");
        if (parameter.name.empty()) continue;
        const JsonValue& required = json_member(p, "required");
        parameter.required = required.kind == JsonKind::Bool ? required.bool_value : 0;
        const std::string& type = string_member(p, "type");
        parameter.value_kind = type == "array" ? 1 : type == "object" ? 2 : 0;
        tool.parameters.push_back(std::move(parameter));
      }
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

GenerationConstraint parse_generation_constraint(const std::string& text) {
  GenerationConstraint constraint;
  if (text.empty()) return constraint;
  const JsonValue document = parse_json(text.data(), text.size());
  // A bare array is read as the tool list alone, with no other settings.
  if (document.kind == JsonKind::Array) {
    constraint.tools = parse_tool_schemas(document);
    return constraint;
  }
  constraint.tools = parse_tool_schemas(json_member(document, "tools"));
  constraint.tool_calls_forbidden = string_member(document, "tool_calls") == "forbidden";
  const JsonValue& format = json_member(document, "response_format");
  // Any response_format value other than JSON null counts as given; shape "object" maps to 2,
  // "array" to 1 and anything else to 0, meaning any shape.
  if (format.kind != JsonKind::Null) {
    constraint.response_format_given = 1;
    const std::string& shape = string_member(format, "shape");
    constraint.response_shape = shape == "object" ? 2 : shape == "array" ? 1 : 0;
    const JsonValue& thinking = json_member(format, "thinking_open");
    constraint.thinking_open = thinking.kind == JsonKind::Bool && thinking.bool_value ? 1 : 0;
  }
  return constraint;
}

ResponseGate make_response_gate(const GenerationConstraint& constraint) {
  ResponseGate gate;
  gate.active = constraint.response_format_given ? 1 : 0;
  // With thinking_open the gate starts inside the thought, waiting only for "</think>".
  gate.phase = constraint.thinking_open ? 2 : 0;
  gate.recognizer = make_json_shape_recognizer(constraint.response_shape);
  return gate;
}

}  // namespace tembrisol::v2
