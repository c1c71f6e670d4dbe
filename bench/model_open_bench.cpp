// Opening a GGUF whose vocabulary is as large as current chat models'
// (150,000 tokens and as many merges): header, metadata, tensor table and
// the vocabulary index.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "model/model.h"

namespace {

// Collects the GGUF bytes in host byte order; `str` writes a 64-bit length, then the characters
// with no terminator.
struct Sink {
  std::vector<uint8_t> b;
  void raw(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void str(const std::string& s) { u64(s.size()); raw(s.data(), s.size()); }
};

// Token texts shaped like byte-level BPE pieces of varying length.
std::string token_text(uint32_t id) {
  // One id in three gets the two-byte prefix; `x` is a multiplicative hash of the id that picks
  // the letters, so lengths run from 2 to 10 letters.
  std::string s = (id % 3 == 0) ? "\xC4\xA0" : "";
  uint32_t x = id * 2654435761u + 12345;
  const int length = 2 + static_cast<int>(id % 9);
  for (int i = 0; i < length; ++i) {
    s.push_back(static_cast<char>('a' + x % 26));
    x = x * 1103515245u + 12345;
  }
  // The trailing id follows only letters, so no two ids share a text.
  return s + std::to_string(id);
}

std::string write_model(uint32_t vocab) {
  Sink s;
  // Version 3, two tensors, five metadata keys.
  s.raw("GGUF", 4);
  s.u32(3);
  s.u64(2);  // tensors
  s.u64(5);  // metadata keys
  s.str("general.architecture");
  // Value type 8 is a string, 4 a uint32, and 9 an array whose element type follows.
  s.u32(8);
  s.str("qwen3");
  s.str("qwen3.block_count");
  s.u32(4);
  s.u32(1);
  s.str("tokenizer.ggml.tokens");
  s.u32(9);
  s.u32(8);
  s.u64(vocab);
  for (uint32_t i = 0; i < vocab; ++i) s.str(token_text(i));
  s.str("tokenizer.ggml.token_type");
  s.u32(9);
  s.u32(5);
  s.u64(vocab);
  // The last 64 ids are marked control (3), the rest normal (1).
  for (uint32_t i = 0; i < vocab; ++i) s.u32(i + 64 >= vocab ? 3 : 1);
  s.str("tokenizer.ggml.merges");
  s.u32(9);
  s.u32(8);
  s.u64(vocab);
  for (uint32_t i = 0; i < vocab; ++i) s.str(token_text(i) + " " + token_text(i + 1));
  // Both tensors are F32 (type 0); `output_norm` starts right after the 64 x vocab embedding.
  const uint64_t embd_bytes = 64ull * vocab * 4;
  s.str("token_embd.weight");
  s.u32(2);
  s.u64(64);
  s.u64(vocab);
  s.u32(0);
  s.u64(0);
  s.str("output_norm.weight");
  s.u32(1);
  s.u64(64);
  s.u32(0);
  s.u64(embd_bytes);
  // Pads the header to a 32-byte boundary, then adds zero data for the embedding plus 256 bytes
  // for the 64 norm floats.
  s.b.resize((s.b.size() + 31) / 32 * 32 + embd_bytes + 256, 0);

  char path[] = "/tmp/tembrisol-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.b.data()), static_cast<std::streamsize>(s.b.size()));
  return path;
}

void BM_OpenGgufWithLargeVocabulary(benchmark::State& state) {
  const uint32_t vocab = static_cast<uint32_t>(state.range(0));
  const std::string path = write_model(vocab);
  for (auto _ : state) {
    // Each iteration reopens and indexes the whole file.
    auto model = tembrisol::v2::open_model(path);
    benchmark::DoNotOptimize(model->vocabulary.token_ids.size());
  }
  std::remove(path.c_str());
  state.counters["tokens"] = vocab;
}
BENCHMARK(BM_OpenGgufWithLargeVocabulary)->Arg(150000)->Unit(benchmark::kMillisecond);

}  // namespace
