/*
 * Computes, in double precision and directly from a projector's tensors, the embeddings its vision
 * tower should produce for an image, as a reference for tests. reference_encode embeds the patches
 * in merged-token order and adds a bilinearly stretched position table. It then runs each block
 * (layer norm, 2-D rope attention over all patches, GELU MLP), and after every block listed as
 * deepstack it runs that block's merger into its own slice. The post-norm merger fills slice 0 at
 * the end.
 */
#include "support/vision_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quant/block_formats.h"

namespace tembrisol::test {

namespace {

using Rows = std::vector<std::vector<double>>;

// Finds the tensor by linear search, dequantises every value with qwen_tensor_value, and throws
// when the name is absent.
std::vector<double> weights(const TembrisolV2Model& m, const std::string& name) {
  for (const v2::TensorRecord& t : m.tensors) {
    if (t.name != name) continue;
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    const uint8_t* data = v2::tensor_data(m, t);
    std::vector<double> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = v2::qwen_tensor_value(data, t.type, i);
    return out;
  }
  throw std::runtime_error("reference encoder: no tensor " + name);
}

// y = W x + b for W of out x in, row-major.
std::vector<double> linear(const std::vector<double>& w, const std::vector<double>& b, const std::vector<double>& x) {
  const size_t in = x.size(), out = b.size();
  std::vector<double> y(out);
  for (size_t o = 0; o < out; ++o) {
    double sum = b[o];
    for (size_t i = 0; i < in; ++i) sum += w[o * in + i] * x[i];
    y[o] = sum;
  }
  return y;
}

std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b,
                               double epsilon) {
  // The variance is biased: both the mean and the variance divide by the element count.
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v;
  mean /= x.size();
  for (double v : x) var += (v - mean) * (v - mean);
  var /= x.size();
  const double inverse = 1.0 / std::sqrt(var + epsilon);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * inverse * w[i] + b[i];
  return y;
}

// This is the tanh approximation of GELU, not the exact erf form; both the blocks and the mergers
// use it.
double gelu_tanh(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

}  // namespace

std::vector<float> reference_encode(const TembrisolV2Model& projector, const float* pixels, uint32_t width,
                                    uint32_t height) {
  const v2::ClipVisionParams& p = projector.vision;
  const uint32_t P = p.patch_size, m = p.spatial_merge_size, W = p.embedding_length, heads = p.head_count;
  // d is the per-head width and S is the side of the learned position table; for example, image 16
  // and patch 4 give S 4.
  const uint32_t d = W / heads, S = p.image_size / P;
  const uint32_t columns = width / P, rows = height / P;
  // Both sides must be multiples of P·m so that every token has a full m x m group of patches;
  // with P 4 and m 2, that means multiples of 8.
  if (width % (P * m) != 0 || height % (P * m) != 0) throw std::runtime_error("reference encoder: image sides");

  // Patches token by token (merged grid row-major), m x m patches per token.
  std::vector<uint32_t> patch_row, patch_column;
  // The patches of token t occupy indices t·m·m through t·m·m + m·m − 1. merge relies on this
  // grouping when it concatenates patches.
  for (uint32_t ty = 0; ty < rows / m; ++ty) {
    for (uint32_t tx = 0; tx < columns / m; ++tx) {
      for (uint32_t dy = 0; dy < m; ++dy) {
        for (uint32_t dx = 0; dx < m; ++dx) {
          patch_row.push_back(ty * m + dy);
          patch_column.push_back(tx * m + dx);
        }
      }
    }
  }
  const size_t n = patch_row.size();

  // Both temporal frames of the patch convolution see the same pixels.
  std::vector<double> conv = weights(projector, "v.patch_embd.weight");
  // Both frames see the same image, so convolving once with the summed kernels equals adding the
  // two frames' outputs.
  if (v2::find_tensor(projector, "v.patch_embd.weight.1") != nullptr) {
    const std::vector<double> second = weights(projector, "v.patch_embd.weight.1");
    for (size_t i = 0; i < conv.size(); ++i) conv[i] += second[i];
  }
  const std::vector<double> conv_bias = weights(projector, "v.patch_embd.bias");
  const std::vector<double> table = weights(projector, "v.position_embd.weight");
  Rows x(n, std::vector<double>(W));
  for (size_t g = 0; g < n; ++g) {
    for (uint32_t o = 0; o < W; ++o) {
      double sum = conv_bias[o];
      for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t y = 0; y < P; ++y) {
          for (uint32_t xx = 0; xx < P; ++xx) {
            // Pixels are interleaved RGB in row-major order. The kernel is indexed with the output
            // outermost, then channel, then row, with the column fastest.
            const uint64_t pixel = (uint64_t(patch_row[g] * P + y) * width + patch_column[g] * P + xx) * 3 + k;
            sum += conv[((uint64_t(o) * 3 + k) * P + y) * P + xx] * pixels[pixel];
          }
        }
      }
      x[g][o] = sum;
    }
    // The learned table stretched over the patch grid, corners on corners.
    const double py = rows > 1 ? double(S - 1) * patch_row[g] / (rows - 1) : 0.0;
    const double px = columns > 1 ? double(S - 1) * patch_column[g] / (columns - 1) : 0.0;
    const uint32_t y0 = static_cast<uint32_t>(py), x0 = static_cast<uint32_t>(px);
    // The clamp keeps the last row and column inside the table; there the fraction is 0, so the
    // duplicated corner adds nothing.
    const uint32_t y1 = std::min(y0 + 1, S - 1), x1 = std::min(x0 + 1, S - 1);
    const double fy = py - y0, fx = px - x0;
    for (uint32_t o = 0; o < W; ++o) {
      const auto T = [&](uint32_t a, uint32_t b) { return table[(uint64_t(a) * S + b) * W + o]; };
      x[g][o] += (1 - fy) * ((1 - fx) * T(y0, x0) + fx * T(y0, x1)) + fy * ((1 - fx) * T(y1, x0) + fx * T(y1, x1));
    }
  }

  const size_t tokens = n / (m * m);
  const size_t levels = p.deepstack_layers.size() + 1;
  // The output is laid out token by token, with levels slices of projection_dim values for each
  // token; slice 0 is the final merger.
  std::vector<float> out(tokens * levels * p.projection_dim);
  // Two layers over the tokens' m x m patches read as one row each; `norm`
  // over the whole row (deepstack) or per patch (the final merger).
  const auto merge = [&](const std::string& norm, bool per_patch, const std::string& fc1, const std::string& fc2,
                         size_t slice) {
    const auto nw = weights(projector, norm + ".weight"), nb = weights(projector, norm + ".bias");
    const auto f1w = weights(projector, fc1 + ".weight"), f1b = weights(projector, fc1 + ".bias");
    const auto f2w = weights(projector, fc2 + ".weight"), f2b = weights(projector, fc2 + ".bias");
    for (size_t t = 0; t < tokens; ++t) {
      std::vector<double> merged;
      for (size_t k = 0; k < size_t(m) * m; ++k) {
        const std::vector<double>& patch = x[t * m * m + k];
        if (per_patch) {
          const std::vector<double> normed = layer_norm(patch, nw, nb, p.layer_norm_epsilon);
          merged.insert(merged.end(), normed.begin(), normed.end());
        } else {
          merged.insert(merged.end(), patch.begin(), patch.end());
        }
      }
      if (!per_patch) merged = layer_norm(merged, nw, nb, p.layer_norm_epsilon);
      std::vector<double> hidden = linear(f1w, f1b, merged);
      for (double& v : hidden) v = gelu_tanh(v);
      const std::vector<double> y = linear(f2w, f2b, hidden);
      for (size_t i = 0; i < y.size(); ++i) out[(t * levels + slice) * p.projection_dim + i] = static_cast<float>(y[i]);
    }
  };

  // The counter is pre-incremented, so the first deepstack block encountered fills slice 1. Slices
  // follow block order, not the order of deepstack_layers.
  size_t deepstack = 0;
  for (uint32_t block = 0; block < p.block_count; ++block) {
    const std::string b = "v.blk." + std::to_string(block) + ".";
    const auto ln1w = weights(projector, b + "ln1.weight"), ln1b = weights(projector, b + "ln1.bias");
    const auto ln2w = weights(projector, b + "ln2.weight"), ln2b = weights(projector, b + "ln2.bias");
    const auto qkvw = weights(projector, b + "attn_qkv.weight"), qkvb = weights(projector, b + "attn_qkv.bias");
    const auto ow = weights(projector, b + "attn_out.weight"), ob = weights(projector, b + "attn_out.bias");
    const auto upw = weights(projector, b + "ffn_up.weight"), upb = weights(projector, b + "ffn_up.bias");
    const auto dw = weights(projector, b + "ffn_down.weight"), db = weights(projector, b + "ffn_down.bias");
    Rows qkv(n);
    for (size_t g = 0; g < n; ++g) {
      // Each qkv row holds q in [0, W), k in [W, 2W) and v in [2W, 3W); sections 0 and 1 rotate q
      // and k only.
      qkv[g] = linear(qkvw, qkvb, layer_norm(x[g], ln1w, ln1b, p.layer_norm_epsilon));
      // 2-D rope on queries and keys: pair (j, j + d/2) turns by the patch row
      // in the first quarter of the head, by the column in the second.
      for (uint32_t section = 0; section < 2; ++section) {
        for (uint32_t h = 0; h < heads; ++h) {
          double* v = qkv[g].data() + section * W + h * d;
          for (uint32_t j = 0; j < d / 2; ++j) {
            // The frequency index restarts for the column half. With d 16, j 0–3 turn by the row
            // and j 4–7 by the column, both using f 0–3.
            const uint32_t f = j < d / 4 ? j : j - d / 4;
            const double position = j < d / 4 ? patch_row[g] : patch_column[g];
            const double angle = position / std::pow(10000.0, 2.0 * f / (d / 2));
            const double a = v[j], c = v[j + d / 2];
            v[j] = a * std::cos(angle) - c * std::sin(angle);
            v[j + d / 2] = c * std::cos(angle) + a * std::sin(angle);
          }
        }
      }
    }
    for (size_t g = 0; g < n; ++g) {
      std::vector<double> attended(W, 0.0);
      for (uint32_t h = 0; h < heads; ++h) {
        std::vector<double> score(n);
        // Subtracting the largest score before exp keeps the softmax finite. No mask is applied,
        // so every patch attends to every patch.
        double best = -1e300;
        for (size_t k = 0; k < n; ++k) {
          double dot = 0.0;
          for (uint32_t i = 0; i < d; ++i) dot += qkv[g][h * d + i] * qkv[k][W + h * d + i];
          score[k] = dot / std::sqrt(double(d));
          best = std::max(best, score[k]);
        }
        double total = 0.0;
        for (double& s : score) total += (s = std::exp(s - best));
        for (size_t k = 0; k < n; ++k) {
          for (uint32_t i = 0; i < d; ++i) attended[h * d + i] += score[k] / total * qkv[k][2 * W + h * d + i];
        }
      }
      const std::vector<double> out = linear(ow, ob, attended);
      // x can be updated in place because all queries, keys and values were computed before this
      // loop.
      for (uint32_t i = 0; i < W; ++i) x[g][i] += out[i];
    }
    for (size_t g = 0; g < n; ++g) {
      std::vector<double> up = linear(upw, upb, layer_norm(x[g], ln2w, ln2b, p.layer_norm_epsilon));
      for (double& v : up) v = gelu_tanh(v);
      const std::vector<double> down = linear(dw, db, up);
      for (uint32_t i = 0; i < W; ++i) x[g][i] += down[i];
    }
    // The deepstack merger reads the block's output after its MLP residual.
    if (std::find(p.deepstack_layers.begin(), p.deepstack_layers.end(), block) != p.deepstack_layers.end()) {
      const std::string d = "v.deepstack." + std::to_string(block) + ".";
      merge(d + "norm", false, d + "fc1", d + "fc2", ++deepstack);
    }
  }
  // The final merger runs last, normalising each patch with v.post_ln, and writes slice 0.
  merge("v.post_ln", true, "mm.0", "mm.2", 0);
  return out;
}

}  // namespace tembrisol::test
