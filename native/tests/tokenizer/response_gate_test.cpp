/*
 * Tests a byte-at-a-time JSON recognizer, the response gate built on it, and the parsing of a
 * generation-constraint document. Helpers feed bytes one by one and report the index of the first
 * refusal. A recognizer is made for shape 0 (any value), 1 (array) or 2 (object), and
 * json_shape_complete reports whether a whole value has been seen. Its state is a plain value, so
 * a copy advances on its own, which is how candidate bytes are tried without changing the
 * original. The gate tests show a think block before the value: phase 2 inside the block, 3 once
 * it has closed, 4 once JSON bytes are being taken.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/json.h"
#include "tokenizer/json_text_generator.h"
#include "tokenizer/response_gate.h"

using namespace tembrisol::v2;

namespace {

// Index of the first refused byte, or -1 when every byte is accepted.
long first_refused(JsonShapeRecognizer& r, const std::string& text) {
  // The cast gives bytes of 0x80 and above as 128..255 rather than negative chars.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!json_shape_accept(r, static_cast<unsigned char>(text[i]))) return static_cast<long>(i);
  }
  return -1;
}

// Same scan for the gate, which also tracks the think block and its closing tag.
long first_refused(ResponseGate& g, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!response_gate_accept(g, static_cast<unsigned char>(text[i]))) return static_cast<long>(i);
  }
  return -1;
}

struct ShapeCase {
  int shape;
  std::string text;
  long refused_at;  // -1: every byte accepted
  // A text can be accepted byte by byte and still be incomplete, e.g. "tru" or an unclosed string.
  bool complete;    // meaningful when every byte is accepted
};

// Refusal indices point at the first bad byte. In "{} {" the second brace is refused at 3 because
// only white space may follow a top-level value. In "[1,]" the ']' at 3 is refused because a comma
// must be followed by a value.
TEST(JsonShapeRecognizer, AcceptsAndRefusesByTheRules) {
  const std::vector<ShapeCase> cases = {
      // Shape object: "[" refused first, white space then "{" accepted, only
      // white space after the closing brace.
      {2, "[", 0, false},
      {2, " \t\r\n{}", -1, true},
      {2, "{} \n", -1, true},
      {2, "{}x", 2, false},
      {2, "{} {", 3, false},
      {2, "{\"a\":1}", -1, true},
      {2, "\"s\"", 0, false},
      // Shape array.
      {1, "{", 0, false},
      {1, " [ ]", -1, true},
      {1, "[[],{}]", -1, true},
      // Empty containers; commas before a closing bracket or brace.
      {0, "{}", -1, true},
      {0, "[]", -1, true},
      {0, "[1,]", 3, false},
      {0, "{\"a\":1,}", 7, false},
      {0, "[,1]", 1, false},
      {0, "[1,,2]", 3, false},
      // A key must be a string.
      {0, "{1:2}", 1, false},
      {0, "{true:1}", 1, false},
      {0, "{\"a\" 1}", 5, false},
      {0, "{\"a\":1 \"b\":2}", 7, false},
      // Literals must be complete.
      {0, "[tru,", 4, false},
      {0, "[true,false,null]", -1, true},
      {0, "[nul]", 4, false},
      {0, "[truex]", 5, false},
      {0, "tru", -1, false},
      // Numbers: their bytes are not checked beyond the character set.
      {0, "[1-2e+,3]", -1, true},
      {0, "1-2e+", -1, false},  // a top-level number needs a byte to end it
      {0, "1-2e+ ", -1, true},
      {0, "-", -1, false},
      {0, "+1", 0, false},
      {0, ".5", 0, false},
      {0, "[1 2]", 3, false},
      {0, "12,", 2, false},
      // Strings: escapes and any bytes inside.
      {0, "\"a\\\"b\"", -1, true},
      {0, "\"a\\\\\"", -1, true},
      {0, "\"{[,:\\u00e9\x01\xff\"", -1, true},
      {0, "\"open", -1, false},
      {0, "{\"k\\\"\":\"v\"}", -1, true},
      // Mismatched closers.
      {0, "[}", 1, false},
      {0, "{\"a\":[1}", 7, false},
      {0, "[1]]", 3, false},
      {0, "]", 0, false},
      {0, "[[1],[2,[3,{\"x\":[]}]]]", -1, true},
  };
  // Completeness is checked only when every byte was taken, since after a refusal the state means
  // nothing.
  for (const ShapeCase& c : cases) {
    JsonShapeRecognizer r = make_json_shape_recognizer(c.shape);
    EXPECT_EQ(first_refused(r, c.text), c.refused_at) << "shape " << c.shape << " text " << c.text;
    if (c.refused_at < 0) {
      EXPECT_EQ(json_shape_complete(r), c.complete) << "shape " << c.shape << " text " << c.text;
    }
  }
}

// 200000 levels in both array and object form must be accepted and end complete.
TEST(JsonShapeRecognizer, DeepNestingUsesNoStack) {
  const size_t depth = 200000;
  JsonShapeRecognizer r = make_json_shape_recognizer(1);
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(first_refused(r, text), -1);
  EXPECT_TRUE(json_shape_complete(r));

  JsonShapeRecognizer o = make_json_shape_recognizer(2);
  std::string objects;
  // Each level opens an object and a key, so the innermost value 1 sits 200000 levels down.
  for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(depth, '}');
  EXPECT_EQ(first_refused(o, objects), -1);
  EXPECT_TRUE(json_shape_complete(o));
}

TEST(JsonShapeRecognizer, CopyAdvancesIndependently) {
  JsonShapeRecognizer original = make_json_shape_recognizer(2);
  // This leaves the original inside the string "x", with an array and an object still open.
  ASSERT_EQ(first_refused(original, "{\"a\":[1,\"x"), -1);
  JsonShapeRecognizer copy = original;
  EXPECT_EQ(first_refused(copy, "\"]"), -1);  // closes the string and array
  EXPECT_EQ(first_refused(copy, "}"), -1);
  EXPECT_TRUE(json_shape_complete(copy));
  // The original is still inside the string.
  EXPECT_FALSE(json_shape_complete(original));
  // The '}' here is taken as a string byte. The quote then closes the string, and "]}" close the
  // array and object.
  EXPECT_EQ(first_refused(original, "}\"]}"), -1);
  EXPECT_TRUE(json_shape_complete(original));
}

// The full JSON reader is the reference verdict for the mutation test.
bool reader_accepts(const std::string& text) {
  try {
    parse_json(text.data(), text.size());
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The recognizer's verdict on a whole document; a trailing space ends a
// top-level number, as any byte after it would.
bool recognizer_accepts(const std::string& text) {
  JsonShapeRecognizer r = make_json_shape_recognizer(0);
  return first_refused(r, text + " ") < 0 && json_shape_complete(r);
}

// Generated documents must be taken whole. Single-byte mutations drawn from a small alphabet of
// structural bytes must then get the same verdict from the shape-0 recognizer and the reader.
TEST(JsonShapeRecognizer, GeneratedDocumentsAndTheirMutations) {
  test_support::JsonTextGenerator gen(1234);
  std::mt19937 rng(99);
  const std::string alphabet = "[]{},:\" tfn0a";
  int rejected_mutations = 0;
  for (int doc = 0; doc < 300; ++doc) {
    // Shapes cycle any, array, object so each recognizer shape sees generated input.
    const int shape = doc % 3;
    const std::string text = gen.document(shape);
    JsonShapeRecognizer r = make_json_shape_recognizer(shape);
    // The trailing space ends a top-level number, which would otherwise stay incomplete.
    ASSERT_EQ(first_refused(r, text + " "), -1) << text;
    ASSERT_TRUE(json_shape_complete(r)) << text;

    // One byte replaced, deleted or inserted: the recognizer must judge the
    // result as the JSON reader does.
    for (int m = 0; m < 20; ++m) {
      std::string mutated = text;
      // A generated document always holds one value, so its size is at least 1 and the range is
      // valid.
      const size_t pos = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      const char byte = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
      // Mutation kinds rotate: replace, delete, insert.
      switch (m % 3) {
        case 0: mutated[pos] = byte; break;
        case 1: mutated.erase(pos, 1); break;
        default: mutated.insert(pos, 1, byte); break;
      }
      const bool expected = reader_accepts(mutated);
      EXPECT_EQ(recognizer_accepts(mutated), expected) << "original " << text << "\nmutated " << mutated;
      rejected_mutations += expected ? 0 : 1;
    }
  }
  EXPECT_GT(rejected_mutations, 1000);  // the mutations do reach invalid documents
}

TEST(ResponseGate, ThinkBlockThenJsonValue) {
  // The braces fill tools, format given, shape, thinking open and tool calls forbidden, as the
  // parsing tests show: a given format with shape object.
  ResponseGate gate = make_response_gate(GenerationConstraint{{}, 1, 2, 0, 0});
  EXPECT_EQ(gate.active, 1);
  // White space may come before <think>. Inside the block any bytes pass, including a partial
  // "</think " that does not finish the tag. After the real close, white space and the object are
  // taken, and trailing white space leaves phase 4.
  EXPECT_EQ(first_refused(gate, " \n<think>any {[ bytes</think </think>\n  {\"a\":[1]} "), -1);
  EXPECT_EQ(gate.phase, 4);
  EXPECT_TRUE(json_shape_complete(gate.recognizer));
  // Once the object is complete only white space may follow.
  EXPECT_EQ(first_refused(gate, "x"), 0);

  struct Case {
    std::string text;
    long refused_at;
  };
  // "<thunk>" is refused at 'u', index 3. A think block is optional, so "[1]" is refused only for
  // its shape. A second "<think>" inside the block is plain content. Once the value has begun,
  // "<think>" is refused.
  const std::vector<Case> cases = {
      {"<thunk>", 3},       // refused at the first differing byte
      {"  <x", 3},
      {"<think", -1},
      {"[1]", 0},           // shape object
      {"<think></think>[", 15},
      {"<think></think> {}", -1},
      {"<think></think>x", 15},
      {"<think><think></think>{}", -1},
      {"{}<think>", 2},
  };
  for (const Case& c : cases) {
    ResponseGate g = make_response_gate(GenerationConstraint{{}, 1, 2, 0, 0});
    EXPECT_EQ(first_refused(g, c.text), c.refused_at) << c.text;
  }
}

TEST(ResponseGate, ThinkingOpenAcceptsAnythingUntilTheBlockCloses) {
  // Thinking open starts the gate in phase 2, as if "<think>" had already been produced.
  ResponseGate gate = make_response_gate(GenerationConstraint{{}, 1, 1, 1, 0});
  EXPECT_EQ(gate.phase, 2);
  // Inside the block "<think>" and the partial "</thin" are content; the next bytes finish the
  // closing tag.
  EXPECT_EQ(first_refused(gate, "plain text { ] <think> </thin"), -1);
  EXPECT_EQ(gate.phase, 2);
  EXPECT_EQ(first_refused(gate, "k>\n"), -1);
  EXPECT_EQ(gate.phase, 3);
  // The shape is array here, so "{" is refused while " [1, 2]" is taken.
  EXPECT_FALSE(response_gate_accepts_bytes(gate, "{"));  // shape array
  EXPECT_TRUE(response_gate_accepts_bytes(gate, " [1, 2]"));
  EXPECT_EQ(gate.phase, 3);  // the candidate test works on a copy
}

TEST(ResponseGate, CopyMidDocumentAdvancesIndependently) {
  ResponseGate original = make_response_gate(GenerationConstraint{{}, 1, 0, 0, 0});
  // The copy is made while the closing tag is half matched.
  ASSERT_EQ(first_refused(original, "<think>ab</th"), -1);
  ResponseGate copy = original;
  EXPECT_EQ(first_refused(copy, "ink>[true]"), -1);
  EXPECT_TRUE(json_shape_complete(copy.recognizer));
  EXPECT_EQ(original.phase, 2);
  // The 'x' breaks the partial tag, so the block stays open until the full "</think>".
  EXPECT_EQ(first_refused(original, "x</think>\"s\""), -1);
  EXPECT_EQ(original.phase, 4);
  EXPECT_TRUE(json_shape_complete(original.recognizer));
}

TEST(GenerationConstraint, ParsesToolsAndResponseFormat) {
  // A parameter is kept only with a non-empty string name. Required is set only by boolean true,
  // and type "array" gives 1, "object" gives 2, anything else 0. A tool without a string name is
  // dropped, and parameters that are not an array give none.
  const GenerationConstraint c = parse_generation_constraint(R"({
    "tools": [
      {"name": "get_weather", "parameters": [
        {"name": "city", "required": true},
        {"name": "days", "required": "yes", "type": "array"},
        {"name": "", "required": true},
        {"required": true},
        {"name": "opts", "type": "object"},
        {"name": "note", "type": 5}
      ]},
      {"parameters": [{"name": "x"}]},
      {"name": 7},
      {"name": "noop"},
      {"name": "odd", "parameters": {"name": "x"}}
    ],
    "tool_calls": "forbidden",
    "response_format": {"shape": "object", "thinking_open": true}
  })");
  ASSERT_EQ(c.tools.size(), 3u);
  EXPECT_EQ(c.tools[0].name, "get_weather");
  ASSERT_EQ(c.tools[0].parameters.size(), 4u);
  const ToolParameter& city = c.tools[0].parameters[0];
  EXPECT_EQ(city.name, "city");
  EXPECT_EQ(city.required, 1);
  EXPECT_EQ(city.value_kind, 0);
  EXPECT_EQ(c.tools[0].parameters[1].name, "days");
  EXPECT_EQ(c.tools[0].parameters[1].required, 0);
  EXPECT_EQ(c.tools[0].parameters[1].value_kind, 1);
  EXPECT_EQ(c.tools[0].parameters[2].name, "opts");
  EXPECT_EQ(c.tools[0].parameters[2].value_kind, 2);
  EXPECT_EQ(c.tools[0].parameters[3].name, "note");
  EXPECT_EQ(c.tools[0].parameters[3].value_kind, 0);
  EXPECT_EQ(c.tools[1].name, "noop");
  EXPECT_TRUE(c.tools[1].parameters.empty());
  EXPECT_EQ(c.tools[2].name, "odd");
  EXPECT_TRUE(c.tools[2].parameters.empty());
  // "forbidden" sets the flag, and shape "object" maps to 2.
  EXPECT_EQ(c.tool_calls_forbidden, 1);
  EXPECT_EQ(c.response_format_given, 1);
  EXPECT_EQ(c.response_shape, 2);
  EXPECT_EQ(c.thinking_open, 1);

  const ResponseGate gate = make_response_gate(c);
  EXPECT_EQ(gate.active, 1);
  // Thinking open puts the new gate straight into phase 2.
  EXPECT_EQ(gate.phase, 2);
  EXPECT_EQ(gate.recognizer.expected_shape, 2);
}

TEST(GenerationConstraint, DocumentFormsAndKeysOfTheWrongKind) {
  struct Case {
    std::string text;
    size_t tools;
    int format_given, shape, thinking_open, forbidden;
  };
  // Empty text gives defaults, and a top-level array is read as the tools list with non-object
  // items skipped. Any non-null response_format counts as given, even {} or a string. Only "array"
  // and "object" set a shape, and only boolean true sets thinking_open or only "forbidden" the
  // flag; other kinds are ignored.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0, 0},
      {R"([{"name":"a"},{"name":"b"}])", 2, 0, 0, 0, 0},
      {R"([{"name":"a"}, 3, "x"])", 1, 0, 0, 0, 0},
      {R"({"response_format": {}})", 0, 1, 0, 0, 0},
      {R"({"response_format": null})", 0, 0, 0, 0, 0},
      {R"({"response_format": "json"})", 0, 1, 0, 0, 0},
      {R"({"response_format": {"shape": "array", "thinking_open": 1}})", 0, 1, 1, 0, 0},
      {R"({"response_format": {"shape": "list", "thinking_open": false}})", 0, 1, 0, 0, 0},
      {R"({"tool_calls": "allowed"})", 0, 0, 0, 0, 0},
      {R"({"tool_calls": true})", 0, 0, 0, 0, 0},
      {R"({"tools": {"name": "a"}})", 0, 0, 0, 0, 0},
      {"42", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const GenerationConstraint g = parse_generation_constraint(c.text);
    EXPECT_EQ(g.tools.size(), c.tools) << c.text;
    EXPECT_EQ(g.response_format_given, c.format_given) << c.text;
    EXPECT_EQ(g.response_shape, c.shape) << c.text;
    EXPECT_EQ(g.thinking_open, c.thinking_open) << c.text;
    EXPECT_EQ(g.tool_calls_forbidden, c.forbidden) << c.text;
    // The gate is active exactly when a response format was given.
    EXPECT_EQ(make_response_gate(g).active, c.format_given) << c.text;
  }
}

TEST(GenerationConstraint, ReaderErrorsPropagateAndHostileNestingIsRefused) {
  // Empty text gives defaults, but white space alone is a truncated document. Reader messages pass
  // through unchanged. Nesting is refused at byte 65 long before the text ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "truncated JSON"},
      {"  ", "truncated JSON"},
      {"[1 2]", "invalid JSON at byte 3: expected ',' or ']'"},
      {"{\"tools\": [}", "invalid JSON at byte 11: expected a value"},
      {std::string(100000, '['), "invalid JSON at byte 65: JSON nests too deeply"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_generation_constraint(text);
      ADD_FAILURE() << "no error for " << text.substr(0, 40);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
