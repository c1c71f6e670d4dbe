// Seconds per image of a Qwen3-VL-8B-shaped vision tower on the CPU backend,
// beside the machine's f32 FMA and int8 peaks measured in the same run
// (bench_peak.h).
//
// The tower has the published widths (patch 16 with two temporal frames,
// width 1152, 16 heads, MLP 4304, merge 2, a 48 x 48 position table, the
// merger projecting to the 8B text model's 4096) with BF16 block and merger
// matrices as published projectors store them; deepstack layers are left
// out (the library refuses them). Its 27 blocks (some 0.8 GB of BF16) are
// scaled in depth: `blocks` blocks of the full width, the time scaled to 27
// at the same FLOP rate. The image is a 1000 x 704 photo as the prompt road
// fits it: 992 x 704 pixels, 2,728 patches, 682 tokens.
//
// Each iteration runs the FMA loop on every thread of the worker pool, then
// the int8 loop on as many threads, then one encode (encode_image, as the
// prompt road calls it), all in wall time. The CPU launch profile is on, so
// the encode's time splits by kernel. Counters:
//   s_per_encode       seconds of one encode of the scaled tower
//   full_s_per_encode  the full depth's FLOP at the same rate
//   GFLOPs, peak_ratio its FLOP rate, and that over the FMA loop's
//   gemm_GFLOPs, gemm_peak_ratio  the GEMM kernels' FLOP over their own time
//   %<kernel>          the encode's time by kernel (kernels above 2 %)
//   peak_GFLOPs, int8_peak_GOPs   the two loops' rates (an FMA or an int8
//                      multiply-add counting two)
//   load1              the one-minute load average when the run ended
//
//   build/bench/vision_encode_bench --benchmark_filter='VisionEncode/<blocks>'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_towers.h"
#include "support/test_paths.h"
#include "support/tiny_vision.h"
#include "tembrisol.h"
#include "vision/vision_encoder.h"
#include "vision/vision_tower.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;
namespace tt = tembrisol::test;

namespace {

constexpr uint32_t kPatch = 16, kWidth = 1152, kHeads = 16, kFfn = 4304, kMerge = 2, kProjection = 4096;
constexpr uint32_t kFullBlocks = 27;
constexpr uint32_t kImageWidth = 992, kImageHeight = 704;  // a 1000 x 704 photo, fitted

// The scaled projector written as a GGUF file and opened as a host would,
// with its tower loaded on the CPU backend.
struct Tower {
  explicit Tower(uint32_t blocks) {
    if (tembrisol_backend_select(1) != 0) throw std::runtime_error("no CPU backend");
    char log[256] = "";
    if (tembrisol_gpu_compile(nullptr, nullptr, 0, 0, log, sizeof log) != 0) throw std::runtime_error(log);
    tt::TinyVisionSpec spec;
    spec.patch_size = kPatch;
    spec.image_size = 48 * kPatch;
    spec.width = kWidth;
    spec.heads = kHeads;
    spec.ffn = kFfn;
    spec.blocks = blocks;
    spec.merge = kMerge;
    spec.projection = kProjection;
    spec.matrix_type = 30;  // BF16
    const std::string path = tt::temp_dir() + "/qwen3vl-8b-shaped.mmproj.gguf";
    tt::tiny_vision_writer(spec).write(path);
    if (tembrisol_v2_model_open(path.c_str(), &model) != 0) throw std::runtime_error(tembrisol_v2_last_error());
    if (tembrisol_gpu_stream_create(&stream) != 0) throw std::runtime_error("no stream");
    tv::load_vision_tower(state, model, 0);
  }
  ~Tower() {
    tv::free_vision_tower(state);
    tembrisol_v2_model_close(model);
  }
  TembrisolV2Model* model = nullptr;
  void* stream = nullptr;
  tv::VisionTowerState state;
};

struct EncodeFlop {
  double gemm = 0.0, attention = 0.0;
};

// FLOP of one encode with `blocks` blocks: the GEMMs (2 x rows x in x out)
// and the attention among the patches (4 x patches^2 x width a block).
EncodeFlop encode_flop(uint32_t blocks) {
  const double n = (kImageWidth / kPatch) * (kImageHeight / kPatch), t = n / (kMerge * kMerge);
  const double w = kWidth, f = kFfn, merged = kMerge * kMerge * w;
  EncodeFlop flop;
  flop.gemm = 2.0 * n * 3 * kPatch * kPatch * w + blocks * 2.0 * n * (3 * w * w + w * w + 2 * w * f) +
              2.0 * t * merged * (merged + kProjection);
  flop.attention = blocks * 4.0 * n * n * w;
  return flop;
}

void VisionEncode(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  tb::enable_launch_profile();
  Tower* tower = tb::kept_tower<Tower>(state, blocks);
  if (tower == nullptr) return;
  std::vector<float> pixels(static_cast<size_t>(kImageWidth) * kImageHeight * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::sin(0.37f * static_cast<float>(i % 9973)) * 0.9f;
  const uint64_t tokens = (kImageWidth / kPatch) * (kImageHeight / kPatch) / (kMerge * kMerge);
  std::vector<float> out(tokens * kProjection);

  tb::TowerPeaks peaks;
  std::vector<tv::CpuProfileRow> before, after;
  const double encode_seconds = tb::run_tower_iterations(state, peaks, before, after, [&] {
    tv::encode_image(tower->state, tower->model, tower->stream, pixels.data(), kImageWidth, kImageHeight, out.data(),
                     out.size());
    benchmark::DoNotOptimize(out.data());
  });
  if (encode_seconds < 0.0) return;
  const auto spent = [&](auto take) { return tb::profile_seconds(before, after, take); };
  const double gemm_s = spent([](const std::string& n) { return tb::name_ends_with(n, "_gemm_rows"); });

  const double iterations = static_cast<double>(state.iterations());
  const EncodeFlop flop = encode_flop(blocks), full = encode_flop(kFullBlocks);
  const double rate = (flop.gemm + flop.attention) * iterations / encode_seconds;
  const double peak = peaks.fma_rate(iterations);
  state.counters["s_per_encode"] = encode_seconds / iterations;
  state.counters["full_s_per_encode"] = (full.gemm + full.attention) / rate;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_ratio"] = rate / peak;
  if (gemm_s > 0.0) {
    state.counters["gemm_GFLOPs"] = flop.gemm * iterations / gemm_s * 1e-9;
    state.counters["gemm_peak_ratio"] = flop.gemm * iterations / gemm_s / peak;
  }
  tb::kernel_share_counters(state, before, after);
  peaks.counters(state);
}

}  // namespace

BENCHMARK(VisionEncode)->Arg(2)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
