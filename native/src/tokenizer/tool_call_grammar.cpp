#include "tokenizer/tool_call_grammar.h"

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
         a.state == b.state && a.free_text_value == b.free_text_value && a.used == b.used &&
         a.literal == b.literal;
}

// Steps 2 to 6 for a state whose literal is not complete; appends what
// survives the byte to out.
void advance_open_literal(const std::vector<ToolSchema>& tools, ToolCallGrammarState&& s,
                          unsigned char c, std::vector<ToolCallGrammarState>& out) {
  const unsigned char first = static_cast<unsigned char>(s.literal[0]);
  if (s.json_value && s.matched == 0) {
    // The closing tag may start only once the value is complete.
    const bool may_close = json_shape_complete(s.value_recognizer) && c == first;
    if (may_close) {
      ToolCallGrammarState closing = s;
      closing.json_value = 0;
      closing.matched = 1;
      out.push_back(std::move(closing));
      JsonShapeRecognizer probe = s.value_recognizer;
      if (json_shape_accept(probe, c)) {
        s.value_recognizer = std::move(probe);
        out.push_back(std::move(s));
      }
    } else if (json_shape_accept(s.value_recognizer, c)) {
      out.push_back(std::move(s));
    }
    return;
  }
  if (s.matched == 0 && !s.free_text_value && is_constraint_white_space(c)) {
    out.push_back(std::move(s));
    return;
  }
  if (c == static_cast<unsigned char>(s.literal[s.matched])) {
    ++s.matched;
    if (literal_complete(s) && s.state != 5) {
      for (ToolCallGrammarState& next : tool_call_continuations(tools, s)) {
        out.push_back(std::move(next));
      }
    }
    out.push_back(std::move(s));
    return;
  }
  if (s.free_text_value) {
    // Still part of the value; a '<' may begin the closing tag afresh.
    s.matched = c == first ? 1 : 0;
    out.push_back(std::move(s));
  }
}

void advance_one(const std::vector<ToolSchema>& tools, ToolCallGrammarState&& s, unsigned char c,
                 std::vector<ToolCallGrammarState>& out) {
  if (s.literal.empty()) return;
  if (literal_complete(s)) {
    // Continuations start unmatched with a non-empty literal, so this goes
    // one level deep only.
    for (ToolCallGrammarState& next : tool_call_continuations(tools, s)) {
      if (!next.literal.empty()) advance_open_literal(tools, std::move(next), c, out);
    }
    return;
  }
  advance_open_literal(tools, std::move(s), c, out);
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
  const ToolSchema* tool = tool_of(tools, s);
  auto derive = [&](std::string literal, int32_t state) {
    ToolCallGrammarState d = s;
    d.literal = std::move(literal);
    d.matched = 0;
    d.state = state;
    return d;
  };
  switch (s.state) {
    case 1: {
      bool required_given = true;
      if (tool) {
        const size_t count = tool->parameters.size();
        for (size_t i = 0; i < count; ++i) {
          const bool used = i < s.used.size() && s.used[i];
          if (used) continue;
          if (tool->parameters[i].required) required_given = false;
          ToolCallGrammarState d = derive("<parameter=" + tool->parameters[i].name + ">", 3);
          d.free_text_value = 0;
          d.json_value = 0;
          d.parameter = i;
          if (d.used.size() < count) d.used.resize(count, false);
          d.used[i] = true;
          next.push_back(std::move(d));
        }
      }
      if (required_given) {
        ToolCallGrammarState d = derive("</function>", 4);
        d.free_text_value = 0;
        next.push_back(std::move(d));
      }
      break;
    }
    case 3: {
      ToolCallGrammarState d = derive("</parameter>", 1);
      const int32_t kind = tool && s.parameter < tool->parameters.size()
                               ? tool->parameters[s.parameter].value_kind
                               : 0;
      if (kind == 1 || kind == 2) {
        d.json_value = 1;
        d.value_recognizer = make_json_shape_recognizer(kind);
      } else {
        d.free_text_value = 1;
      }
      next.push_back(std::move(d));
      break;
    }
    case 4: {
      ToolCallGrammarState d = derive("</tool_call>", 5);
      d.free_text_value = 0;
      next.push_back(std::move(d));
      break;
    }
    default:
      break;
  }
  return next;
}

std::vector<ToolCallGrammarState> advance_tool_call_states(
    const std::vector<ToolSchema>& tools, const std::vector<ToolCallGrammarState>& states,
    unsigned char c) {
  return advance_tool_call_states(tools, std::vector<ToolCallGrammarState>(states), c);
}

std::vector<ToolCallGrammarState> advance_tool_call_states(
    const std::vector<ToolSchema>& tools, std::vector<ToolCallGrammarState>&& states,
    unsigned char c) {
  std::vector<ToolCallGrammarState> working;
  working.reserve(states.size() + 2);
  for (ToolCallGrammarState& s : states) advance_one(tools, std::move(s), c, working);
  // Merge equal states so that free-text values and runs of white space do
  // not multiply them.
  std::vector<ToolCallGrammarState> result;
  result.reserve(working.size());
  for (ToolCallGrammarState& s : working) {
    bool seen = false;
    for (const ToolCallGrammarState& kept : result) {
      if (same_state(kept, s)) {
        seen = true;
        break;
      }
    }
    if (!seen) result.push_back(std::move(s));
  }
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
  w.states = advance_tool_call_states(w.tools, std::move(w.states), c);
  if (w.states.empty()) {
    w.active = 0;
    w.tail.clear();
    return;
  }
  for (const ToolCallGrammarState& s : w.states) {
    if (s.state == 5 && literal_complete(s)) {
      w.active = 0;
      w.tail.clear();
      w.states.clear();
      return;
    }
  }
}

bool tool_call_watch_allows(const ToolCallWatcher& w, std::string_view bytes) {
  if (w.tools.empty() || !w.active) return true;
  std::vector<ToolCallGrammarState> states = w.states;
  for (unsigned char c : bytes) {
    states = advance_tool_call_states(w.tools, std::move(states), c);
    if (states.empty()) return false;
    for (const ToolCallGrammarState& s : states) {
      if (s.state == 5 && literal_complete(s)) return true;
    }
  }
  return true;
}

}  // namespace tembrisol::v2
