// One-token host decodes timed beside the machine's streaming read rate in
// the same iterations: after each decoded token the worker pool streams as
// many bytes as the token read from a 1 GiB buffer (a fresh stretch each
// time) with the widest plain loads, so load on the machine weighs on both
// figures alike. Shared by the DeepSeek4 and Bailing decode benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stream.h"
#include "tembrisol.h"

namespace tembrisol::bench {

// Reads the whole file once, so the timed tokens find every expert mapped.
inline uint64_t read_whole_file(const std::string& path) {
  uint64_t sink = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> chunk(64 << 20);
  while (f != nullptr && std::fread(chunk.data(), 1, chunk.size(), f) > 0) sink += chunk[0];
  if (f != nullptr) std::fclose(f);
  return sink;
}

// The benchmark model at `path` ("" when it could not be written) opened
// into `model` and `create(model, &rt)` (a family's runtime creation, 0 on
// success) run on it; false after marking the state skipped with the reason,
// nothing left open.
template <typename Runtime, typename Create>
bool open_bench_runtime(benchmark::State& state, const std::string& path, TembrisolV2Model*& model, Runtime*& rt,
                        Create&& create) {
  if (path.empty()) {
    state.SkipWithError("cannot write the benchmark model");
    return false;
  }
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    return false;
  }
  if (create(model, &rt) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    tembrisol_v2_model_close(model);
    return false;
  }
  return true;
}

// Warms the model file and runs eight untimed steps, then times step() (one
// decoded token; false on failure, with the library's last error) per
// iteration. Counters: ms_per_token, MB_per_token, weights_GBps (the bytes a
// token reads over the decode time), stream_GBps (the buffer's rate) and
// bw_ratio (their quotient). False when a step failed (the state then
// carries the error).
template <typename Step>
bool time_host_decode(benchmark::State& state, const std::string& model_path, uint64_t bytes_per_token,
                      Step&& step) {
  using Clock = std::chrono::steady_clock;
  uint64_t sink = read_whole_file(model_path);
  for (int i = 0; i < 8; ++i) {
    if (!step()) {
      state.SkipWithError(tembrisol_v2_last_error());
      return false;
    }
  }
  const size_t stream_size = size_t{1} << 30;
  auto* stream = static_cast<uint8_t*>(std::aligned_alloc(64, stream_size));
  for (size_t i = 0; i < stream_size; i += 4096) std::memset(stream + i, static_cast<int>(i >> 12), 4096);
  double decode_seconds = 0.0, stream_seconds = 0.0;
  size_t stream_at = 0;
  bool ok = true;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!step()) {
      state.SkipWithError(tembrisol_v2_last_error());
      ok = false;
      break;
    }
    decode_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    const size_t n = static_cast<size_t>(bytes_per_token) / 256 * 256;
    if (stream_at + n > stream_size) stream_at = 0;
    const Clock::time_point stream_start = Clock::now();
    sink += stream_on_pool(stream + stream_at, n);
    stream_seconds += std::chrono::duration<double>(Clock::now() - stream_start).count();
    stream_at += n;
  }
  benchmark::DoNotOptimize(sink);
  std::free(stream);
  if (!ok) return false;
  const double tokens = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(bytes_per_token) * tokens;
  state.counters["ms_per_token"] = decode_seconds / tokens * 1e3;
  state.counters["MB_per_token"] = static_cast<double>(bytes_per_token) / 1e6;
  state.counters["weights_GBps"] = bytes / decode_seconds / 1e9;
  state.counters["stream_GBps"] = bytes / stream_seconds / 1e9;
  state.counters["bw_ratio"] = stream_seconds / decode_seconds;
  return true;
}

}  // namespace tembrisol::bench
