// Seconds per step of a Z-Image-shaped transformer at 512 x 512 on the CPU
// backend, and of a decode by a Z-Image-shaped autoencoder, beside the f32
// FMA and int8 peaks measured in the same run (bench_peak.h).
//
// The transformer has the published Z-Image widths (hidden 3840, 30 heads of
// 128, feed-forward 10240, caption features 2560, 16 latent channels, patch
// 2, rope axes 32/48/48) with its linears in Q8_0, the default import of the
// bf16 checkpoint, or in F32 (the import without quantization). The full
// model's 30 main layers and two refiners of each
// kind (some 6.4 GB of Q8_0) do not fit beside the other work of a shared
// machine, so it is scaled in depth: one noise refiner, one context refiner
// and `layers` main layers, every block of the full width. A 512 x 512 image
// is 64 x 64 latents, 1,024 image tokens, beside `caption` caption rows.
//
// Each iteration runs the FMA loop on every thread of the worker pool and
// the int8 loop on as many threads, then one transformer evaluation
// (zimage_transformer_step, the generate loop's step), all in wall time.
// Counters:
//   s_per_step     seconds of one evaluation of the scaled transformer
//   GFLOPs         its FLOP (the GEMMs' 2 x rows x in x out and the
//                  attention's 4 x rows^2 x width) over that time
//   peak_GFLOPs    the FMA loop's rate, peak_ratio the one over the other
//   int8_peak_GOPs the int8 multiply-add peak (VNNI, two operations a
//                  multiply-add) on as many threads: the bound of the int8
//                  road's GEMMs, which are most of the FLOP
//   full_s_per_step  the full depth's FLOP at the same rate: what a step of
//                  the real transformer would take
//   weight_MiB     the scaled transformer's weights as loaded
//   load1          the one-minute load average when the run ended (the
//                  machine is shared; the ratio is what holds under load)
//
// The third argument picks the Q8_0 GEMM road: 0 the f32-activation road
// (f32 activations against the Q8_0 rows, what exact kernels keep), 1 the
// int8 road (activations quantized to Q8 blocks, then the MMQ kernel). The
// fourth stores the linears in F32 instead of Q8_0 (the road argument then
// changes nothing).
//
//   build/bench/zimage_step_bench --benchmark_filter='ZImageStep/<layers>/<caption>/<int8>/<f32>'
//
// ZImageDecode decodes 64 x 64 latents (a 512 x 512 image, one tile) with an
// AutoencoderKL of the published widths (block channels 128, 256, 512, 512,
// two layers a block, 32 norm groups, 16 latent channels, mid-block
// attention) in f32, as the import loads it. Counters as above
// (s_per_decode), with the convolutions' and GEMMs' FLOP.
//
// Both give the time by kernel from the CPU launch profile: %<kernel>, the
// share of every kernel above 2 %.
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
#include "bench_towers.h"
#include "diffusion/diffusion_runtime.h"
#include "diffusion/zimage_dit.h"
#include "diffusion/zimage_vae.h"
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
  DitBank(uint32_t layers, bool f32) : f32_(f32) {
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
  // uniform codes and a scale that gives values of about 1 / sqrt(in). In
  // F32, uniform values of the same spread.
  void matrix(const std::string& name, uint64_t in, uint64_t out) {
    if (f32_) {
      vector(name, in * out, 0.0f, 1.7f / std::sqrt(static_cast<float>(in)));
      tensors.model.tensors.back().dims = {in, out};
      return;
    }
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

  bool f32_;
  Stream stream_{0x5EEDULL};
};

void start_cpu_backend() {
  if (tembrisol_backend_select(1) != 0) throw std::runtime_error("no CPU backend");
  char log[256] = "";
  if (tembrisol_gpu_compile(nullptr, nullptr, 0, 0, log, sizeof log) != 0) throw std::runtime_error(log);
}

// The transformer loaded on the CPU backend, resident, as creation does it.
struct Tower {
  Tower(uint32_t layers, bool f32) : bank(layers, f32) {
    start_cpu_backend();
    rt.transformer = &bank.tensors.model;
    rt.max_width = rt.max_height = 512;
    rt.max_prompt_tokens = 512;
    if (tembrisol_gpu_stream_create(&rt.stream) != 0) throw std::runtime_error("no stream");
    tv::load_zimage_dit_weights(rt);
  }
  DitBank bank;
  tv::DiffusionRuntime rt;
};

struct StepFlop {
  double gemm = 0.0, attention = 0.0;
  double total() const { return gemm + attention; }
};

// FLOP of one block over n rows: its GEMMs and the attention among the rows.
void add_block_flop(StepFlop& flop, double n, bool modulated) {
  const double d = kWidth, f = kFfn;
  flop.gemm += 2.0 * n * (3 * d * d + d * d + 3 * d * f) + (modulated ? 2.0 * 256 * 4 * d : 0.0);
  flop.attention += 4.0 * n * n * d;
}

// FLOP of one evaluation with `refiners` refiners of each kind and `layers`
// main layers, image and caption rows padded as the step pads them.
StepFlop step_flop(uint32_t refiners, uint32_t layers, int64_t caption) {
  const double image = (kLatentSide / kPatch) * (kLatentSide / kPatch);  // 1024, a multiple of 32
  const double text = static_cast<double>((caption + 31) / 32 * 32);
  const double d = kWidth;
  StepFlop flop;
  flop.gemm = 2.0 * image * kPatch * kPatch * kChannels * d + 2.0 * text * kCaption * d;
  for (uint32_t i = 0; i < refiners; ++i) {
    add_block_flop(flop, image, true);
    add_block_flop(flop, text, false);
  }
  for (uint32_t i = 0; i < layers; ++i) add_block_flop(flop, image + text, true);
  flop.gemm += 2.0 * image * d * kPatch * kPatch * kChannels;
  return flop;
}

void ZImageStep(benchmark::State& state) {
  const uint32_t layers = static_cast<uint32_t>(state.range(0));
  const int64_t caption_rows = state.range(1);
  const bool int8_road = state.range(2) != 0;
  const bool f32 = state.range(3) != 0;
  tb::enable_launch_profile();
  Tower* tower = tb::kept_tower<Tower>(state, layers, f32);
  if (tower == nullptr) return;
  tower->rt.mma_capable = int8_road ? 1 : 0;
  Stream stream{42};
  std::vector<float> latents(kChannels * kLatentSide * kLatentSide), velocity(latents.size());
  for (float& x : latents) x = stream.uniform();
  std::vector<float> caption(static_cast<size_t>(caption_rows) * kCaption);
  for (float& x : caption) x = 2.0f * stream.uniform();

  tb::TowerPeaks peaks;
  std::vector<tv::CpuProfileRow> before, after;
  const double step_seconds = tb::run_tower_iterations(state, peaks, before, after, [&] {
    tv::zimage_transformer_step(tower->rt, latents.data(), kLatentSide, kLatentSide, caption.data(),
                                static_cast<uint64_t>(caption_rows), 0.5f, velocity.data());
    benchmark::DoNotOptimize(velocity.data());
  });
  if (step_seconds < 0.0) return;
  const auto spent = [&](auto take) { return tb::profile_seconds(before, after, take); };
  const double mmq_s = spent([](const std::string& n) { return tb::name_ends_with(n, "_q8_mmq"); });
  const double float_gemm_s = spent([](const std::string& n) {
    return tb::name_ends_with(n, "_gemm_rows") || tb::name_ends_with(n, "_matmul_tiled") ||
           tb::name_ends_with(n, "_matmul_rows");
  });

  const double iterations = static_cast<double>(state.iterations());
  const StepFlop flop = step_flop(1, layers, caption_rows);
  const double rate = flop.total() * iterations / step_seconds;
  const double peak = peaks.fma_rate(iterations);
  state.counters["s_per_step"] = step_seconds / iterations;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_ratio"] = rate / peak;
  state.counters["full_s_per_step"] = step_flop(kFullRefiners, kFullLayers, caption_rows).total() / rate;
  // The GEMMs' FLOP over the time of the kernels that carried them: the MMQ
  // kernels on the int8 road, the float-activation rows kernels otherwise.
  if (mmq_s > 0.0) {
    state.counters["mmq_GOPs"] = flop.gemm * iterations / mmq_s * 1e-9;
    state.counters["mmq_int8_ratio"] = flop.gemm * iterations / mmq_s / (peaks.int8_rate / iterations);
  } else if (float_gemm_s > 0.0) {
    state.counters["gemm_GFLOPs"] = flop.gemm * iterations / float_gemm_s * 1e-9;
    state.counters["gemm_peak_ratio"] = flop.gemm * iterations / float_gemm_s / peak;
  }
  tb::kernel_share_counters(state, before, after);
  state.counters["weight_MiB"] = static_cast<double>(tower->rt.resident_bytes >> 20);
  peaks.counters(state);
}

// FLOP of the Z-Image decoder's convolutions and mid-block GEMMs over h x w
// latents (ResNet convolutions, shortcuts, upsamplers, attention).
double zimage_decode_flop(const tt::VaeShape& s, double h, double w) {
  const auto conv = [](double pixels, double in, double out, double k) { return 2.0 * pixels * in * out * k * k; };
  const double c3 = s.channels[3];
  double pixels = h * w, flop = conv(pixels, s.latent, c3, 3);
  const auto resnet = [&](double in, double out) {
    return conv(pixels, in, out, 3) + conv(pixels, out, out, 3) + (in != out ? conv(pixels, in, out, 1) : 0.0);
  };
  flop += 2 * resnet(c3, c3) + 4 * 2.0 * pixels * c3 * c3 + 2 * 2.0 * pixels * pixels * c3;
  double current = c3;
  for (int b = 0; b < 4; ++b) {
    const double out = s.channels[static_cast<size_t>(3 - b)];
    for (uint32_t j = 0; j <= s.layers_per_block; ++j) flop += resnet(j == 0 ? current : out, out);
    if (b < 3) {
      pixels *= 4;
      flop += conv(pixels, out, out, 3);
    }
    current = out;
  }
  return flop + conv(pixels, s.channels[0], 3, 3);
}

// The Z-Image autoencoder at full width, loaded on the CPU backend.
struct Decoder {
  Decoder() {
    start_cpu_backend();
    shape.channels = {128, 256, 512, 512};
    shape.groups = 32;
    shape.latent = kChannels;
    shape.layers_per_block = 2;
    tt::fill_vae(bank, shape);
    rt.autoencoder = &bank.model;
    rt.dit.latent_channels = kChannels;
    rt.max_width = rt.max_height = 512;
    if (tembrisol_gpu_stream_create(&rt.stream) != 0) throw std::runtime_error("no stream");
    tv::load_zimage_vae_weights(rt);
  }
  tt::VaeShape shape;
  tt::TensorBank bank;
  tv::DiffusionRuntime rt;
};

void ZImageDecode(benchmark::State& state) {
  tb::enable_launch_profile();
  Decoder* decoder = tb::kept_tower<Decoder>(state);
  if (decoder == nullptr) return;
  Stream stream{7};
  std::vector<float> latents(kChannels * kLatentSide * kLatentSide);
  for (float& x : latents) x = stream.uniform();
  std::vector<uint8_t> image(3 * 512 * 512);

  tb::TowerPeaks peaks;
  std::vector<tv::CpuProfileRow> before, after;
  const double decode_seconds = tb::run_tower_iterations(state, peaks, before, after, [&] {
    tv::decode_latents_zimage(decoder->rt, latents.data(), kLatentSide, kLatentSide, image.data());
    benchmark::DoNotOptimize(image.data());
  });
  if (decode_seconds < 0.0) return;

  const double iterations = static_cast<double>(state.iterations());
  const double flop = zimage_decode_flop(decoder->shape, kLatentSide, kLatentSide);
  const double rate = flop * iterations / decode_seconds;
  const double peak = peaks.fma_rate(iterations);
  state.counters["s_per_decode"] = decode_seconds / iterations;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_ratio"] = rate / peak;
  tb::kernel_share_counters(state, before, after);
  peaks.counters(state);
}

}  // namespace

BENCHMARK(ZImageStep)
    ->Args({2, 128, 0, 0})
    ->Args({2, 128, 1, 0})
    ->Args({1, 128, 0, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(ZImageDecode)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
