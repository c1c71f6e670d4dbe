// Seconds per step of a Z-Image-shaped transformer at 512 x 512 on the CPU
// backend, beside the f32 FMA peak measured in the same run (bench_peak.h).
//
// The transformer has the published Z-Image widths (hidden 3840, 30 heads of
// 128, feed-forward 10240, caption features 2560, 16 latent channels, patch
// 2, rope axes 32/48/48) with its linears in Q8_0, the default import of the
// bf16 checkpoint. The full model's 30 main layers and two refiners of each
// kind (some 6.4 GB of Q8_0) do not fit beside the other work of a shared
// machine, so it is scaled in depth: one noise refiner, one context refiner
// and `layers` main layers, every block of the full width. A 512 x 512 image
// is 64 x 64 latents, 1,024 image tokens, beside `caption` caption rows.
//
// Each iteration runs the FMA loop on every thread of the worker pool, then
// one transformer evaluation (zimage_transformer_step, the generate loop's
// step), both in wall time. Counters:
//   s_per_step     seconds of one evaluation of the scaled transformer
//   GFLOPs         its FLOP (the GEMMs' 2 x rows x in x out and the
//                  attention's 4 x rows^2 x width) over that time
//   peak_GFLOPs    the FMA loop's rate, peak_ratio the one over the other
//   int8_peak_GOPs the int8 multiply-add peak (VNNI, two operations a
//                  multiply-add) on as many threads, on the int8 road only:
//                  the bound of its GEMMs, which are most of the FLOP
//   full_s_per_step  the full depth's FLOP at the same rate: what a step of
//                  the real transformer would take
//   weight_MiB     the scaled transformer's weights as loaded
//   load1          the one-minute load average when the run ended (the
//                  machine is shared; the ratio is what holds under load)
//
// The third argument picks the Q8_0 GEMM road: 0 the one a runtime created
// on the CPU backend takes (f32 activations against the Q8_0 rows, since
// the probe reports no tensor cores there), 1 the int8 road a tensor-core
// device takes (activations quantized to Q8 blocks, then the MMQ kernel,
// which has a VNNI form on the CPU), to see what that road would give.
//
//   build/bench/zimage_step_bench --benchmark_filter='ZImageStep/<layers>/<caption>/<int8>'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_peak.h"
#include "diffusion/diffusion_runtime.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_test_models.h"
#include "model/model.h"
#include "quant/small_floats.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;
namespace tt = tembrisol::test;

namespace {

constexpr uint64_t kWidth = 3840, kHeads = 30, kFfn = 10240, kCaption = 2560, kChannels = 16, kPatch = 2;
constexpr int32_t kLatentSide = 64;  // 512 pixels at 8 a latent
constexpr uint32_t kFullRefiners = 2, kFullLayers = 30;

// Deterministic values from a seeded stream.
struct Stream {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  float uniform() { return static_cast<float>(next() >> 8) / 8388608.0f - 1.0f; }  // [-1, 1)
};

// The scaled transformer held in memory, laid out as the tests lay out
// theirs, with its own value stream.
class DitBank {
 public:
  explicit DitBank(uint32_t layers) {
    tt::DitShape s;
    s.width = kWidth;
    s.heads = s.kv_heads = kHeads;
    s.ffn = kFfn;
    s.channels = kChannels;
    s.caption = kCaption;
    s.axes = {32, 48, 48};
    s.refiners = 1;
    s.layers = layers;
    tensors.model.path = "zimage-shaped.gguf";
    tt::lay_out_dit(
        tensors.model.config, s,
        [this](const std::string& name, uint64_t n, float centre, float spread) { vector(name, n, centre, spread); },
        [this](const std::string& name, uint64_t in, uint64_t out) { matrix(name, in, out); });
  }

  tt::TensorBank tensors;

 private:
  void vector(const std::string& name, uint64_t n, float centre, float spread) {
    std::vector<uint8_t> bytes(n * 4);
    for (uint64_t i = 0; i < n; ++i) {
      const float v = centre + spread * stream_.uniform();
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    tensors.add(name, {n}, tv::GgmlType::F32, std::move(bytes));
  }
  // Q8_0 blocks written directly (no f32 copy of a 39M-value matrix): 32
  // uniform codes and a scale that gives values of about 1 / sqrt(in).
  void matrix(const std::string& name, uint64_t in, uint64_t out) {
    const uint64_t blocks = in * out / 32;
    std::vector<uint8_t> bytes(blocks * 34);
    const uint16_t scale = tv::f32_to_half_bits(1.7f / std::sqrt(static_cast<float>(in)) / 73.0f);
    for (uint64_t b = 0; b < blocks; ++b) {
      uint8_t* block = bytes.data() + 34 * b;
      std::memcpy(block, &scale, 2);
      for (int i = 0; i < 32; i += 4) {
        const uint32_t r = stream_.next();
        for (int k = 0; k < 4; ++k) {
          const int code = static_cast<int>((r >> (8 * k)) & 0xFF) % 255 - 127;  // -127 .. 127
          block[2 + i + k] = static_cast<uint8_t>(static_cast<int8_t>(code));
        }
      }
    }
    tensors.add(name, {in, out}, tv::GgmlType::Q8_0, std::move(bytes));
  }

  Stream stream_{0x5EEDULL};
};

// The transformer loaded on the CPU backend, resident, as creation does it.
struct Tower {
  explicit Tower(uint32_t layers) : bank(layers) {
    if (tembrisol_backend_select(1) != 0) throw std::runtime_error("no CPU backend");
    char log[256] = "";
    if (tembrisol_gpu_compile(nullptr, nullptr, 0, 0, log, sizeof log) != 0) throw std::runtime_error(log);
    rt.transformer = &bank.tensors.model;
    rt.max_width = rt.max_height = 512;
    rt.max_prompt_tokens = 512;
    if (tembrisol_gpu_stream_create(&rt.stream) != 0) throw std::runtime_error("no stream");
    tv::load_zimage_dit_weights(rt);
  }
  DitBank bank;
  tv::DiffusionRuntime rt;
};

// FLOP of one block over n rows: its GEMMs and the attention among the rows.
double block_flop(double n, bool modulated) {
  const double d = kWidth, f = kFfn;
  return 2.0 * n * (3 * d * d + d * d + 3 * d * f) + 4.0 * n * n * d + (modulated ? 2.0 * 256 * 4 * d : 0.0);
}

// FLOP of one evaluation with `refiners` refiners of each kind and `layers`
// main layers, image and caption rows padded as the step pads them.
double step_flop(uint32_t refiners, uint32_t layers, int64_t caption) {
  const double image = (kLatentSide / kPatch) * (kLatentSide / kPatch);  // 1024, a multiple of 32
  const double text = static_cast<double>((caption + 31) / 32 * 32);
  const double d = kWidth;
  double flop = 2.0 * image * kPatch * kPatch * kChannels * d + 2.0 * text * kCaption * d;
  flop += refiners * (block_flop(image, true) + block_flop(text, false));
  flop += layers * block_flop(image + text, true);
  flop += 2.0 * image * d * kPatch * kPatch * kChannels;
  return flop;
}

void ZImageStep(benchmark::State& state) {
  const uint32_t layers = static_cast<uint32_t>(state.range(0));
  const int64_t caption_rows = state.range(1);
  const bool int8_road = state.range(2) != 0;
  static std::unique_ptr<Tower> tower;
  static uint32_t tower_layers = 0;
  try {
    if (!tower || tower_layers != layers) {
      tower.reset();
      tower = std::make_unique<Tower>(layers);
      tower_layers = layers;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  tower->rt.mma_capable = int8_road ? 1 : 0;
  Stream stream{42};
  std::vector<float> latents(kChannels * kLatentSide * kLatentSide), velocity(latents.size());
  for (float& x : latents) x = stream.uniform();
  std::vector<float> caption(static_cast<size_t>(caption_rows) * kCaption);
  for (float& x : caption) x = 2.0f * stream.uniform();

  constexpr std::int64_t kRounds = std::int64_t{1} << 24;
  double step_seconds = 0.0, peak_seconds = 0.0, int8_peak = 0.0;
  for (auto _ : state) {
    if (int8_road) int8_peak += 2.0 * tb::vnni_peak_macs_per_s(tv::cpu_pool_size());
    auto start = std::chrono::steady_clock::now();
    tb::f32_peak_seconds(kRounds);
    peak_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    try {
      tv::zimage_transformer_step(tower->rt, latents.data(), kLatentSide, kLatentSide, caption.data(),
                                  static_cast<uint64_t>(caption_rows), 0.5f, velocity.data());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    step_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(velocity.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  const double flop = step_flop(1, layers, caption_rows);
  const double rate = flop * iterations / step_seconds;
  const double peak = tb::f32_fma_loop_flop(kRounds) * tv::cpu_pool_size() * iterations / peak_seconds;
  state.counters["s_per_step"] = step_seconds / iterations;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_GFLOPs"] = peak * 1e-9;
  state.counters["peak_ratio"] = rate / peak;
  if (int8_road) state.counters["int8_peak_GOPs"] = int8_peak / iterations * 1e-9;
  state.counters["full_s_per_step"] = step_flop(kFullRefiners, kFullLayers, caption_rows) / rate;
  state.counters["weight_MiB"] = static_cast<double>(tower->rt.resident_bytes >> 20);
  state.counters["threads"] = tv::cpu_pool_size();
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

}  // namespace

BENCHMARK(ZImageStep)->Args({2, 128, 0})->Args({2, 128, 1})->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
