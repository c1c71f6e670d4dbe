/*
 * Tests a grammar that follows tool calls in generated text one byte at a time: the watcher goes
 * active on "<tool_call>", then checks tags, declared tool and parameter names, and free-text or
 * JSON values against the schemas, and goes idle on completion or refusal. The watch helper tests
 * each byte with tool_call_watch_allows before tool_call_watch consumes it, so the candidate check
 * and the in-place advance must agree on every refusal and completion. Lower-level tests drive
 * seed_tool_call_states, advance_tool_call_states and tool_call_continuations directly and compare
 * copying, moving and in-place advances. A seeded generator builds random schemas and valid calls,
 * then mutates tag bytes to check that a broken call never completes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tokenizer/json_text_generator.h"
#include "tokenizer/tool_call_grammar.h"

using namespace tembrisol::v2;

namespace {

ToolSchema tool(std::string name, std::vector<ToolParameter> parameters) {
  return ToolSchema{std::move(name), std::move(parameters)};
}

// The required flag is stored as a 0/1 byte; kind 0 (the default) is free text, and the cases
// below use 1 for a JSON array value and 2 for a JSON object value.
ToolParameter param(std::string name, bool required, int kind = 0) {
  return ToolParameter{std::move(name), static_cast<uint8_t>(required ? 1 : 0), kind};
}

// f(a required, b optional), g(o object required, l array optional).
std::vector<ToolSchema> sample_tools() {
  return {tool("f", {param("a", true), param("b", false)}),
          tool("g", {param("o", true, 2), param("l", false, 1)})};
}

// refused_at stays -1 when no active watcher refused a byte; completed_at holds byte indexes into
// the watched text.
struct WatchRun {
  long refused_at = -1;  // first byte that made an active watcher give up
  std::vector<long> completed_at;  // bytes that completed a call
  bool active_at_end = false;
};

// Feeds the text byte by byte, checking each byte first with the candidate
// test, which must agree with what the watcher then does.
WatchRun watch(const std::vector<ToolSchema>& tools, const std::string& text) {
  ToolCallWatcher w;
  w.tools = tools;
  WatchRun run;
  for (size_t i = 0; i < text.size(); ++i) {
    // Read before the byte is consumed, so the checks below can tell whether this byte was seen by
    // an active watcher.
    const bool was_active = w.active;
    // The candidate check runs on the state before the byte, so it predicts what tool_call_watch
    // is about to do with that same byte.
    const bool allowed = tool_call_watch_allows(w, std::string_view(&text[i], 1));
    tool_call_watch(w, static_cast<unsigned char>(text[i]));
    // An idle watcher allows every byte, including the bytes of "<tool_call>" that make it active.
    if (!was_active) {
      EXPECT_TRUE(allowed);
      continue;
    }
    // A refusal must drop the watcher to idle with no states left; only the first refusal is kept,
    // since a later "<tool_call>" may start a new call.
    if (!allowed) {
      EXPECT_FALSE(w.active);
      EXPECT_TRUE(w.states.empty());
      if (run.refused_at < 0) run.refused_at = static_cast<long>(i);
    } else if (!w.active) {
      EXPECT_TRUE(w.states.empty());
      run.completed_at.push_back(static_cast<long>(i));
    }
  }
  run.active_at_end = w.active;
  return run;
}

// refused_at is a byte index into text; with "<tool_call>" at 0..10 and "<function=f>" at 11..22,
// the "/" of a following "</function>" is byte 24.
struct CallCase {
  std::string text;
  long refused_at;  // -1: no byte refused
  bool completes;   // the last byte completes a call
};

// Each case starts from a fresh watcher over sample_tools; for "<function =f>" the space is byte
// 20, and for "<function=h>" the refused "h" is byte 21, right after "<function=".
TEST(ToolCallWatcher, AcceptsAndRefusesCallsByTheGrammar) {
  const std::string call = "<tool_call>";
  const std::vector<CallCase> cases = {
      // A required free-text parameter, then the function and call closed.
      {call + "<function=f><parameter=a>x</parameter></function></tool_call>", -1, true},
      // "</function>" before the required parameter: refused at the slash.
      {call + "<function=f></function>", 24, false},
      // Parameters in any order, each at most once.
      {call + "<function=f><parameter=b>y</parameter><parameter=a>x</parameter></function></tool_call>",
       -1, true},
      {call + "<function=f><parameter=a>x</parameter><parameter=a>", 60, false},
      // An empty free-text value.
      {call + "<function=f><parameter=a></parameter></function></tool_call>", -1, true},
      // Free text may hold '<' and unfinished beginnings of the closing tag.
      {call + "<function=f><parameter=a>1 < 2 </para </parameter x <</</parameter></function></tool_call>",
       -1, true},
      // White space between tags; none inside a tag.
      {call + "\n <function=f>\n\t<parameter=a>x</parameter> \r\n</function>\n</tool_call>", -1, true},
      {call + "<function =f>", 20, false},
      {call + "<function=f><parameter= a>", 34, false},
      {call + "<function=f>< parameter=a>", 24, false},
      {call + "<function=f><parameter=a>x</parameter></function> </tool_call >", 72, false},
      // Unknown tool.
      {call + "<function=h>", 21, false},
      // JSON object parameter: "[" refused, white space before "{" accepted,
      // the closing tag refused until the object is closed.
      {call + "<function=g><parameter=o>[", 36, false},
      {call + "<function=g><parameter=o> \n{\"k\":[1,{}]}\n</parameter></function></tool_call>", -1, true},
      {call + "<function=g><parameter=o>{\"k\":1</parameter>", 42, false},
      {call + "<function=g><parameter=o>{\"k\":\"</parameter>\"}</parameter></function></tool_call>", -1,
       true},
      {call + "<function=g><parameter=o>{}x", 38, false},
      {call + "<function=g><parameter=o></parameter>", 36, false},
      // JSON array parameter.
      {call + "<function=g><parameter=l>[1,\"a\"]</parameter><parameter=o>{}</parameter></function></tool_call>",
       -1, true},
      {call + "<function=g><parameter=l>{}", 36, false},
      // After "</tool_call>" the watcher is idle: later bytes are free.
      {"text " + call + "<function=f><parameter=a>v</parameter></function></tool_call>", -1, true},
  };
  for (const CallCase& c : cases) {
    const WatchRun run = watch(sample_tools(), c.text);
    EXPECT_EQ(run.refused_at, c.refused_at) << c.text;
    if (c.completes) {
      ASSERT_EQ(run.completed_at.size(), 1u) << c.text;
      // A completing case must complete exactly once, at its last byte, so a call closed early
      // would fail here.
      EXPECT_EQ(run.completed_at[0], static_cast<long>(c.text.size()) - 1) << c.text;
    } else {
      EXPECT_TRUE(run.completed_at.empty()) << c.text;
    }
    // A case that completes must also end idle.
    EXPECT_FALSE(run.active_at_end && c.completes) << c.text;
  }
}

// Text before, between and after calls is free; only bytes seen while active can be refused.
TEST(ToolCallWatcher, LeavingTheGrammarGoesIdleAndALaterCallStartsAgain) {
  const std::string text =
      "Let me call <tool_call><function=zz> oops. <tool_call_x> <tool_call>"
      "<function=f><parameter=a>1</parameter></function></tool_call> then "
      "<tool_call>\n<function=f>\n<parameter=b>2</parameter>\n<parameter=a>3</parameter>\n</function>\n</tool_call>";
  const WatchRun run = watch(sample_tools(), text);
  // "<function=" is accepted, then the first "z" starts no declared tool name, so it is the first
  // refusal.
  EXPECT_EQ(run.refused_at, static_cast<long>(text.find("zz")));
  ASSERT_EQ(run.completed_at.size(), 2u);
  // Two calls complete, the second on the final byte of the text.
  EXPECT_EQ(run.completed_at[1], static_cast<long>(text.size()) - 1);
  EXPECT_FALSE(run.active_at_end);
}

// With no tools declared the watcher never goes active, keeps no tail, and allows any candidate.
TEST(ToolCallWatcher, WithoutToolsNothingHappens) {
  ToolCallWatcher w;
  for (char c : std::string("<tool_call><function=f>")) tool_call_watch(w, static_cast<unsigned char>(c));
  EXPECT_FALSE(w.active);
  EXPECT_TRUE(w.tail.empty());
  EXPECT_TRUE(tool_call_watch_allows(w, "anything"));
}

// After "<function=get" both tools remain possible: ">" would close "get" and "_" would continue
// "get_time".
TEST(ToolCallWatcher, ToolsSharingAPrefixStayAliveUntilTheyDiverge) {
  ToolCallWatcher w;
  w.tools = {tool("get", {param("x", false)}), tool("get_time", {param("zone", true)})};
  for (char c : std::string("<tool_call><function=get")) tool_call_watch(w, static_cast<unsigned char>(c));
  ASSERT_TRUE(w.active);
  EXPECT_EQ(w.states.size(), 2u);
  EXPECT_TRUE(tool_call_watch_allows(w, ">"));
  EXPECT_TRUE(tool_call_watch_allows(w, "_time><parameter=zone>"));
  // "x" is a parameter of "get" only, and "zone" of "get_time" only, so each mixed candidate is
  // refused.
  EXPECT_FALSE(tool_call_watch_allows(w, "_time><parameter=x>"));
  EXPECT_FALSE(tool_call_watch_allows(w, "><parameter=zone>"));
  tool_call_watch(w, '_');
  // After "_" only "get_time", tool index 1, survives.
  ASSERT_EQ(w.states.size(), 1u);
  EXPECT_EQ(w.states[0].tool, 1u);
}

// The 12-byte cycle keeps feeding "<" and partial closing tags; the bound of two states shows
// these partial matches do not pile up as more states over 5000 bytes.
TEST(ToolCallWatcher, MergedStatesStayFewOverLongValuesAndWhiteSpace) {
  ToolCallWatcher w;
  w.tools = sample_tools();
  const std::string head = "<tool_call><function=f><parameter=a>";
  for (char c : head) tool_call_watch(w, static_cast<unsigned char>(c));
  for (int i = 0; i < 5000; ++i) {
    tool_call_watch(w, static_cast<unsigned char>("ab < </par \n"[i % 12]));
    ASSERT_LE(w.states.size(), 2u);
  }
  for (char c : std::string("</parameter>")) tool_call_watch(w, static_cast<unsigned char>(c));
  for (int i = 0; i < 1000; ++i) {
    tool_call_watch(w, ' ');
    ASSERT_LE(w.states.size(), 2u);  // the two tags that may follow
  }
  ASSERT_TRUE(w.active);
}

// A candidate may span several tags and run past "</tool_call>", where the rest is free text.
TEST(ToolCallWatcher, CandidateTokensSpanningTagsAndTheCallsEnd) {
  ToolCallWatcher w;
  w.tools = sample_tools();
  for (char c : std::string("<tool_call><function=f><parameter=a>hi")) {
    tool_call_watch(w, static_cast<unsigned char>(c));
  }
  EXPECT_TRUE(tool_call_watch_allows(w, " there"));
  EXPECT_TRUE(tool_call_watch_allows(w, "</parameter>"));
  EXPECT_TRUE(tool_call_watch_allows(w, "</parameter></function></tool_call>\n\nDone."));
  // Refused because "</function>" is skipped, and the next one because parameter a was already
  // used.
  EXPECT_FALSE(tool_call_watch_allows(w, "</parameter></tool_call>"));
  EXPECT_FALSE(tool_call_watch_allows(w, "</parameter><parameter=a>"));
  // An empty candidate consumes nothing and is allowed.
  EXPECT_TRUE(tool_call_watch_allows(w, ""));
  EXPECT_TRUE(w.active);  // only copies were advanced
}

// Seeding gives one state per tool, each waiting for its "<function=NAME>" literal.
TEST(ToolCallGrammar, StateCopiedMidCallAdvancesIndependently) {
  const std::vector<ToolSchema> tools = sample_tools();
  std::vector<ToolCallGrammarState> states = seed_tool_call_states(tools);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].literal, "<function=f>");
  EXPECT_EQ(states[1].literal, "<function=g>");
  for (char c : std::string("<function=g><parameter=o>{\"k\":[1,")) {
    states = advance_tool_call_states(tools, states, static_cast<unsigned char>(c));
    ASSERT_FALSE(states.empty());
  }
  // Snapshot holds the states after "[1,", where the array still needs a value.
  const std::vector<ToolCallGrammarState> snapshot = states;
  std::vector<ToolCallGrammarState> copy = states;
  for (char c : std::string("2]}</parameter></function>")) {
    copy = advance_tool_call_states(tools, copy, static_cast<unsigned char>(c));
    ASSERT_FALSE(copy.empty()) << c;
  }
  // The input set is not changed by advancing; the original still needs a
  // value where the copy has closed everything.
  ASSERT_EQ(states.size(), snapshot.size());
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].value_recognizer.bracket_stack, snapshot[i].value_recognizer.bracket_stack);
    EXPECT_EQ(states[i].matched, snapshot[i].matched);
  }
  // After "[1," the original states refuse "}", since a value is owed, and accept "3".
  EXPECT_TRUE(advance_tool_call_states(tools, states, '}').empty());
  EXPECT_FALSE(advance_tool_call_states(tools, states, '3').empty());
}

// Setting matched to the literal's length marks that literal as fully matched, so continuations
// give what may follow it.
TEST(ToolCallGrammar, ContinuationsFollowTheUsedAndRequiredParameters) {
  const std::vector<ToolSchema> tools = sample_tools();
  ToolCallGrammarState s = seed_tool_call_states(tools)[0];
  s.matched = static_cast<int64_t>(s.literal.size());
  std::vector<ToolCallGrammarState> next = tool_call_continuations(tools, s);
  // Continuations come in parameter order, and the one for a already marks a as used.
  ASSERT_EQ(next.size(), 2u);  // "</function>" waits for the required a
  EXPECT_EQ(next[0].literal, "<parameter=a>");
  EXPECT_EQ(next[0].state, 3);
  EXPECT_TRUE(next[0].used[0]);
  EXPECT_EQ(next[1].literal, "<parameter=b>");

  ToolCallGrammarState in_a = next[0];
  in_a.matched = static_cast<int64_t>(in_a.literal.size());
  next = tool_call_continuations(tools, in_a);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].literal, "</parameter>");
  EXPECT_EQ(next[0].free_text_value, 1);
  EXPECT_EQ(next[0].state, 1);

  ToolCallGrammarState after_a = next[0];
  after_a.matched = static_cast<int64_t>(after_a.literal.size());
  next = tool_call_continuations(tools, after_a);
  // With required a used, either optional b or the function's close may follow.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].literal, "<parameter=b>");
  EXPECT_EQ(next[1].literal, "</function>");
  EXPECT_EQ(next[1].free_text_value, 0);

  ToolCallGrammarState closed = next[1];
  closed.matched = static_cast<int64_t>(closed.literal.size());
  next = tool_call_continuations(tools, closed);
  // After "</function>" only "</tool_call>" follows, and after that nothing.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].literal, "</tool_call>");
  next[0].matched = static_cast<int64_t>(next[0].literal.size());
  EXPECT_TRUE(tool_call_continuations(tools, next[0]).empty());
}

// 200000 nested arrays are opened and closed inside parameter l; the watcher must stay active on
// every byte and then allow the call's end.
TEST(ToolCallGrammar, DeeplyNestedJsonValueUsesNoStack) {
  ToolCallWatcher w;
  w.tools = sample_tools();
  const size_t depth = 200000;
  for (char c : std::string("<tool_call>")) tool_call_watch(w, static_cast<unsigned char>(c));
  const std::string text = "<function=g><parameter=l>" + std::string(depth, '[') + std::string(depth, ']') +
                           "</parameter><parameter=o>{}</parameter></function>";
  for (char c : text) {
    tool_call_watch(w, static_cast<unsigned char>(c));
    ASSERT_TRUE(w.active);
  }
  EXPECT_TRUE(tool_call_watch_allows(w, "</tool_call>"));
}

// Random calls of random declared tools, with the positions of their tag
// bytes that no value can swallow.
struct GeneratedCall {
  // tag_bytes records only bytes written by tag(), so a mutation there always breaks a tag.
  std::string text;
  std::vector<size_t> tag_bytes;
};

class CallGenerator {
 public:
  // Two generators from derived seeds make every run produce the same tools and calls.
  explicit CallGenerator(uint32_t seed) : rng_(seed), json_(seed + 1) {}

  // Five fixed tool names, some sharing a prefix; each parameter is kept with chance 1/2, is
  // required with chance 1/3, and gets a kind from 0 to 2, so a tool may have no parameters.
  std::vector<ToolSchema> tools() {
    static const char* kNames[] = {"get", "get_time", "search", "s", "run_code"};
    static const char* kParams[] = {"q", "query", "limit", "opts", "items", "x"};
    std::vector<ToolSchema> out;
    for (const char* name : kNames) {
      ToolSchema t{name, {}};
      for (const char* p : kParams) {
        if (pick(2)) t.parameters.push_back(param(p, pick(3) == 0, pick(3)));
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  // The leading text is seen while idle, so it never affects the call.
  GeneratedCall call(const std::vector<ToolSchema>& tools) {
    GeneratedCall c;
    c.text = "Calling now. ";
    const ToolSchema& t = tools[pick(static_cast<int>(tools.size()))];
    tag(c, "<tool_call>");
    tag(c, "<function=" + t.name + ">");
    std::vector<size_t> order;
    for (size_t i = 0; i < t.parameters.size(); ++i) {
      // Every required parameter is written, and each optional one with chance 1/2; shuffling is
      // valid because parameters may come in any order.
      if (t.parameters[i].required || pick(2)) order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng_);
    for (size_t i : order) {
      const ToolParameter& p = t.parameters[i];
      tag(c, "<parameter=" + p.name + ">");
      if (p.value_kind == 0) {
        // Pieces hold "<", "{" and unfinished closing tags, which a free-text value must accept;
        // pick(6) gives 0 to 5 pieces.
        static const char* kPieces[] = {"text", " ", "<", "</", "</param", "</parameter", "a<b", "\n", "{"};
        for (int n = pick(6); n > 0; --n) c.text += kPieces[pick(9)];
        c.text += "</parameter>";  // may be swallowed by a mutated value
      } else {
        // A JSON document of the parameter's kind; its closing tag is recorded, since a complete
        // value cannot swallow it.
        c.text += json_.document(p.value_kind);
        tag(c, "</parameter>");
      }
    }
    tag(c, "</function>");
    tag(c, "</tool_call>");
    return c;
  }

 private:
  // Uniform over 0..n-1, drawn from the shared engine so the sequence follows the seed.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void tag(GeneratedCall& c, const std::string& literal) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (pick(3) == 0) c.text += kSpace[pick(4)];
    for (char ch : literal) {
      c.tag_bytes.push_back(c.text.size());
      c.text += ch;
    }
  }

  std::mt19937 rng_;
  test_support::JsonTextGenerator json_;
};

// Fixed seeds keep every generated call and mutation the same from run to run.
TEST(ToolCallWatcher, GeneratedCallsAndTheirMutations) {
  CallGenerator gen(7);
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::vector<ToolSchema> tools = gen.tools();
    for (int n = 0; n < 5; ++n) {
      const GeneratedCall call = gen.call(tools);
      const WatchRun run = watch(tools, call.text);
      ASSERT_EQ(run.refused_at, -1) << call.text;
      ASSERT_EQ(run.completed_at.size(), 1u) << call.text;
      EXPECT_EQ(run.completed_at[0], static_cast<long>(call.text.size()) - 1);

      // A tag byte replaced by a byte no tag holds, or by white space, must
      // keep the call from completing.
      for (int m = 0; m < 8; ++m) {
        std::string mutated = call.text;
        const size_t pos =
            call.tag_bytes[std::uniform_int_distribution<size_t>(0, call.tag_bytes.size() - 1)(rng)];
        // Odd m writes '#', which no tag holds; even m writes a space, which is refused inside a
        // tag.
        mutated[pos] = m % 2 ? '#' : ' ';
        const WatchRun bad = watch(tools, mutated);
        EXPECT_TRUE(bad.completed_at.empty()) << "mutated at " << pos << ": " << mutated;
      }
    }
  }
}

// Compares every field of each state, including the JSON recognizer's, so any divergence between
// advance forms is caught.
bool same_states(const std::vector<ToolCallGrammarState>& a, const std::vector<ToolCallGrammarState>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const ToolCallGrammarState& x = a[i];
    const ToolCallGrammarState& y = b[i];
    const JsonShapeRecognizer& r = x.value_recognizer;
    const JsonShapeRecognizer& q = y.value_recognizer;
    if (x.literal != y.literal || x.matched != y.matched || x.free_text_value != y.free_text_value ||
        x.json_value != y.json_value || x.tool != y.tool || x.parameter != y.parameter || x.used != y.used ||
        x.state != y.state || r.expected_shape != q.expected_shape || r.bracket_stack != q.bracket_stack ||
        r.state != q.state || r.pending_literal != q.pending_literal || r.in_string != q.in_string ||
        r.in_number != q.in_number || r.started != q.started) {
      return false;
    }
  }
  return true;
}

// The watcher advances its states in place; the copying and consuming forms
// of the advance must reach exactly the same state lists.
TEST(ToolCallGrammar, AllAdvanceFormsAgreeOnGeneratedAndMutatedCalls) {
  CallGenerator gen(21);
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    const std::vector<ToolSchema> tools = gen.tools();
    std::string text = gen.call(tools).text;
    // Skips past "<tool_call>" (11 bytes), since seeded states start at "<function=".
    text = text.substr(text.find("<tool_call>") + 11);
    // Odd rounds write "<" at a random byte to drive the states down refusal paths as well.
    if (round % 2) text[std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng)] = '<';
    ToolCallWatcher w;
    w.tools = tools;
    for (char c : std::string("<tool_call>")) tool_call_watch(w, static_cast<unsigned char>(c));
    std::vector<ToolCallGrammarState> copied = seed_tool_call_states(tools);
    std::vector<ToolCallGrammarState> consumed = copied;
    // The loop stops once the watcher goes idle, since then it has no states to compare.
    for (size_t i = 0; i < text.size() && w.active; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      copied = advance_tool_call_states(tools, copied, c);
      // The moving form must reach the same states as the copying form.
      consumed = advance_tool_call_states(tools, std::move(consumed), c);
      tool_call_watch(w, c);
      ASSERT_TRUE(same_states(copied, consumed)) << text.substr(0, i + 1);
      // Compared only while active, since the watcher clears its states on going idle.
      if (w.active) {
        ASSERT_TRUE(same_states(copied, w.states)) << text.substr(0, i + 1);
      }
    }
  }
}

}  // namespace
