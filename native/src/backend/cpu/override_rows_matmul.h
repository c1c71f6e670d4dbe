// The prompt products of quantized weights with Q8 activations (int8 codes,
// one f16 scale per 32 values) on AVX-512 VNNI or AVX2: weight rows are repacked in
// panels of 16 so that one vpdpbusd multiplies four activation codes of one
// token with four codes of 16 rows at once, and each panel, repacked once
// per launch into the thread's cache, meets every token row of the launch.
#pragma once

#include <cstdint>
#include <vector>

namespace tembrisol::v2 {

enum class PanelWeights {
  Q8_0,  // 34-byte blocks: f16 d, 32 signed codes
  Q4_K,  // 144-byte blocks of 256: f16 d and dmin, 6-bit scales and minima, 4-bit codes
  Q5_K,  // 176-byte blocks: as Q4_K with a fifth code bit
  Q2_K,  // 84-byte blocks: 4-bit scales and minima per 16 values, 2-bit codes
  Q3_K,  // 110-byte blocks: 6-bit signed scales per 16 values, 3-bit codes less 4
  Q6_K,  // 210-byte blocks: 8-bit signed scales per 16 values, 6-bit codes less 32
};

struct PanelProduct {
  const std::uint8_t* packed = nullptr;   // m weight rows of whole 256-value units
  const std::int8_t* values = nullptr;    // rows x n activation codes
  const std::uint16_t* scales = nullptr;  // f16 per 32 values, row t at t x scale_stride
  float* outputs = nullptr;               // rows x m
  int n = 0;
  int m = 0;
  int rows = 0;
  std::int64_t scale_stride = 0;
};

// True when the CPU (as capped by the feature word) has AVX-512 VNNI.
bool panel_products_available() noexcept;
// Whether panel_products and run_panel_range serve the weights on this CPU
// (as capped): every type with AVX-512 VNNI or AVX2.
bool panel_weights_available(PanelWeights weights) noexcept;

// outputs[t][r] = sum over the row's groups (32 values, 16 for the types
// with a scale per 16 values) of the exact integer dot times the weight's
// and the activation's scales, less the group's minimum (or code offset)
// times the activation's group sum, added group by group. Output rows are
// chunked over the worker pool in whole panels; a row's arithmetic depends
// only on the shapes. Needs panel_products_available(); the caller has
// checked n (a multiple of 256), m and rows (above 0).
void panel_products(PanelWeights weights, const PanelProduct& product);

// The Q8_0 prompt products of the tiled kernels at the current level over
// every token row of a launch (weights, codes, scales, outputs, n, m, rows,
// scale stride).
void q80_q8_prompt_products(void** args);

// The panel weights of a GGML type id (8, 10 .. 14); false for any other.
bool panel_weights_of(int type, PanelWeights* weights) noexcept;

// A product's activation as the panels read it: the codes (biased for Q8_0)
// and, per token and group, the float scale and (K-quants) minus the scale
// times the group's code sum. Prepared once, read by every panel.
struct PanelActivation {
  const std::uint8_t* codes = nullptr;
  std::vector<std::uint8_t> biased;
  std::vector<std::int16_t> wide;  // Q8_0 at 256 bits: the codes as 16-bit values
  std::vector<float> scale;
  std::vector<float> negative_sum;
};
void prepare_panel_activation(PanelWeights weights, const PanelProduct& product, PanelActivation& activation);

// Whether two weight types read the same prepared activation.
bool panel_activations_alike(PanelWeights a, PanelWeights b) noexcept;

// Panels [first, last) of the product (weight rows 16 first .. 16 last - 1,
// clipped to m) on the calling thread, each repacked once and met by every
// token row: output (t, row 16 first + i) goes to out[t x out_stride + i]
// (product.outputs is not read). Same arithmetic as panel_products.
void run_panel_range(PanelWeights weights, const PanelProduct& product, const PanelActivation& activation,
                     std::int64_t first, std::int64_t last, float* out, std::int64_t out_stride);

}  // namespace tembrisol::v2
