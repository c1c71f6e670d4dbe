// Importing a Hugging Face checkpoint of about 256 M BF16 parameters (a
// Qwen3-shaped model of 16 layers, hidden width 1024) to Q4_K on every core,
// and opening it again from its pack cache, which only maps the pack.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHidden = 1024, kFfn = 3072, kLayers = 16, kVocab = 28000;
constexpr uint64_t kHeads = 16, kKvHeads = 8, kHeadDim = 64;

// One tensor of the checkpoint as the shard's header lists it.
struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;  // outermost first
};

// Lists the tensors in the order they are written, so their data offsets follow this order. The
// total is 2 x 28000 x 1024 for the embedding and head, plus 1024, plus 16 layers of 12,585,088
// each, which comes to 258,706,432 parameters.
std::vector<Tensor> checkpoint_tensors() {
  std::vector<Tensor> t{{"model.embed_tokens.weight", {kVocab, kHidden}},
                        {"model.norm.weight", {kHidden}},
                        {"lm_head.weight", {kVocab, kHidden}}};
  for (uint64_t l = 0; l < kLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    t.push_back({p + "input_layernorm.weight", {kHidden}});
    t.push_back({p + "post_attention_layernorm.weight", {kHidden}});
    t.push_back({p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
    t.push_back({p + "self_attn.q_norm.weight", {kHeadDim}});
    t.push_back({p + "self_attn.k_norm.weight", {kHeadDim}});
    t.push_back({p + "mlp.gate_proj.weight", {kFfn, kHidden}});
    t.push_back({p + "mlp.up_proj.weight", {kFfn, kHidden}});
    t.push_back({p + "mlp.down_proj.weight", {kHidden, kFfn}});
  }
  return t;
}

// A shape of no dimensions gives 1.
uint64_t elements(const Tensor& t) {
  uint64_t n = 1;
  for (uint64_t d : t.shape) n *= d;
  return n;
}

// Writes the shard with BF16 values of a normal distribution, streamed.
uint64_t write_shard(const std::string& path, const std::vector<Tensor>& tensors) {
  // Builds the safetensors header first: an 8-byte length, then the JSON, then the raw data, with
  // data_offsets counted from where the data starts.
  std::string header = "{";
  uint64_t offset = 0, parameters = 0;
  for (const Tensor& t : tensors) {
    const uint64_t bytes = elements(t) * 2;
    // Only the first entry starts at offset 0, since every tensor here has a nonzero size, so each
    // later entry gets its comma.
    header += (offset ? ",\"" : "\"") + t.name + "\":{\"dtype\":\"BF16\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
    offset += bytes;
    parameters += elements(t);
  }
  header += "}";
  std::ofstream out(path, std::ios::binary);
  const uint64_t length = header.size();
  // The length is written in the host's byte order.
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << header;
  // The fixed seed gives the same weights in every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  // Holds 1 << 20 values, so each write is 2 MiB and the 517 MB of data is never all in memory.
  std::vector<uint16_t> chunk(1 << 20);
  for (uint64_t left = parameters; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, chunk.size());
    for (uint64_t i = 0; i < n; ++i) {
      float v = dist(rng);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // Keeps the float's top 16 bits, which truncates to BF16 rather than rounding.
      chunk[i] = static_cast<uint16_t>(bits >> 16);
    }
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n * 2));
    left -= n;
  }
  return parameters;
}

// The checkpoint folder on disk, built by the constructor and deleted by the destructor.
struct Folder {
  std::string path;
  uint64_t parameters = 0;
  Folder() {
    // The process id in the name keeps runs that happen at the same time out of each other's
    // folders.
    path = (fs::temp_directory_path() / ("tembrisol-bench-hf-" + std::to_string(::getpid()))).string();
    fs::create_directories(path);
    std::ofstream(path + "/config.json")
        << "{\"model_type\":\"qwen3\",\"hidden_size\":" << kHidden << ",\"num_hidden_layers\":" << kLayers
        << ",\"num_attention_heads\":" << kHeads << ",\"num_key_value_heads\":" << kKvHeads
        << ",\"head_dim\":" << kHeadDim << ",\"intermediate_size\":" << kFfn
        << ",\"vocab_size\":" << kVocab << ",\"max_position_embeddings\":32768}";
    std::ofstream(path + "/tokenizer.json")
        << R"j({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},)j"
        << R"j("pre_tokenizer":{"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}"}}})j";
    parameters = write_shard(path + "/model.safetensors", checkpoint_tensors());
  }
  ~Folder() { fs::remove_all(path); }
  // Deletes the packs that an import leaves in the folder. This works because TEMBRISOL_HF_CACHE
  // points at this folder, and it matches on the name prefix only.
  void remove_packs() const {
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().filename().string().rfind("tembrisol-", 0) == 0) fs::remove(e.path());
    }
  }
};

const Folder& folder() {
  // Built once on first use, shared by both benchmarks, and removed at exit.
  static Folder f;
  return f;
}

// Must run before open_model. The last argument 1 overwrites any value already in the environment.
void settings() {
  setenv("TEMBRISOL_HF_QUANT", "Q4_K", 1);
  setenv("TEMBRISOL_HF_CACHE", folder().path.c_str(), 1);
}

void BM_ImportBf16ToQ4K(benchmark::State& state) {
  settings();
  const Folder& f = folder();
  for (auto _ : state) {
    // Deleting the cached pack outside the timed region makes every timed iteration a full import
    // rather than a reopen.
    state.PauseTiming();
    f.remove_packs();
    state.ResumeTiming();
    std::unique_ptr<TembrisolV2Model> model = tembrisol::v2::open_model(f.path);
    benchmark::DoNotOptimize(model->tensors.data());
  }
  state.counters["parameters"] = static_cast<double>(f.parameters);
  // Counts the BF16 input bytes, 2 per parameter, for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.parameters * 2));
}
BENCHMARK(BM_ImportBf16ToQ4K)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReopenFromPack(benchmark::State& state) {
  settings();
  const Folder& f = folder();
  // The returned model is dropped at once; this call only leaves a pack behind for the timed
  // opens.
  tembrisol::v2::open_model(f.path);  // make sure the pack exists
  for (auto _ : state) {
    std::unique_ptr<TembrisolV2Model> model = tembrisol::v2::open_model(f.path);
    benchmark::DoNotOptimize(model->tensors.data());
  }
}
BENCHMARK(BM_ReopenFromPack)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
