// Cost of the structured-output constraints as the sampler uses them:
// advancing the JSON recognizer, the response gate and the tool-call watcher
// over 1 MB of valid text, and testing 1,000 candidate token texts against one
// state.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tokenizer/response_gate.h"
#include "tokenizer/tool_call_grammar.h"

using namespace tembrisol::v2;

namespace {

// 1 << 20 is 1,048,576 bytes. Each generator below keeps appending whole pieces until its text
// reaches this size, so every text ends up slightly longer than it.
constexpr size_t kMegabyte = 1 << 20;

// An array of records, nested a few levels, until about 1 MB.
std::string json_megabyte() {
  std::string out = "[\n";
  // The size test runs before each record, so the text overshoots by at most one record plus the
  // closing bracket. Each record covers an escaped quote inside a string, a negative exponent
  // number, the three literals, and empty nested objects and arrays.
  for (int i = 0; out.size() < kMegabyte; ++i) {
    // A comma goes in only before the second and later records, so the array never has a leading
    // or trailing comma and stays valid JSON.
    if (i) out += ",\n";
    out += "  {\"id\": " + std::to_string(i * 7919) + ", \"name\": \"item \\\"" + std::to_string(i) +
           "\\\" of the list\", \"tags\": [\"a\", \"bc\", null, true, false], \"score\": -12.5e-3,"
           " \"nested\": {\"x\": [1, 2, [3, {\"y\": {}}]], \"empty\": []}}";
  }
  out += "\n]";
  return out;
}

// These are the only function and parameter names the tool-call texts below use.
std::vector<ToolSchema> bench_tools() {
  return {ToolSchema{"get_weather", {ToolParameter{"city", 1, 0}, ToolParameter{"days", 0, 0}}},
          ToolSchema{"get_time", {ToolParameter{"zone", 1, 0}}},
          ToolSchema{"search", {ToolParameter{"query", 1, 0}, ToolParameter{"filters", 0, 2},
                                ToolParameter{"sites", 0, 1}}}};
}

// Tool calls back to back with prose between them, until about 1 MB.
std::string tool_calls_megabyte() {
  std::string out;
  for (int i = 0; out.size() < kMegabyte; ++i) {
    out += "I will look that up for you now.\n";
    // i % 3 cycles through three call shapes. The first has multi-line values in a different order
    // from the schema and a bare '<' in prose. The second has an inline value. The third has a
    // JSON object and an array as values, and a query holding "</para", a partial closing tag the
    // watcher must not treat as the end.
    switch (i % 3) {
      case 0:
        out += "<tool_call>\n<function=get_weather>\n<parameter=days>\n3\n</parameter>\n"
               "<parameter=city>\nSan Francisco, CA < 5 km from the coast\n</parameter>\n</function>\n</tool_call>\n";
        break;
      case 1:
        out += "<tool_call>\n<function=get_time>\n<parameter=zone>Europe/Berlin</parameter>\n</function>\n</tool_call>\n";
        break;
      default:
        out += "<tool_call>\n<function=search>\n<parameter=query>\nfastest route </para from A to B\n</parameter>\n"
               "<parameter=filters>\n{\"lang\": \"en\", \"since\": 2020, \"safe\": true, \"tags\": [\"maps\", \"travel\"]}\n"
               "</parameter>\n<parameter=sites>[\"a.example\", \"b.example\"]</parameter>\n</function>\n</tool_call>\n";
        break;
    }
  }
  return out;
}

// 1,000 token texts of the kinds a vocabulary holds: words with and without a
// leading space, punctuation runs, digits, JSON and tag pieces.
std::vector<std::string> candidate_tokens() {
  static const char* kPieces[] = {"\"", "\":", "\",", "{\"", "}", "]", "[", ",", ":", " ", "\n", "  ",
                                  "</", "<", ">", "parameter", "function", "tool_call", "=", "true",
                                  "null", "0", "12", "-", ".", "e", "\\", "_"};
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyz";
  // The fixed seed gives every run, and both candidate benchmarks, the same 1,000 tokens.
  std::mt19937 rng(42);
  std::vector<std::string> tokens;
  tokens.reserve(1000);
  while (tokens.size() < 1000) {
    std::string t;
    // About one token in three is a word of 1 to 7 letters, and half of those get a leading space.
    // The rest join 1 to 3 entries of kPieces, and rng() % 28 matches its 28 entries.
    const int kind = static_cast<int>(rng() % 3);
    if (kind == 0) {
      if (rng() % 2) t += ' ';
      for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) t += kLetters[rng() % 26];
    } else {
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) t += kPieces[rng() % 28];
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

void BM_JsonRecognizerMegabyte(benchmark::State& state) {
  const std::string text = json_megabyte();
  for (auto _ : state) {
    // The recognizer is rebuilt every iteration, so each pass starts from the empty state and its
    // construction is timed too.
    JsonShapeRecognizer r = make_json_shape_recognizer(1);
    bool ok = true;
    // &= keeps feeding bytes after a refusal, so every pass reads the whole text. The valid input
    // must be both accepted byte by byte and complete at the end.
    for (unsigned char c : text) ok &= json_shape_accept(r, c);
    if (!ok || !json_shape_complete(r)) state.SkipWithError("refused valid JSON");
    benchmark::DoNotOptimize(r);
  }
  // Bytes per iteration times iterations makes the reported rate a throughput over the full text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonRecognizerMegabyte)->Unit(benchmark::kMillisecond);

void BM_ResponseGateMegabyte(benchmark::State& state) {
  // The think block ahead of the JSON means the gate is timed on that prefix as well as on the
  // answer.
  const std::string text = "<think>\nThe user wants a list.\n</think>\n" + json_megabyte();
  GenerationConstraint constraint;
  constraint.response_format_given = 1;
  constraint.response_shape = 1;
  for (auto _ : state) {
    ResponseGate gate = make_response_gate(constraint);
    bool ok = true;
    for (unsigned char c : text) ok &= response_gate_accept(gate, c);
    // Only the per-byte results are checked here; unlike the recognizer benchmark, there is no
    // completion test.
    if (!ok) state.SkipWithError("refused a valid answer");
    benchmark::DoNotOptimize(gate);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ResponseGateMegabyte)->Unit(benchmark::kMillisecond);

void BM_ToolCallWatcherMegabyte(benchmark::State& state) {
  const std::string text = tool_calls_megabyte();
  for (auto _ : state) {
    ToolCallWatcher w;
    // The tool list is copied into a fresh watcher inside the timed loop, so that copy is part of
    // each iteration's cost.
    w.tools = bench_tools();
    for (unsigned char c : text) tool_call_watch(w, c);
    // A watcher still active after the whole text means some call was left open.
    if (w.active) state.SkipWithError("a call did not complete");
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToolCallWatcherMegabyte)->Unit(benchmark::kMillisecond);

// One free-text parameter value of 1 MB: the watcher stays active throughout.
void BM_ToolCallWatcherLongValue(benchmark::State& state) {
  // The repeated line carries '<' and "</par", so the watcher meets tag-like prefixes throughout
  // the 1 MB value without the parameter closing.
  std::string text = "<tool_call><function=search><parameter=query>";
  while (text.size() < kMegabyte) text += "a long query with < signs and </par pieces\n";
  text += "</parameter></function></tool_call>";
  for (auto _ : state) {
    ToolCallWatcher w;
    w.tools = bench_tools();
    for (unsigned char c : text) tool_call_watch(w, c);
    if (w.active) state.SkipWithError("the call did not complete");
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToolCallWatcherLongValue)->Unit(benchmark::kMillisecond);

void BM_ResponseGateCandidates(benchmark::State& state) {
  const std::vector<std::string> tokens = candidate_tokens();
  GenerationConstraint constraint;
  constraint.response_format_given = 1;
  constraint.response_shape = 2;
  // The gate is advanced outside the timed loop to a point inside a nested object's value. Every
  // candidate is then tested against that one state, and the prefix bytes' results are not
  // checked.
  ResponseGate gate = make_response_gate(constraint);
  for (unsigned char c : std::string("{\"name\": \"x\", \"items\": [[1, 2], {\"k\": ")) {
    response_gate_accept(gate, c);
  }
  size_t allowed = 0;
  for (auto _ : state) {
    // The count is reset each iteration, so the counter reports how many of the 1,000 tokens one
    // pass allows rather than a sum over iterations.
    allowed = 0;
    for (const std::string& t : tokens) allowed += response_gate_accepts_bytes(gate, t);
    benchmark::DoNotOptimize(allowed);
  }
  state.counters["allowed"] = static_cast<double>(allowed);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
}
BENCHMARK(BM_ResponseGateCandidates)->Unit(benchmark::kMicrosecond);

// Candidates against a watcher at a tag boundary (after "</parameter>", where
// several tags may follow) and inside a JSON parameter value.
void BM_ToolCallCandidates(benchmark::State& state) {
  const std::vector<std::string> tokens = candidate_tokens();
  ToolCallWatcher w;
  w.tools = bench_tools();
  // Arg 0 stops right after a closing parameter tag, at a tag boundary. Arg 1 stops inside the
  // filters JSON value, after an array element and its comma.
  const std::string prefix = state.range(0) == 0
                                 ? "<tool_call>\n<function=search>\n<parameter=query>route</parameter>"
                                 : "<tool_call><function=search><parameter=filters>{\"lang\": [\"en\", ";
  for (unsigned char c : prefix) tool_call_watch(w, c);
  // If the prefix does not leave the watcher inside a call, the allow counts would not describe
  // either case, so the benchmark is skipped.
  if (!w.active) state.SkipWithError("watcher is not active");
  size_t allowed = 0;
  for (auto _ : state) {
    allowed = 0;
    for (const std::string& t : tokens) allowed += tool_call_watch_allows(w, t);
    benchmark::DoNotOptimize(allowed);
  }
  state.counters["allowed"] = static_cast<double>(allowed);
  state.counters["states"] = static_cast<double>(w.states.size());
  // Items are candidate tests: 1,000 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
}
BENCHMARK(BM_ToolCallCandidates)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
