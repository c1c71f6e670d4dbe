/*
 * Computes, in plain double-precision loops, one velocity evaluation of the image transformer and
 * one run of the autoencoder decoder, fetching each weight by name through reference_values and
 * multiplying with reference_linear or reference_conv2d. The step path builds time terms from
 * sigma (and from 0 for the captions), embeds the caption rows and the transposed latent pixels,
 * stacks captions before pixels in one sequence, updates it in place through every block, then
 * modulates and projects only the image rows back to planes. The decode path de-normalises the
 * latents, runs input convolutions, a mid block with self-attention between two resnets, then per
 * level resnets, nearest 2x upsampling and a duplicating shortcut, and ends in norm, SiLU and an
 * output convolution. Geometry carries the configuration sizes the helpers share; nothing persists
 * between calls.
 */
#include "support/qwenimage_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "support/diffusion_reference.h"

namespace tembrisol::test {
namespace {

// Every size check in this file reports through here, so a mismatch surfaces as a runtime_error
// whose text starts with the "qwenimage reference:" prefix.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("qwenimage reference: " + text); }

using Rows = std::vector<double>;

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double gelu_tanh(double v) {
  // k is sqrt(2 / pi), about 0.7979, the constant of the tanh form of GELU.
  const double k = std::sqrt(2.0 / 3.14159265358979323846);
  return 0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v)));
}

// Normalises each of `rows` consecutive rows to zero mean and unit variance with no affine
// weights, dividing the variance by width and adding eps inside the root. For example, row {1, 3}
// has mean 2 and variance 1, so it becomes about {-1, 1} for a small eps.
Rows layer_norm(const Rows& x, size_t rows, size_t width, double eps) {
  Rows y(x.size());
  for (size_t r = 0; r < rows; ++r) {
    const double* p = &x[r * width];
    double mean = 0.0;
    for (size_t i = 0; i < width; ++i) mean += p[i];
    mean /= static_cast<double>(width);
    double var = 0.0;
    for (size_t i = 0; i < width; ++i) var += (p[i] - mean) * (p[i] - mean);
    const double inv = 1.0 / std::sqrt(var / static_cast<double>(width) + eps);
    for (size_t i = 0; i < width; ++i) y[r * width + i] = (p[i] - mean) * inv;
  }
  return y;
}

// RMS norm of each `width`-value vector at x[r * stride + offset + k * width].
void rms_norm(Rows& x, size_t rows, size_t width, size_t stride, size_t offset, size_t count,
              const std::vector<float>& weight, double eps, double weight_offset = 0.0) {
  // The weight is indexed by i only, so all `count` vectors of a row (one per head, for instance)
  // share it. A weight_offset of 1.0 makes the multiplier 1 + weight, which the caption text norm
  // uses.
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < count; ++k) {
      double* p = &x[r * stride + offset + k * width];
      double ss = 0.0;
      for (size_t i = 0; i < width; ++i) ss += p[i] * p[i];
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + eps);
      for (size_t i = 0; i < width; ++i) p[i] = p[i] * inv * (weight_offset + weight[i]);
    }
  }
}

// Filled from the model configuration in reference_qwenimage_step. axes holds the three rotary
// section widths, and half of each gives that axis's number of rotary pairs.
struct Geometry {
  size_t hidden = 0, heads = 0, head_dim = 0, mlp = 0, channels = 0, caption_width = 0;
  size_t axes[3] = {};
  double eps = 0.0;
};

// [scale_msa | gate_msa | scale_mlp | gate_mlp] of a timestep, raw.
struct TimeTerms {
  Rows embedding;   // hidden
  // block reads the caption or image copy at offsets 0, d, 2d and 3d; the scales act as 1 + scale
  // and the gates pass through tanh.
  Rows modulation;  // 4 hidden
};

// The 256-value sinusoid puts cos in the first 128 entries and sin in the last 128, with frequency
// exp(-ln(10000) j / 128) and time scaled by 1000. For j = 0 and t = 0.5 the angle is 500. With t
// = 0 every cos is 1 and every sin is 0, which gives the caption terms.
TimeTerms time_terms(const TembrisolV2Model& m, const Geometry& g, double t) {
  Rows sinusoid(256);
  for (size_t j = 0; j < 128; ++j) {
    const double angle = std::exp(-std::log(10000.0) * static_cast<double>(j) / 128.0) * 1000.0 * t;
    sinusoid[j] = std::cos(angle);
    sinusoid[128 + j] = std::sin(angle);
  }
  const size_t d = g.hidden;
  // No bias is added at either timestep layer; SiLU sits between them.
  Rows h = reference_linear(sinusoid, 1, 256, reference_values(m, "time_text_embed.timestep_embedder.linear_1.weight", 256 * d), d);
  for (double& v : h) v = silu(v);
  TimeTerms out;
  out.embedding = reference_linear(h, 1, d, reference_values(m, "time_text_embed.timestep_embedder.linear_2.weight", d * d), d);
  // The embedding itself is kept without activation because the final norm_out modulation applies
  // its own SiLU to it later.
  Rows s = out.embedding;
  for (double& v : s) v = silu(v);
  out.modulation = reference_linear(s, 1, d, reference_values(m, "modulation.1.weight", 4 * d * d), 4 * d);
  return out;
}

// Rows [first, first + n) of x times (1 + scale).
void scale_rows(Rows& x, size_t first, size_t n, size_t width, const double* scale) {
  for (size_t r = first; r < first + n; ++r) {
    for (size_t i = 0; i < width; ++i) x[r * width + i] *= 1.0 + scale[i];
  }
}

// Adds tanh(gate) times y to rows [first, first + n). tanh keeps each gate factor inside (-1, 1),
// and a gate of 0 leaves x unchanged.
void gated_add(Rows& x, const Rows& y, size_t first, size_t n, size_t width, const double* gate) {
  for (size_t r = first; r < first + n; ++r) {
    for (size_t i = 0; i < width; ++i) x[r * width + i] += std::tanh(gate[i]) * y[r * width + i];
  }
}

// One transformer block, updated in place over the stacked sequence (caption rows first). Caption
// rows take caption_t modulation and image rows take image_t, while both kinds share the same
// attention and MLP weights. The order of steps is layer norm, scale, fused QKV, per-head RMS norm
// of queries and keys, rotary, masked attention, output projection, gated residual, then a second
// norm, scale, SwiGLU MLP and gated residual.
void block(const TembrisolV2Model& m, const Geometry& g, const std::string& p, Rows& x, size_t rows,
           size_t captions, const TimeTerms& image_t, const TimeTerms& caption_t, const std::vector<int>& positions,
           const std::vector<double>& freqs) {
  const size_t d = g.hidden;
  // rows must be at least captions, or this unsigned difference wraps around.
  const size_t images = rows - captions;
  const double* ci = caption_t.modulation.data();
  const double* im = image_t.modulation.data();
  Rows n = layer_norm(x, rows, d, g.eps);
  scale_rows(n, 0, captions, d, ci);
  scale_rows(n, captions, images, d, im);
  // Each row is laid out as [queries d | keys d | values d], and each d is split into heads x
  // head_dim.
  Rows qkv = reference_linear(n, rows, d, reference_values(m, p + ".attn.qkv.weight", 3 * d * d), 3 * d);
  // Stride 3d with offset 0 normalises the query heads, and the next call with offset d normalises
  // the key heads; the values are not normalised.
  rms_norm(qkv, rows, g.head_dim, 3 * d, 0, g.heads, reference_values(m, p + ".attn.norm_q.weight", g.head_dim), g.eps);
  rms_norm(qkv, rows, g.head_dim, 3 * d, d, g.heads, reference_values(m, p + ".attn.norm_k.weight", g.head_dim), g.eps);
  // Rotary pairs are split over axes in order: pairs below pairs0 use axis 0, the next pairs1 use
  // axis 1, and the rest use axis 2. For example, axes {4, 6, 6} with head_dim 16 give pairs 0-1
  // on axis 0, pairs 2-4 on axis 1 and pairs 5-7 on axis 2. freqs is built in the same order, so
  // freqs[pr] belongs to that axis.
  const size_t pairs0 = g.axes[0] / 2, pairs1 = g.axes[1] / 2;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t section = 0; section < 2; ++section) {
      for (size_t h = 0; h < g.heads; ++h) {
        // Section 0 holds the queries and section 1 the keys. Adjacent values (2pr, 2pr + 1) are
        // rotated as the complex number re + i·imag by angle.
        double* v = &qkv[r * 3 * d + section * d + h * g.head_dim];
        for (size_t pr = 0; pr < g.head_dim / 2; ++pr) {
          const size_t axis = pr < pairs0 ? 0 : (pr < pairs0 + pairs1 ? 1 : 2);
          const double angle = positions[r * 3 + axis] * freqs[pr];
          const double re = v[2 * pr], imag = v[2 * pr + 1];
          v[2 * pr] = re * std::cos(angle) - imag * std::sin(angle);
          v[2 * pr + 1] = re * std::sin(angle) + imag * std::cos(angle);
        }
      }
    }
  }
  // Caption queries see the caption rows up to their own; image queries see
  // every row.
  Rows att(rows * d, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(g.head_dim));
  std::vector<double> score(rows);
  for (size_t h = 0; h < g.heads; ++h) {
    for (size_t i = 0; i < rows; ++i) {
      // Caption row i sees keys 0..i, and an image row sees every key. With captions 3 and rows 7,
      // row 1 sees keys 0-1 and row 5 sees keys 0-6.
      const size_t keys = i < captions ? i + 1 : rows;
      const double* q = &qkv[i * 3 * d + h * g.head_dim];
      // Subtracting the running maximum before exp keeps every exponent at or below 0, so the sum
      // cannot overflow.
      double top = -1e300;
      for (size_t j = 0; j < keys; ++j) {
        const double* k = &qkv[j * 3 * d + d + h * g.head_dim];
        double s = 0.0;
        for (size_t c = 0; c < g.head_dim; ++c) s += q[c] * k[c];
        score[j] = s * scale;
        top = std::max(top, score[j]);
      }
      double sum = 0.0;
      for (size_t j = 0; j < keys; ++j) sum += score[j] = std::exp(score[j] - top);
      double* o = &att[i * d + h * g.head_dim];
      for (size_t j = 0; j < keys; ++j) {
        const double* v = &qkv[j * 3 * d + 2 * d + h * g.head_dim];
        // att starts at zero because each query row accumulates its weighted values here.
        for (size_t c = 0; c < g.head_dim; ++c) o[c] += score[j] / sum * v[c];
      }
    }
  }
  Rows out = reference_linear(att, rows, d, reference_values(m, p + ".attn.to_out.0.weight", d * d), d);
  // ci + d and im + d are the attention gates; the MLP later uses the scale at 2d and the gate at
  // 3d.
  gated_add(x, out, 0, captions, d, ci + d);
  gated_add(x, out, captions, images, d, im + d);
  n = layer_norm(x, rows, d, g.eps);
  scale_rows(n, 0, captions, d, ci + 2 * d);
  scale_rows(n, captions, images, d, im + 2 * d);
  // SwiGLU: silu(gate) x up elementwise over g.mlp columns, then projected back to d.
  Rows gate = reference_linear(n, rows, d, reference_values(m, p + ".img_mlp.gate_layer.weight", g.mlp * d), g.mlp);
  const Rows up = reference_linear(n, rows, d, reference_values(m, p + ".img_mlp.proj.weight", g.mlp * d), g.mlp);
  for (size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
  out = reference_linear(gate, rows, g.mlp, reference_values(m, p + ".img_mlp.out.weight", d * g.mlp), d);
  gated_add(x, out, 0, captions, d, ci + 3 * d);
  gated_add(x, out, captions, images, d, im + 3 * d);
}

// ---- autoencoder ----

struct Planes {
  // Planar layout: value (c, y, x) sits at (c x height + y) x width + x.
  size_t channels = 0, height = 0, width = 0;
  std::vector<double> v;
  double& at(size_t c, size_t y, size_t x) { return v[(c * height + y) * width + x]; }
  double at(size_t c, size_t y, size_t x) const { return v[(c * height + y) * width + x]; }
};

// The result keeps the input's height and width, with weight out x in x k x k and a bias of out.
Planes conv(const TembrisolV2Model& m, const std::string& p, const Planes& x, size_t out, size_t k) {
  const std::vector<float> w = reference_values(m, p + ".weight", out * x.channels * k * k);
  const std::vector<float> b = reference_values(m, p + ".bias", out);
  return {out, x.height, x.width, reference_conv2d(x.v, x.channels, x.height, x.width, w, b, out, k)};
}

// Per pixel: x / sqrt(mean over channels of x^2 + 1e-12) x gamma, then SiLU.
Planes channel_rms(const TembrisolV2Model& m, const std::string& p, const Planes& x, bool act) {
  const std::vector<float> gamma = reference_values(m, p + ".gamma", x.channels);
  Planes y = x;
  for (size_t yy = 0; yy < x.height; ++yy) {
    for (size_t xx = 0; xx < x.width; ++xx) {
      double ss = 0.0;
      for (size_t c = 0; c < x.channels; ++c) ss += x.at(c, yy, xx) * x.at(c, yy, xx);
      // The fixed 1e-12 keeps an all-zero pixel finite: ss = 0 gives inv = 1e6, and the outputs
      // stay 0.
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.channels) + 1e-12);
      for (size_t c = 0; c < x.channels; ++c) {
        const double v = x.at(c, yy, xx) * inv * gamma[c];
        y.at(c, yy, xx) = act ? silu(v) : v;
      }
    }
  }
  return y;
}

// Two stages of norm, SiLU and 3x3 convolution, plus a residual. The 1x1 shortcut convolution runs
// only when the channel count changes; otherwise the input is added as it is.
Planes resnet(const TembrisolV2Model& m, const std::string& p, const Planes& x, size_t out) {
  Planes h = conv(m, p + ".conv1", channel_rms(m, p + ".norm1", x, true), out, 3);
  h = conv(m, p + ".conv2", channel_rms(m, p + ".norm2", h, true), out, 3);
  const Planes skip = x.channels != out ? conv(m, p + ".conv_shortcut", x, out, 1) : x;
  for (size_t i = 0; i < h.v.size(); ++i) h.v[i] += skip.v[i];
  return h;
}

// Single-head self-attention over all h x w pixels with c channels and no mask, added in place as
// a residual. Planes are transposed to pixel rows for the biased QKV projection and the biased
// output projection, then transposed back.
void mid_attention(const TembrisolV2Model& m, Planes& x) {
  const std::string p = "decoder.mid_block.attentions.0";
  const size_t c = x.channels;
  const size_t n = x.height * x.width;
  const Planes normed = channel_rms(m, p + ".norm", x, false);
  Rows rows(n * c);
  for (size_t i = 0; i < n; ++i) {
    for (size_t ch = 0; ch < c; ++ch) rows[i * c + ch] = normed.v[ch * n + i];
  }
  const std::vector<float> wqkv = reference_values(m, p + ".to_qkv.weight", 3 * c * c);
  const std::vector<float> bqkv = reference_values(m, p + ".to_qkv.bias", 3 * c);
  const Rows qkv = reference_linear(rows, n, c, wqkv, 3 * c, &bqkv);
  Rows att(n * c, 0.0);
  std::vector<double> score(n);
  // The scale is 1 / sqrt(c) because the one head spans all channels.
  const double scale = 1.0 / std::sqrt(static_cast<double>(c));
  for (size_t i = 0; i < n; ++i) {
    double top = -1e300;
    for (size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (size_t ch = 0; ch < c; ++ch) s += qkv[i * 3 * c + ch] * qkv[j * 3 * c + c + ch];
      score[j] = s * scale;
      top = std::max(top, score[j]);
    }
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) sum += score[j] = std::exp(score[j] - top);
    for (size_t j = 0; j < n; ++j) {
      for (size_t ch = 0; ch < c; ++ch) att[i * c + ch] += score[j] / sum * qkv[j * 3 * c + 2 * c + ch];
    }
  }
  const std::vector<float> bproj = reference_values(m, p + ".proj.bias", c);
  const Rows out = reference_linear(att, n, c, reference_values(m, p + ".proj.weight", c * c), c, &bproj);
  for (size_t i = 0; i < n; ++i) {
    for (size_t ch = 0; ch < c; ++ch) x.v[ch * n + i] += out[i * c + ch];
  }
}

}  // namespace

std::vector<float> reference_qwenimage_step(const TembrisolV2Model& m, const std::vector<float>& latents, int h,
                                            int w, const std::vector<float>& caption, int caption_rows, float sigma) {
  const v2::ArchConfig& c = m.config;
  Geometry g;
  g.hidden = c.embedding_length;
  g.heads = c.head_count;
  g.head_dim = c.key_length;
  g.mlp = c.feed_forward_length;
  g.channels = c.image_channels;
  g.caption_width = c.caption_dim;
  for (size_t a = 0; a < 3; ++a) g.axes[a] = c.rope_dimension_sections[a];
  g.eps = c.layer_norm_rms_epsilon;
  const size_t d = g.hidden;
  const size_t captions = static_cast<size_t>(caption_rows);
  const size_t pixels = static_cast<size_t>(h) * static_cast<size_t>(w);
  const size_t rows = captions + pixels;
  // The latents must be channels x h x w and the caption must be caption_rows x caption_width;
  // otherwise fail throws before any work is done.
  if (latents.size() != g.channels * pixels || caption.size() != captions * g.caption_width) fail("input sizes");

  // Frequencies are built per axis: for an axis of width a, pair i gets 10000^(-2i / a). For a = 4
  // this gives 1 and 0.01. The three lists are concatenated in the order block expects.
  std::vector<double> freqs;
  for (size_t a = 0; a < 3; ++a) {
    for (size_t i = 0; i < g.axes[a] / 2; ++i) {
      freqs.push_back(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(g.axes[a])));
    }
  }
  std::vector<int> positions;
  // Caption row i is placed at (i, i, i) on the three axes.
  for (int i = 0; i < caption_rows; ++i) positions.insert(positions.end(), {i, i, i});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Pixel (y, x) is placed at (caption_rows, y - (h+1)/2, x - (w+1)/2). With h = 4, w = 3 and
      // caption_rows = 2, pixel (0, 0) maps to (2, -2, -2) and pixel (3, 2) maps to (2, 1, 0).
      positions.insert(positions.end(), {caption_rows, y - (h + 1) / 2, x - (w + 1) / 2});
    }
  }

  const TimeTerms image_t = time_terms(m, g, sigma);
  const TimeTerms caption_t = time_terms(m, g, 0.0);

  Rows cap(caption.begin(), caption.end());
  // There is one vector per caption row (stride = width, count 1), with a weight offset of 1, so
  // each value is scaled by 1 + weight.
  rms_norm(cap, captions, g.caption_width, g.caption_width, 0, 1,
           reference_values(m, "txt_in.text_norm.weight", g.caption_width), g.eps, 1.0);
  // The caption embedder is in_layer, tanh GELU, then out_layer, with no biases.
  Rows ch = reference_linear(cap, captions, g.caption_width,
                   reference_values(m, "txt_in.in_layer.weight", d * g.caption_width), d);
  for (double& v : ch) v = gelu_tanh(v);
  ch = reference_linear(ch, captions, d, reference_values(m, "txt_in.out_layer.weight", d * d), d);
  Rows pix(pixels * g.channels);
  // Transposes the planar latents (k x pixels + p) into one row of channel values per pixel.
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < g.channels; ++k) pix[p * g.channels + k] = latents[k * pixels + p];
  }
  const Rows img = reference_linear(pix, pixels, g.channels, reference_values(m, "img_in.weight", d * g.channels), d);
  // Caption rows come first and image rows follow, which is the split that block's captions and
  // images counts assume.
  Rows x(rows * d);
  std::copy(ch.begin(), ch.end(), x.begin());
  std::copy(img.begin(), img.end(), x.begin() + static_cast<long>(captions * d));

  for (uint32_t layer = 0; layer < c.block_count; ++layer) {
    block(m, g, "transformer_blocks." + std::to_string(layer), x, rows, captions, image_t, caption_t, positions,
          freqs);
  }

  // The final modulation is a scale only, applied as 1 + s: the linear map of silu(image time
  // embedding).
  Rows e = image_t.embedding;
  for (double& v : e) v = silu(v);
  const Rows s = reference_linear(e, 1, d, reference_values(m, "norm_out.linear.weight", d * d), d);
  // Caption rows are dropped here; only the pixel rows are normalised and projected to channels.
  Rows image_rows(x.begin() + static_cast<long>(captions * d), x.end());
  image_rows = layer_norm(image_rows, pixels, d, g.eps);
  scale_rows(image_rows, 0, pixels, d, s.data());
  const Rows out = reference_linear(image_rows, pixels, d, reference_values(m, "proj_out.weight", g.channels * d), g.channels);
  std::vector<float> velocity(g.channels * pixels);
  // Transposes back to planar order and narrows to float.
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < g.channels; ++k) velocity[k * pixels + p] = static_cast<float>(out[p * g.channels + k]);
  }
  return velocity;
}

std::vector<float> reference_qwenimage_decode(const TembrisolV2Model& m, const std::vector<float>& latents, int h,
                                              int w) {
  const v2::ArchConfig& c = m.config;
  const size_t z = c.latent_channels;
  const size_t levels = c.level_count;
  const size_t pixels = static_cast<size_t>(h) * static_cast<size_t>(w);
  // The latents must be latent_channels x h x w.
  if (latents.size() != z * pixels) fail("latent size");
  Planes x{z, static_cast<size_t>(h), static_cast<size_t>(w), std::vector<double>(z * pixels)};
  for (size_t k = 0; k < z; ++k) {
    for (size_t p = 0; p < pixels; ++p) {
      // De-normalises per channel: value x latents_std[k] + latents_mean[k].
      x.v[k * pixels + p] = static_cast<double>(latents[k * pixels + p]) * c.latents_std[k] + c.latents_mean[k];
    }
  }
  // level(l) is the channel count of level l; the mid block runs at the deepest level's count,
  // top.
  auto level = [&](size_t l) { return static_cast<size_t>(c.level_channels[l]); };
  const size_t top = level(levels - 1);
  x = conv(m, "post_quant_conv", x, z, 1);
  x = conv(m, "decoder.conv_in", x, top, 3);
  x = resnet(m, "decoder.mid_block.resnets.0", x, top);
  mid_attention(m, x);
  x = resnet(m, "decoder.mid_block.resnets.1", x, top);
  // Levels are walked from the deepest one, and up block i outputs level(levels - 1 - i) channels
  // through layers_per_block + 1 resnets.
  for (size_t i = 0; i < levels; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    const size_t out = level(levels - 1 - i);
    // The block input is kept for the duplicating shortcut added after upsampling.
    const Planes input = x;
    for (size_t j = 0; j <= c.layers_per_block; ++j) x = resnet(m, p + ".resnets." + std::to_string(j), x, out);
    // The last level is not upsampled, so the resolution doubles levels - 1 times.
    if (i + 1 == levels) continue;
    // Nearest-neighbour upsampling: each source pixel fills a 2 x 2 block.
    Planes up{out, 2 * x.height, 2 * x.width, std::vector<double>(out * 4 * x.height * x.width)};
    for (size_t k = 0; k < out; ++k) {
      for (size_t yy = 0; yy < up.height; ++yy) {
        for (size_t xx = 0; xx < up.width; ++xx) up.at(k, yy, xx) = x.at(k, yy / 2, xx / 2);
      }
    }
    x = conv(m, p + ".upsampler.resample.1", up, out, 3);
    // The duplicating shortcut: the block's input channels, each repeated,
    // read as [out][factor] and spread over the kept time slot's 2 x 2
    // pixel block.
    const bool in_time = c.temporal_downsample[i] != 0;
    const size_t factor = in_time ? 8 : 4;
    // Each output channel has `factor` slots, and repeats consecutive slots read one input
    // channel. For example, with 8 input channels, out = 4 and no time flag, factor is 4 and
    // repeats is 2. Output channel 1 at odd yy and even xx then takes slot 4 + 2 = 6, so source
    // channel 6 / 2 = 3.
    const size_t repeats = out * factor / input.channels;
    const size_t slot_base = in_time ? 4 : 0;
    for (size_t k = 0; k < out; ++k) {
      for (size_t yy = 0; yy < x.height; ++yy) {
        for (size_t xx = 0; xx < x.width; ++xx) {
          const size_t source = (k * factor + slot_base + (yy % 2) * 2 + xx % 2) / repeats;
          x.at(k, yy, xx) += input.at(source, yy / 2, xx / 2);
        }
      }
    }
  }
  // Final norm with SiLU, then a 3x3 convolution to image_channels; the planar values are returned
  // unclamped.
  x = conv(m, "decoder.conv_out", channel_rms(m, "decoder.norm_out", x, true), c.image_channels, 3);
  return {x.v.begin(), x.v.end()};
}

}  // namespace tembrisol::test
