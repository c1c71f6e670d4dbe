#include "tokenizer/tool_call_grammar.h"

#include <type_traits>
#include <utility>

namespace tembrisol::v2 {

namespace {

constexpr std::string_view kToolCallOpen = "<tool_call>";

bool literal_complete(const ToolCallGrammarState& s) {
  return static_cast<size_t>(s.matched) >= s.literal.size();
}

const ToolSchema* tool_of(const std::vector<ToolSchema>& tools, const ToolCallGrammarState& s) {
  return s.tool < tools.size() ? &tools[s.tool] : nullptr;
}

// States with a JSON value are never merged: their recognizers may differ.
bool same_state(const ToolCallGrammarState& a, const ToolCallGrammarState& b) {
  return !a.json_value && !b.json_value && a.matched == b.matched && a.tool == b.tool &&
         a.state == b.state && a.free_text_value == b.free_text_value && a.literal == b.literal &&
         a.used == b.used;
}

// The states that may follow s's complete literal, appended to out.
void append_continuations(const std::vector<ToolSchema>& tools, const ToolCallGrammarState& s,
                          std::vector<ToolCallGrammarState>& out) {
  const ToolSchema* tool = tool_of(tools, s);
  // A copy of s with a new literal, unmatched, without copying s's literal.
  auto derive = [&](std::string literal, int32_t state) -> ToolCallGrammarState& {
    ToolCallGrammarState& d = out.emplace_back();
    d.literal = std::move(literal);
    d.matched = 0;
    d.free_text_value = s.free_text_value;
    d.json_value = s.json_value;
    d.value_recognizer = s.value_recognizer;
    d.tool = s.tool;
    d.parameter = s.parameter;
    d.used = s.used;
    d.state = state;
    return d;
  };
  switch (s.state) {
    case 1: {
      bool required_given = true;
      if (tool) {
        const size_t count = tool->parameters.size();
        for (size_t i = 0; i < count; ++i) {
          if (i < s.used.size() && s.used[i]) continue;
          if (tool->parameters[i].required) required_given = false;
          std::string literal;
          literal.reserve(12 + tool->parameters[i].name.size());
          literal.append("<parameter=").append(tool->parameters[i].name).push_back('>');
          ToolCallGrammarState& d = derive(std::move(literal), 3);
          d.free_text_value = 0;
          d.json_value = 0;
          d.parameter = i;
          if (d.used.size() < count) d.used.resize(count, false);
          d.used[i] = true;
        }
      }
      if (required_given) derive("</function>", 4).free_text_value = 0;
      break;
    }
    case 3: {
      ToolCallGrammarState& d = derive("</parameter>", 1);
      const int32_t kind = tool && s.parameter < tool->parameters.size()
                               ? tool->parameters[s.parameter].value_kind
                               : 0;
      if (kind == 1 || kind == 2) {
        d.json_value = 1;
        d.value_recognizer = make_json_shape_recognizer(kind);
      } else {
        d.free_text_value = 1;
      }
      break;
    }
    case 4:
      derive("</tool_call>", 5).free_text_value = 0;
      break;
    default:
      break;
  }
}

// Steps 2 to 6 for a state whose literal is not complete; appends what
// survives the byte to out. S is a const state (its survivors are copied, so
// a refused byte costs no copy) or an rvalue (survivors are moved).
template <typename S>
void advance_open_literal(const std::vector<ToolSchema>& tools, S&& s, unsigned char c,
                          std::vector<ToolCallGrammarState>& out) {
  constexpr bool kMovable = !std::is_const_v<std::remove_reference_t<S>>;
  const unsigned char first = static_cast<unsigned char>(s.literal[0]);
  if (s.json_value && s.matched == 0) {
    // The closing tag may start only once the value is complete.
    if (json_shape_complete(s.value_recognizer) && c == first) {
      ToolCallGrammarState& closing = out.emplace_back(s);
      closing.json_value = 0;
      closing.matched = 1;
      JsonShapeRecognizer probe = s.value_recognizer;
      if (json_shape_accept(probe, c)) {
        ToolCallGrammarState& next = out.emplace_back(std::forward<S>(s));
        next.value_recognizer = std::move(probe);
      }
      return;
    }
    if constexpr (kMovable) {
      if (json_shape_accept(s.value_recognizer, c)) out.push_back(std::move(s));
    } else {
      JsonShapeRecognizer probe = s.value_recognizer;
      if (json_shape_accept(probe, c)) {
        // Copy every field but the recognizer, which the probe replaces.
        ToolCallGrammarState& next = out.emplace_back();
        next.literal = s.literal;
        next.matched = s.matched;
        next.free_text_value = s.free_text_value;
        next.json_value = s.json_value;
        next.value_recognizer = std::move(probe);
        next.tool = s.tool;
        next.parameter = s.parameter;
        next.used = s.used;
        next.state = s.state;
      }
    }
    return;
  }
  if (s.matched == 0 && !s.free_text_value && is_constraint_white_space(c)) {
    out.emplace_back(std::forward<S>(s));
    return;
  }
  if (c == static_cast<unsigned char>(s.literal[s.matched])) {
    const bool completes = static_cast<size_t>(s.matched) + 1 == s.literal.size();
    if (completes && s.state != 5) {
      // The continuations come from the state with its literal complete.
      ToolCallGrammarState done(std::forward<S>(s));
      ++done.matched;
      append_continuations(tools, done, out);
      out.push_back(std::move(done));
    } else {
      ++out.emplace_back(std::forward<S>(s)).matched;
    }
    return;
  }
  if (s.free_text_value) {
    // Still part of the value; a '<' may begin the closing tag afresh.
    out.emplace_back(std::forward<S>(s)).matched = c == first ? 1 : 0;
  }
}

// Whether some continuation of s's complete literal can take the byte. The
// tags that follow states 1 and 4 begin with '<' and carry no value, so only
// '<' or white space can start them; a parameter's value takes most bytes.
// (A state that carries a value flag into them is judged the long way.)
bool continuation_may_accept(const ToolCallGrammarState& s, unsigned char c) {
  if (s.json_value) return true;
  switch (s.state) {
    case 1:
    case 4:
      return c == '<' || is_constraint_white_space(c);
    case 3:
      return true;
    default:
      return false;
  }
}

template <typename S>
void advance_one(const std::vector<ToolSchema>& tools, S&& s, unsigned char c,
                 std::vector<ToolCallGrammarState>& out) {
  if (s.literal.empty()) return;
  if (literal_complete(s)) {
    if (!continuation_may_accept(s, c)) return;
    // Continuations start unmatched with a non-empty literal, so this goes
    // one level deep only (and the buffer below is never in use twice).
    thread_local std::vector<ToolCallGrammarState> next;
    next.clear();
    append_continuations(tools, s, next);
    for (ToolCallGrammarState& n : next) {
      if (!n.literal.empty()) advance_open_literal(tools, std::move(n), c, out);
    }
    next.clear();
    return;
  }
  advance_open_literal(tools, std::forward<S>(s), c, out);
}

// Whether the byte turns s into anything but s itself or nothing: a complete
// literal, a JSON value that may end here, or a tag that the byte completes.
bool byte_branches(const ToolCallGrammarState& s, unsigned char c) {
  if (s.literal.empty()) return false;
  if (literal_complete(s)) return continuation_may_accept(s, c);
  if (s.json_value && s.matched == 0) {
    return c == static_cast<unsigned char>(s.literal[0]) && json_shape_complete(s.value_recognizer);
  }
  return c == static_cast<unsigned char>(s.literal[s.matched]) &&
         static_cast<size_t>(s.matched) + 1 == s.literal.size() && s.state != 5;
}

// Steps 2 to 6 for a state the byte does not branch: updates it in place and
// says whether it survives.
bool advance_unbranched(ToolCallGrammarState& s, unsigned char c) {
  if (s.literal.empty() || literal_complete(s)) return false;
  if (s.json_value && s.matched == 0) return json_shape_accept(s.value_recognizer, c);
  if (s.matched == 0 && !s.free_text_value && is_constraint_white_space(c)) return true;
  if (c == static_cast<unsigned char>(s.literal[s.matched])) {
    ++s.matched;
    return true;
  }
  if (s.free_text_value) {
    s.matched = c == static_cast<unsigned char>(s.literal[0]) ? 1 : 0;
    return true;
  }
  return false;
}

// Leaves out every state equal to an earlier one, keeping the order.
void merge_equal_states(std::vector<ToolCallGrammarState>& states) {
  size_t kept = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < kept && !seen; ++j) seen = same_state(states[j], states[i]);
    if (seen) continue;
    if (kept != i) states[kept] = std::move(states[i]);
    ++kept;
  }
  states.resize(kept);
}

// Advances states by c in place. Inside values and between tags every state
// becomes itself or nothing, which needs neither copies nor moves; only a
// byte that branches some state goes through the general path.
void advance_in_place(const std::vector<ToolSchema>& tools, std::vector<ToolCallGrammarState>& states,
                      unsigned char c) {
  bool branches = false;
  for (const ToolCallGrammarState& s : states) {
    if (byte_branches(s, c)) {
      branches = true;
      break;
    }
  }
  if (!branches) {
    size_t kept = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      if (!advance_unbranched(states[i], c)) continue;
      if (kept != i) states[kept] = std::move(states[i]);
      ++kept;
    }
    states.erase(states.begin() + static_cast<std::ptrdiff_t>(kept), states.end());
  } else {
    thread_local std::vector<ToolCallGrammarState> scratch;
    scratch.clear();
    for (ToolCallGrammarState& s : states) advance_one(tools, std::move(s), c, scratch);
    states.swap(scratch);
    scratch.clear();
  }
  merge_equal_states(states);
}

bool call_done(const std::vector<ToolCallGrammarState>& states) {
  for (const ToolCallGrammarState& s : states) {
    if (s.state == 5 && literal_complete(s)) return true;
  }
  return false;
}

}  // namespace

std::vector<ToolCallGrammarState> seed_tool_call_states(const std::vector<ToolSchema>& tools) {
  std::vector<ToolCallGrammarState> states;
  states.reserve(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    ToolCallGrammarState s;
    s.literal = "<function=" + tools[i].name + ">";
    s.tool = i;
    s.used.assign(tools[i].parameters.size(), false);
    s.state = 1;
    states.push_back(std::move(s));
  }
  return states;
}

std::vector<ToolCallGrammarState> tool_call_continuations(const std::vector<ToolSchema>& tools,
                                                          const ToolCallGrammarState& s) {
  std::vector<ToolCallGrammarState> next;
  append_continuations(tools, s, next);
  return next;
}

std::vector<ToolCallGrammarState> advance_tool_call_states(
    const std::vector<ToolSchema>& tools, const std::vector<ToolCallGrammarState>& states,
    unsigned char c) {
  std::vector<ToolCallGrammarState> result;
  for (const ToolCallGrammarState& s : states) advance_one(tools, s, c, result);
  merge_equal_states(result);
  return result;
}

std::vector<ToolCallGrammarState> advance_tool_call_states(
    const std::vector<ToolSchema>& tools, std::vector<ToolCallGrammarState>&& states,
    unsigned char c) {
  std::vector<ToolCallGrammarState> result;
  result.reserve(states.size() + 2);
  for (ToolCallGrammarState& s : states) advance_one(tools, std::move(s), c, result);
  merge_equal_states(result);
  return result;
}

void tool_call_watch(ToolCallWatcher& w, unsigned char c) {
  if (w.tools.empty()) return;
  if (!w.active) {
    w.tail.push_back(static_cast<char>(c));
    if (w.tail.size() > kToolCallOpen.size()) w.tail.erase(0, w.tail.size() - kToolCallOpen.size());
    if (w.tail == kToolCallOpen) {
      w.states = seed_tool_call_states(w.tools);
      if (!w.states.empty()) {
        w.active = 1;
        w.tail.clear();
      }
    }
    return;
  }
  advance_in_place(w.tools, w.states, c);
  if (w.states.empty()) {
    w.active = 0;
    w.tail.clear();
  } else if (call_done(w.states)) {
    w.active = 0;
    w.tail.clear();
    w.states.clear();
  }
}

bool tool_call_watch_allows(const ToolCallWatcher& w, std::string_view bytes) {
  if (w.tools.empty() || !w.active || bytes.empty()) return true;
  // The first byte is judged on the watcher's own states, copying only those
  // that survive: most candidates fail there.
  thread_local std::vector<ToolCallGrammarState> states;
  states.clear();
  for (const ToolCallGrammarState& s : w.states) advance_one(w.tools, s, bytes[0], states);
  merge_equal_states(states);
  for (size_t i = 1; !states.empty() && !call_done(states) && i < bytes.size(); ++i) {
    advance_in_place(w.tools, states, static_cast<unsigned char>(bytes[i]));
  }
  const bool allowed = !states.empty();
  states.clear();
  return allowed;
}

}  // namespace tembrisol::v2
