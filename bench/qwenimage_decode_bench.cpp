// Seconds per decode of a 512 x 512 image by a Qwen-Image-2.1-shaped
// autoencoder on the CPU backend, beside the machine's f32 FMA and int8
// peaks measured in the same run (bench_towers.h).
//
// The decoder is taken at a full width: 16 latent channels, five levels of
// 96, 192, 384, 384 and 384 channels (four 2x upsamplers, 16 pixels a
// latent), three ResNet blocks a level, the duplicating shortcuts of the
// temporal flags (1, 1, 1, 0), 3 image channels, f32 weights as the import
// loads them. 512 x 512 pixels are 32 x 32 latents: one tile.
//
// Each iteration runs the peak loops, then one decode (decode_latents_qwenimage,
// as the generate loop calls it), all in wall time. Counters: s_per_decode,
// GFLOPs (the convolutions' and GEMMs' FLOP over the decode's time),
// peak_ratio, the decode's time by kernel from the CPU launch profile
// (%<kernel>, every kernel above 2 %), peak_GFLOPs, int8_peak_GOPs, load1.
//
//   build/bench/qwenimage_decode_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_towers.h"
#include "diffusion/diffusion_runtime.h"
#include "diffusion/qwenimage_decode.h"
#include "diffusion/qwenimage_weights.h"
#include "qwenimage/qwenimage_test_support.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;
namespace tt = tembrisol::test;

namespace {

constexpr int32_t kLatentSide = 32;  // 512 pixels at 16 a latent
constexpr uint32_t kLatentChannels = 16;

tt::VaeShape full_shape() {
  tt::VaeShape s;
  s.z = kLatentChannels;
  s.out = 3;
  s.scale = 16;
  s.levels = {96, 192, 384, 384, 384};
  s.res_blocks = 2;
  s.in_time = {1, 1, 1, 0};
  return s;
}

// FLOP of the decoder's convolutions and mid-block GEMMs over h x w latents.
double decode_flop(const tt::VaeShape& s, double h, double w) {
  const auto conv = [](double pixels, double in, double out, double k) { return 2.0 * pixels * in * out * k * k; };
  const double top = s.levels.back();
  double pixels = h * w;
  double flop = conv(pixels, s.z, s.z, 1) + conv(pixels, s.z, top, 3);
  const auto resnet = [&](double in, double out) {
    return conv(pixels, in, out, 3) + conv(pixels, out, out, 3) + (in != out ? conv(pixels, in, out, 1) : 0.0);
  };
  flop += 2 * resnet(top, top) + 2.0 * pixels * top * 4 * top + 2 * 2.0 * pixels * pixels * top;
  const size_t levels = s.levels.size();
  for (size_t i = 0; i < levels; ++i) {
    const double in = i == 0 ? top : s.levels[levels - i], out = s.levels[levels - 1 - i];
    for (uint32_t j = 0; j <= s.res_blocks; ++j) flop += resnet(j == 0 ? in : out, out);
    if (i + 1 < levels) {
      pixels *= 4;
      flop += conv(pixels, out, out, 3);
    }
  }
  return flop + conv(pixels, s.levels[0], s.out, 3);
}

// Values of a forward-pass-friendly scale: convolution weights about
// 1.7 / sqrt(fan-in), gains near 1, small biases.
struct RandomTensors {
  tt::TensorBank& bank;
  std::mt19937 rng{11};
  void operator()(const std::string& name, std::vector<uint64_t> dims) {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    float centre = 0.0f, spread = 0.1f;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".gamma") == 0) {
      centre = 1.0f;
      spread = 0.2f;
    } else if (dims.size() == 4 && name.compare(name.size() - 7, 7, ".weight") == 0) {
      spread = 1.7f / std::sqrt(static_cast<float>(dims[0] * dims[1] * dims[2]));
    }
    std::uniform_real_distribution<float> u(centre - spread, centre + spread);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    bank.add_f32(name, std::move(dims), v);
  }
};

struct Decoder {
  Decoder() {
    if (tembrisol_backend_select(1) != 0) throw std::runtime_error("no CPU backend");
    char log[256] = "";
    if (tembrisol_gpu_compile(nullptr, nullptr, 0, 0, log, sizeof log) != 0) throw std::runtime_error(log);
    tt::lay_out_qwenimage_vae(bank.model.config, shape, RandomTensors{bank});
    rt.autoencoder = &bank.model;
    rt.qwen_image.reset(new tv::QwenImage21Tower());
    rt.qwen_image->latent_channels = static_cast<int32_t>(kLatentChannels);
    rt.max_width = rt.max_height = 512;
    if (tembrisol_gpu_stream_create(&rt.stream) != 0) throw std::runtime_error("no stream");
    tv::load_qwenimage_vae_weights(rt);
  }
  tt::VaeShape shape = full_shape();
  tt::TensorBank bank;
  tv::DiffusionRuntime rt;
};

void QwenImageDecode(benchmark::State& state) {
  tb::enable_launch_profile();
  Decoder* decoder = tb::kept_tower<Decoder>(state);
  if (decoder == nullptr) return;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> latents(kLatentChannels * kLatentSide * kLatentSide);
  for (float& x : latents) x = normal(rng);
  std::vector<uint8_t> image(3 * 512 * 512);

  tb::TowerPeaks peaks;
  std::vector<tv::CpuProfileRow> before, after;
  const double decode_seconds = tb::run_tower_iterations(state, peaks, before, after, [&] {
    tv::decode_latents_qwenimage(decoder->rt, latents.data(), kLatentSide, kLatentSide, image.data());
    benchmark::DoNotOptimize(image.data());
  });
  if (decode_seconds < 0.0) return;

  const double iterations = static_cast<double>(state.iterations());
  const double rate = decode_flop(decoder->shape, kLatentSide, kLatentSide) * iterations / decode_seconds;
  state.counters["s_per_decode"] = decode_seconds / iterations;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_ratio"] = rate / peaks.fma_rate(iterations);
  tb::kernel_share_counters(state, before, after);
  peaks.counters(state);
}

}  // namespace

BENCHMARK(QwenImageDecode)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
