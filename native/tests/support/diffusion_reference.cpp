/*
 * Builds slow, plain references for three image-pipeline stages: a caption text encoder, one
 * Z-Image transformer step and an AutoencoderKL decoder. Every weight is fetched by name through
 * reference_tensor, which reads each element by flat index with v2::qwen_tensor_value.
 * reference_values then checks the element count, so a wrong shape throws instead of being read
 * out of range. The stages share reference_linear, reference_conv2d and the private rms_norm and
 * attention loops, and keep activations in double throughout. Each entry point only reads the
 * model, so the references can be called in any order.
 */
#include "support/diffusion_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quant/block_formats.h"

namespace tembrisol::test {

// Throws when the tensor's element count differs from `expected`. That check is the only shape
// check many callers get, since the loops below index weights without bounds checks.
std::vector<float> reference_values(const TembrisolV2Model& model, const std::string& name, size_t expected) {
  RefTensor t = reference_tensor(model, name);
  if (t.values.size() != expected) {
    throw std::runtime_error("diffusion reference: " + name + " has " + std::to_string(t.values.size()) + " values");
  }
  return std::move(t.values);
}

// Only the weight size is checked; x must hold rows x in values and b, when given, out values. Row
// o of w holds the `in` weights of output o. For example, with rows 2, in 3 and out 4, y[1*4+2] =
// b[2] + x[3..5] dotted with w[6..8].
std::vector<double> reference_linear(const std::vector<double>& x, size_t rows, size_t in, const std::vector<float>& w,
                                     size_t out, const std::vector<float>* b) {
  if (w.size() != in * out) throw std::runtime_error("diffusion reference: matrix of the wrong size");
  std::vector<double> y(rows * out);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t o = 0; o < out; ++o) {
      // The bias, or zero, seeds the accumulator, so no separate bias pass is needed.
      double s = b != nullptr ? (*b)[o] : 0.0;
      for (size_t i = 0; i < in; ++i) s += x[r * in + i] * static_cast<double>(w[o * in + i]);
      y[r * out + o] = s;
    }
  }
  return y;
}

// Stride 1; the output keeps the input's height and width. No size is checked, so x must hold
// channels x height x width values, w out x channels x k x k, and b out.
std::vector<double> reference_conv2d(const std::vector<double>& x, size_t channels, size_t height, size_t width,
                                     const std::vector<float>& w, const std::vector<float>& b, size_t out, size_t k) {
  std::vector<double> y(out * height * width);
  // Signed so that the source coordinate yy + ky - pad can go below zero. For k = 3, pad is 1 and
  // output row 0 reads source rows -1, 0 and 1.
  const long pad = static_cast<long>(k / 2);
  for (size_t o = 0; o < out; ++o) {
    for (size_t yy = 0; yy < height; ++yy) {
      for (size_t xx = 0; xx < width; ++xx) {
        double s = b[o];
        for (size_t i = 0; i < channels; ++i) {
          for (size_t ky = 0; ky < k; ++ky) {
            const long sy = static_cast<long>(yy + ky) - pad;
            // Taps that fall outside the image are skipped, which is the same as reading zero
            // padding.
            if (sy < 0 || sy >= static_cast<long>(height)) continue;
            for (size_t kx = 0; kx < k; ++kx) {
              const long sx = static_cast<long>(xx + kx) - pad;
              if (sx < 0 || sx >= static_cast<long>(width)) continue;
              // Weights are laid out [o][i][ky][kx], and inputs [i][sy][sx].
              s += static_cast<double>(w[((o * channels + i) * k + ky) * k + kx]) *
                   x[(i * height + static_cast<size_t>(sy)) * width + static_cast<size_t>(sx)];
            }
          }
        }
        y[(o * height + yy) * width + xx] = s;
      }
    }
  }
  return y;
}

namespace {

// Marked noreturn so that reference_tensor may end on this call without a return statement.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("diffusion reference: " + text); }

// A linear scan of the tensor records by exact name.
bool has(const TembrisolV2Model& model, const std::string& name) {
  for (const v2::TensorRecord& t : model.tensors) {
    if (t.name == name) return true;
  }
  return false;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// RMS norm in place of the `width` values at row x stride + offset + k x
// width for k below `per_row`, times the weight.
void rms_norm(std::vector<double>& x, size_t rows, size_t width, size_t stride, size_t offset, size_t per_row,
              const std::vector<float>& weight, double eps) {
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < per_row; ++k) {
      double* p = x.data() + r * stride + offset + k * width;
      double ss = 0.0;
      for (size_t i = 0; i < width; ++i) ss += p[i] * p[i];
      // eps sits inside the square root. With width 4 and all values 2: ss = 16, the mean square
      // is 4, inv is about 0.5, and each value becomes about 1 x weight[i].
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + eps);
      for (size_t i = 0; i < width; ++i) p[i] = p[i] * inv * weight[i];
    }
  }
}

// Softmax attention of q rows over k/v rows (strided, heads of d values;
// query head h reads key head h / (heads / kv_heads)).
std::vector<double> attention(const std::vector<double>& q, size_t q_stride, const std::vector<double>& k,
                              const std::vector<double>& v, size_t kv_stride, size_t q_off, size_t k_off,
                              size_t v_off, size_t rows, int heads, int kv_heads, size_t d, bool causal) {
  // Zero-initialised; the weighted sum below adds into it with +=.
  std::vector<double> out(rows * static_cast<size_t>(heads) * d);
  // Query heads are split into groups that share one key/value head. With 8 heads and 2 kv heads,
  // group is 4: heads 0-3 read kv head 0 and heads 4-7 read kv head 1.
  const int group = heads / kv_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  // Reused for every head and row; only the first `keys` entries are meaningful each time.
  std::vector<double> score(rows);
  for (int h = 0; h < heads; ++h) {
    const size_t kh = static_cast<size_t>(h / group);
    for (size_t i = 0; i < rows; ++i) {
      const double* qi = q.data() + i * q_stride + q_off + static_cast<size_t>(h) * d;
      // Causal row i sees keys 0..i; otherwise every row sees all rows.
      const size_t keys = causal ? i + 1 : rows;
      // Subtracting the row maximum before exp keeps every exponent at or below zero, so large
      // scores cannot overflow.
      double top = -1e300;
      for (size_t j = 0; j < keys; ++j) {
        const double* kj = k.data() + j * kv_stride + k_off + kh * d;
        double s = 0.0;
        for (size_t c = 0; c < d; ++c) s += qi[c] * kj[c];
        score[j] = s * scale;
        top = std::max(top, score[j]);
      }
      double sum = 0.0;
      // Overwrites each score with its unnormalised weight while summing the weights.
      for (size_t j = 0; j < keys; ++j) sum += score[j] = std::exp(score[j] - top);
      double* o = out.data() + (i * static_cast<size_t>(heads) + static_cast<size_t>(h)) * d;
      for (size_t j = 0; j < keys; ++j) {
        const double* vj = v.data() + j * kv_stride + v_off + kh * d;
        // The division by sum is done per term, so the weights add to 1 across keys.
        for (size_t c = 0; c < d; ++c) o[c] += score[j] / sum * vj[c];
      }
    }
  }
  return out;
}

std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// ---- Z-Image transformer ----

struct DitGeometry {
  // D is embedding_length, E is D / H, F is feed_forward_length and H is head_count, as filled by
  // reference_zimage_step.
  size_t D = 0, E = 0, F = 0;
  int H = 0;
  double eps = 0.0;
  std::vector<double> freqs;  // one per rotated pair of a head
  // The first pairs0 pairs of a head rotate by position axis 0, the next pairs1 by axis 1 and the
  // rest by axis 2.
  size_t pairs0 = 0, pairs1 = 0;
};

// Multi-axis rope on the adjacent pairs of the q or k section of fused rows.
void rope_axes(std::vector<double>& qkv, size_t n, size_t section, const DitGeometry& g, const std::vector<int>& pos) {
  const size_t pairs = g.E / 2;
  for (size_t r = 0; r < n; ++r) {
    for (size_t h = 0; h < static_cast<size_t>(g.H); ++h) {
      // Rows are fused q | k | v blocks of width D each, so a row spans 3D values. `section` 0
      // picks q and 1 picks k; head h starts at h x E within the block.
      double* v = qkv.data() + r * 3 * g.D + section * g.D + h * g.E;
      for (size_t p = 0; p < pairs; ++p) {
        // For example, with pairs0 = 4 and pairs1 = 6, pair 3 uses axis 0, pair 5 uses axis 1 and
        // pair 10 uses axis 2.
        const size_t axis = p < g.pairs0 ? 0 : (p < g.pairs0 + g.pairs1 ? 1 : 2);
        // pos holds three ints per row. freqs is indexed by the pair number, matching the order in
        // which the per-axis frequencies were appended.
        const double angle = pos[r * 3 + axis] * g.freqs[p];
        // The adjacent values 2p and 2p + 1 form one complex number, which is rotated by angle.
        const double re = v[2 * p], im = v[2 * p + 1];
        v[2 * p] = re * std::cos(angle) - im * std::sin(angle);
        v[2 * p + 1] = re * std::sin(angle) + im * std::cos(angle);
      }
    }
  }
}

// Updates the n rows of D values at x in place; positions gives three ints per row. When
// modulated, temb (256 values) drives the scales and gates; otherwise all four stay at 1, so each
// branch is normed and added ungated.
void dit_block(const TembrisolV2Model& m, const DitGeometry& g, const std::string& p, bool modulated,
               const std::vector<double>& temb, double* x, const int* positions, size_t n) {
  const size_t D = g.D, E = g.E, F = g.F;
  const size_t heads = static_cast<size_t>(g.H);
  std::vector<double> scale_msa(D, 1.0), gate_msa(D, 1.0), scale_mlp(D, 1.0), gate_mlp(D, 1.0);
  if (modulated) {
    const std::vector<float> bias = reference_values(m, p + ".adaLN_modulation.0.bias", 4 * D);
    // One linear map from the 256-wide temb gives 4D values: scale_msa, gate_msa, scale_mlp and
    // gate_mlp, in that order of D-sized slices.
    const std::vector<double> mod =
        reference_linear(temb, 1, 256, reference_values(m, p + ".adaLN_modulation.0.weight", 4 * D * 256), 4 * D, &bias);
    for (size_t i = 0; i < D; ++i) {
      // Scales are 1 + mod, so a zero modulation leaves the normed row as it is. The gates go
      // through tanh, which keeps them within (-1, 1).
      scale_msa[i] = 1.0 + mod[i];
      gate_msa[i] = std::tanh(mod[D + i]);
      scale_mlp[i] = 1.0 + mod[2 * D + i];
      gate_mlp[i] = std::tanh(mod[3 * D + i]);
    }
  }
  const std::vector<int> pos(positions, positions + 3 * n);
  // Returns a copy of `in`, RMS-normed per row with the weight p + norm and then scaled per
  // column. The caller's rows stay untouched.
  auto normed = [&](const std::vector<double>& in, const std::string& norm, const std::vector<double>& scale) {
    std::vector<double> t = in;
    rms_norm(t, n, D, D, 0, 1, reference_values(m, p + norm, D), g.eps);
    for (size_t r = 0; r < n; ++r) {
      for (size_t i = 0; i < D; ++i) t[r * D + i] *= scale[i];
    }
    return t;
  };
  // x += gate x rms(branch) per row.
  auto gated_add = [&](const std::vector<double>& branch, const std::string& norm, const std::vector<double>& gate) {
    const std::vector<double> ones(D, 1.0);
    // The post-branch norm uses only its learned weight; there is no modulation scale here.
    const std::vector<double> t = normed(branch, norm, ones);
    for (size_t r = 0; r < n; ++r) {
      for (size_t i = 0; i < D; ++i) x[r * D + i] += gate[i] * t[r * D + i];
    }
  };
  // A snapshot of x before the attention branch; gated_add writes into x afterwards.
  const std::vector<double> rows(x, x + n * D);
  std::vector<double> qkv = reference_linear(normed(rows, ".attention_norm1.weight", scale_msa), n, D,
                                   reference_values(m, p + ".attention.qkv.weight", 3 * D * D), 3 * D);
  // q and k are normed per head, each of width E inside the 3D-wide fused rows; k starts at offset
  // D. The eps is fixed at 1e-5 instead of g.eps.
  rms_norm(qkv, n, E, 3 * D, 0, heads, reference_values(m, p + ".attention.norm_q.weight", E), 1e-5);
  rms_norm(qkv, n, E, 3 * D, D, heads, reference_values(m, p + ".attention.norm_k.weight", E), 1e-5);
  rope_axes(qkv, n, 0, g, pos);
  rope_axes(qkv, n, 1, g, pos);
  // Full, non-causal attention with equal q and kv head counts. q, k and v come from one fused
  // buffer at offsets 0, D and 2D.
  const std::vector<double> attended = attention(qkv, 3 * D, qkv, qkv, 3 * D, 0, D, 2 * D, n, g.H, g.H, E, false);
  gated_add(reference_linear(attended, n, D, reference_values(m, p + ".attention.to_out.0.weight", D * D), D), ".attention_norm2.weight",
            gate_msa);
  // The feed-forward branch reads x after the attention residual has been added.
  const std::vector<double> t1 = normed(std::vector<double>(x, x + n * D), ".ffn_norm1.weight", scale_mlp);
  std::vector<double> a = reference_linear(t1, n, D, reference_values(m, p + ".feed_forward.w1.weight", F * D), F);
  const std::vector<double> b = reference_linear(t1, n, D, reference_values(m, p + ".feed_forward.w3.weight", F * D), F);
  // A gated feed-forward: silu(w1 x) times w3 x, element by element, before w2.
  for (size_t i = 0; i < a.size(); ++i) a[i] = silu(a[i]) * b[i];
  gated_add(reference_linear(a, n, F, reference_values(m, p + ".feed_forward.w2.weight", D * F), D), ".ffn_norm2.weight", gate_mlp);
}

// Rounds up to a multiple of 32: 0 gives 0, 32 gives 32 and 33 gives 64.
size_t round32(size_t v) { return (v + 31) / 32 * 32; }

// ---- AutoencoderKL decoder ----

struct Planes {
  size_t c = 0, h = 0, w = 0;
  std::vector<double> v;  // c x h x w
};

// The output keeps the spatial size; weights must number out x x.c x k x k.
Planes conv2d(const TembrisolV2Model& m, const std::string& base, const Planes& x, size_t out, size_t k) {
  const std::vector<float> w = reference_values(m, base + ".weight", out * x.c * k * k);
  const std::vector<float> b = reference_values(m, base + ".bias", out);
  return {out, x.h, x.w, reference_conv2d(x.v, x.c, x.h, x.w, w, b, out, k)};
}

// Channels are split into contiguous groups of x.c / groups, and each group's mean and variance
// cover all of its planes. With 64 channels and 32 groups, group g holds channels 2g and 2g + 1.
// The learned affine is applied per channel, and silu follows when `act` is set.
Planes group_norm(const TembrisolV2Model& m, const std::string& base, const Planes& x, size_t groups, bool act) {
  const std::vector<float> w = reference_values(m, base + ".weight", x.c);
  const std::vector<float> b = reference_values(m, base + ".bias", x.c);
  Planes y = x;
  const size_t per = x.c / groups, plane = x.h * x.w;
  for (size_t g = 0; g < groups; ++g) {
    // Statistics are read from the unchanged input; the result is written into the copy y.
    const double* p = x.v.data() + g * per * plane;
    const size_t count = per * plane;
    double mean = 0.0;
    for (size_t i = 0; i < count; ++i) mean += p[i];
    mean /= static_cast<double>(count);
    double var = 0.0;
    for (size_t i = 0; i < count; ++i) var += (p[i] - mean) * (p[i] - mean);
    // Population variance with a fixed eps of 1e-6 inside the square root.
    const double inv = 1.0 / std::sqrt(var / static_cast<double>(count) + 1e-6);
    for (size_t c = g * per; c < (g + 1) * per; ++c) {
      for (size_t i = 0; i < plane; ++i) {
        double& v = y.v[c * plane + i];
        v = (v - mean) * inv * w[c] + b[c];
        if (act) v = silu(v);
      }
    }
  }
  return y;
}

Planes resnet(const TembrisolV2Model& m, const std::string& p, const Planes& x, size_t out, size_t groups) {
  // norm1 + silu, a 3x3 conv1, then norm2 + silu and a 3x3 conv2.
  Planes h = conv2d(m, p + ".conv1", group_norm(m, p + ".norm1", x, groups, true), out, 3);
  h = conv2d(m, p + ".conv2", group_norm(m, p + ".norm2", h, groups, true), out, 3);
  // A 1x1 shortcut conv is used only when the channel count changes; otherwise the input itself is
  // added.
  const Planes shortcut = x.c != out ? conv2d(m, p + ".conv_shortcut", x, out, 1) : x;
  for (size_t i = 0; i < h.v.size(); ++i) h.v[i] += shortcut.v[i];
  return h;
}

// A single-head self-attention over all h x w positions, with the channels as the feature width
// and a residual added into x.
void mid_attention(const TembrisolV2Model& m, Planes& x, size_t groups) {
  const std::string p = "decoder.mid_block.attentions.0";
  const size_t c = x.c, n = x.h * x.w;
  const Planes normed = group_norm(m, p + ".group_norm", x, groups, false);
  std::vector<double> rows(n * c);
  for (size_t i = 0; i < n; ++i) {
    // Transposes the normed planes (c x n) into rows (n x c) for the linear projections.
    for (size_t ch = 0; ch < c; ++ch) rows[i * c + ch] = normed.v[ch * n + i];
  }
  auto project = [&](const std::vector<double>& in, const std::string& name) {
    const std::vector<float> b = reference_values(m, p + name + ".bias", c);
    return reference_linear(in, n, c, reference_values(m, p + name + ".weight", c * c), c, &b);
  };
  const std::vector<double> q = project(rows, ".to_q"), k = project(rows, ".to_k"), v = project(rows, ".to_v");
  // One head of width c, so the scores are scaled by 1 / sqrt(c); to_out carries a bias like the
  // projections.
  const std::vector<double> out = project(attention(q, c, k, v, c, 0, 0, 0, n, 1, 1, c, false), ".to_out.0");
  for (size_t i = 0; i < n; ++i) {
    // Transposes back and adds to the un-normed input.
    for (size_t ch = 0; ch < c; ++ch) x.v[ch * n + i] += out[i * c + ch];
  }
}

// Nearest-neighbour 2x upsampling: each source pixel fills a 2x2 block. Output (5, 2) reads source
// (2, 1).
Planes upsample(const Planes& x) {
  Planes y{x.c, 2 * x.h, 2 * x.w, std::vector<double>(x.c * 4 * x.h * x.w)};
  for (size_t c = 0; c < x.c; ++c) {
    for (size_t yy = 0; yy < y.h; ++yy) {
      for (size_t xx = 0; xx < y.w; ++xx) y.v[(c * y.h + yy) * y.w + xx] = x.v[(c * x.h + yy / 2) * x.w + xx / 2];
    }
  }
  return y;
}

}  // namespace

// The element count is the product of dims, which is 1 for a tensor with no dims. The values are
// read one at a time by flat index. An absent name throws through fail.
RefTensor reference_tensor(const TembrisolV2Model& model, const std::string& name) {
  for (const v2::TensorRecord& t : model.tensors) {
    if (t.name != name) continue;
    RefTensor out;
    out.dims = t.dims;
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    out.values.resize(n);
    const uint8_t* data = v2::tensor_data(model, t);
    for (uint64_t i = 0; i < n; ++i) out.values[i] = v2::qwen_tensor_value(data, t.type, i);
    return out;
  }
  fail(model.path + " has no tensor " + name);
}

// Token embeddings pass through `layers` pre-norm blocks: attention with per-head q/k norms, rope
// and causal grouped-query attention, then a gated feed-forward, each added back as a residual. No
// final norm is applied.
std::vector<float> reference_caption_features(const TembrisolV2Model& model, const std::vector<uint32_t>& tokens,
                                              uint32_t layers) {
  const v2::ArchConfig& c = model.config;
  const size_t d = c.embedding_length, f = c.feed_forward_length;
  const int h = static_cast<int>(c.head_count), g = static_cast<int>(c.head_count_kv);
  // key_length sets the head width when it is nonzero; otherwise the head width is d / h.
  const size_t e = c.key_length != 0 ? c.key_length : d / static_cast<size_t>(h);
  const double eps = c.layer_norm_rms_epsilon;
  const size_t n = tokens.size();
  const size_t qe = static_cast<size_t>(h) * e, kve = static_cast<size_t>(g) * e;
  const RefTensor table = reference_tensor(model, "token_embd.weight");
  std::vector<double> x(n * d);
  for (size_t t = 0; t < n; ++t) {
    // at() throws on a token id past the embedding table instead of reading beyond it.
    for (size_t j = 0; j < d; ++j) x[t * d + j] = table.values.at(tokens[t] * d + j);
  }
  // Rotates value j with value j + half rather than adjacent pairs. The position is the token
  // index t, and angle = t / base^(2j / e): with e = 128, j = 0 gives t and j = 32 gives t /
  // base^0.5.
  auto rope = [&](std::vector<double>& v, int heads) {
    const size_t half = e / 2;
    for (size_t t = 0; t < n; ++t) {
      for (int hh = 0; hh < heads; ++hh) {
        double* p = v.data() + (t * static_cast<size_t>(heads) + static_cast<size_t>(hh)) * e;
        for (size_t j = 0; j < half; ++j) {
          const double angle = static_cast<double>(t) / std::pow(static_cast<double>(c.rope_freq_base),
                                                                  static_cast<double>(2 * j) / static_cast<double>(e));
          const double a = p[j], b = p[j + half];
          p[j] = a * std::cos(angle) - b * std::sin(angle);
          p[j + half] = b * std::cos(angle) + a * std::sin(angle);
        }
      }
    }
  };
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const std::string ffn_norm =
        has(model, p + "post_attention_norm.weight") ? p + "post_attention_norm.weight" : p + "ffn_norm.weight";
    std::vector<double> normed = x;
    rms_norm(normed, n, d, d, 0, 1, reference_values(model, p + "attn_norm.weight", d), eps);
    std::vector<double> q = reference_linear(normed, n, d, reference_values(model, p + "attn_q.weight", qe * d), qe);
    std::vector<double> k = reference_linear(normed, n, d, reference_values(model, p + "attn_k.weight", kve * d), kve);
    const std::vector<double> v = reference_linear(normed, n, d, reference_values(model, p + "attn_v.weight", kve * d), kve);
    rms_norm(q, n, e, qe, 0, static_cast<size_t>(h), reference_values(model, p + "attn_q_norm.weight", e), eps);
    rms_norm(k, n, e, kve, 0, static_cast<size_t>(g), reference_values(model, p + "attn_k_norm.weight", e), eps);
    rope(q, h);
    rope(k, g);
    // Causal, with h query heads reading g key/value heads.
    const std::vector<double> attended = attention(q, qe, k, v, kve, 0, 0, 0, n, h, g, e, true);
    const std::vector<double> o = reference_linear(attended, n, qe, reference_values(model, p + "attn_output.weight", d * qe), d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    normed = x;
    rms_norm(normed, n, d, d, 0, 1, reference_values(model, ffn_norm, d), eps);
    std::vector<double> gate = reference_linear(normed, n, d, reference_values(model, p + "ffn_gate.weight", f * d), f);
    const std::vector<double> up = reference_linear(normed, n, d, reference_values(model, p + "ffn_up.weight", f * d), f);
    for (size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
    const std::vector<double> down = reference_linear(gate, n, f, reference_values(model, p + "ffn_down.weight", d * f), d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += down[i];
  }
  return {x.begin(), x.end()};
}

}  // namespace tembrisol::test

namespace tembrisol::test {

// Cuts the latents into P x P patches and embeds them, embeds the normed caption rows, pads both
// groups to multiples of 32 and runs the refiners and main layers. A final modulated layer and a
// reverse of the patching produce the velocity. The caption must hold caption_rows x caption_dim
// floats.
std::vector<float> reference_zimage_step(const TembrisolV2Model& m, const std::vector<float>& latents, int lh,
                                         int lw, const std::vector<float>& caption, int caption_rows, float t) {
  const v2::ArchConfig& c = m.config;
  DitGeometry g;
  g.D = c.embedding_length;
  g.H = static_cast<int>(c.head_count);
  g.E = g.D / static_cast<size_t>(g.H);
  g.F = c.feed_forward_length;
  g.eps = c.layer_norm_rms_epsilon;
  for (size_t a = 0; a < 3; ++a) {
    const size_t width = c.rope_dimension_sections[a];
    // Each axis section of width w adds w / 2 frequencies 1 / base^(2k / w), appended axis after
    // axis.
    for (size_t k = 0; k < width / 2; ++k) {
      g.freqs.push_back(1.0 / std::pow(static_cast<double>(c.rope_freq_base),
                                       static_cast<double>(2 * k) / static_cast<double>(width)));
    }
  }
  g.pairs0 = c.rope_dimension_sections[0] / 2;
  g.pairs1 = c.rope_dimension_sections[1] / 2;
  const size_t D = g.D, P = c.patch_size, C = c.image_channels, Cc = c.caption_dim;
  const size_t gw = static_cast<size_t>(lw) / P, gh = static_cast<size_t>(lh) / P;
  // For example, lh = lw = 16 with P = 2 gives gw = gh = 8, I = Ip = 64; T = 5 gives Tp = 32, so R
  // = 96 rows.
  const size_t I = gh * gw, Ip = round32(I), T = static_cast<size_t>(caption_rows), Tp = round32(T), R = Ip + Tp;
  const size_t patch = P * P * C;
  const std::string ps = std::to_string(P);

  // Timestep embedding and its MLP.
  std::vector<double> freq(256);
  for (size_t i = 0; i < 128; ++i) {
    // A 256-value sinusoidal embedding: cosines in the first 128 slots and sines in the next, with
    // frequencies exp(-ln(10000) x i / 128) and the time scaled by timestep_scale.
    const double angle = static_cast<double>(c.timestep_scale) * t * std::exp(-std::log(10000.0) * i / 128.0);
    // Each value is rounded to float before being stored in the double vector.
    freq[i] = static_cast<float>(std::cos(angle));
    freq[128 + i] = static_cast<float>(std::sin(angle));
  }
  // The time MLP maps 256 values to 1024, applies silu, and maps back to 256; the result temb
  // feeds every modulated block.
  const std::vector<float> b0 = reference_values(m, "t_embedder.mlp.0.bias", 1024), b2 = reference_values(m, "t_embedder.mlp.2.bias", 256);
  std::vector<double> hidden = reference_linear(freq, 1, 256, reference_values(m, "t_embedder.mlp.0.weight", 1024 * 256), 1024, &b0);
  for (double& v : hidden) v = silu(v);
  const std::vector<double> temb = reference_linear(hidden, 1, 1024, reference_values(m, "t_embedder.mlp.2.weight", 256 * 1024), 256, &b2);

  // Rows: image tokens, image pads, caption, caption pads.
  std::vector<double> patches(Ip * patch);
  // Within a patch the order is (py, px, channel), channel innermost, read from channel-major
  // latent planes. With gw = 8 and P = 2, patch 9 (ty 1, tx 1) covers latent rows 2-3 and columns
  // 2-3.
  for (size_t i = 0; i < I; ++i) {
    const size_t ty = i / gw, tx = i % gw;
    for (size_t py = 0; py < P; ++py) {
      for (size_t px = 0; px < P; ++px) {
        for (size_t ch = 0; ch < C; ++ch) {
          patches[i * patch + (py * P + px) * C + ch] =
              latents[(ch * static_cast<size_t>(lh) + ty * P + py) * static_cast<size_t>(lw) + tx * P + px];
        }
      }
    }
  }
  std::vector<double> x(R * D);
  const std::vector<float> xb = reference_values(m, "all_x_embedder." + ps + "-1.bias", D);
  const std::vector<double> image =
      reference_linear(patches, Ip, patch, reference_values(m, "all_x_embedder." + ps + "-1.weight", D * patch), D, &xb);
  // The embedding of the zero patches in rows I..Ip is replaced by x_pad_token on the next lines.
  std::copy(image.begin(), image.end(), x.begin());
  const std::vector<float> x_pad = reference_values(m, "x_pad_token", D), cap_pad = reference_values(m, "cap_pad_token", D);
  for (size_t r = I; r < Ip; ++r) std::copy(x_pad.begin(), x_pad.end(), x.begin() + static_cast<long>(r * D));
  std::vector<double> cap(Tp * Cc);
  for (size_t r = 0; r < Tp; ++r) {
    // Pad rows repeat the last caption row before the norm and embedding; those rows are then
    // overwritten by cap_pad_token.
    for (size_t i = 0; i < Cc; ++i) cap[r * Cc + i] = caption[std::min(r, T - 1) * Cc + i];
  }
  rms_norm(cap, Tp, Cc, Cc, 0, 1, reference_values(m, "cap_embedder.0.weight", Cc), g.eps);
  const std::vector<float> cb = reference_values(m, "cap_embedder.1.bias", D);
  const std::vector<double> embedded = reference_linear(cap, Tp, Cc, reference_values(m, "cap_embedder.1.weight", D * Cc), D, &cb);
  std::copy(embedded.begin(), embedded.end(), x.begin() + static_cast<long>(Ip * D));
  for (size_t r = Ip + T; r < R; ++r) std::copy(cap_pad.begin(), cap_pad.end(), x.begin() + static_cast<long>(r * D));

  // Image rows get (Tp + 1, grid row, grid column), and caption rows get (j + 1, 0, 0) for j below
  // Tp, pads included. Image pad rows stay at zero. With Tp = 32, image tokens sit at 33 on axis 0
  // after captions 1..32.
  std::vector<int> pos(R * 3, 0);
  for (size_t i = 0; i < I; ++i) {
    pos[i * 3] = static_cast<int>(Tp + 1);
    pos[i * 3 + 1] = static_cast<int>(i / gw);
    pos[i * 3 + 2] = static_cast<int>(i % gw);
  }
  for (size_t j = 0; j < Tp; ++j) pos[(Ip + j) * 3] = static_cast<int>(j + 1);

  for (uint32_t i = 0; i < c.refiner_layer_count; ++i) {
    // The noise refiners are modulated and see only the Ip image rows.
    dit_block(m, g, "noise_refiner." + std::to_string(i), true, temb, x.data(), pos.data(), Ip);
  }
  for (uint32_t i = 0; i < c.refiner_layer_count; ++i) {
    // The context refiners are unmodulated and see only the Tp caption rows, using pointers offset
    // past the image rows.
    dit_block(m, g, "context_refiner." + std::to_string(i), false, temb, x.data() + Ip * D, pos.data() + Ip * 3, Tp);
  }
  for (uint32_t i = 0; i < c.block_count; ++i) {
    // The main layers attend across all R joint rows; nothing masks the pad rows.
    dit_block(m, g, "layers." + std::to_string(i), true, temb, x.data(), pos.data(), R);
  }

  // Final layer over the image rows.
  const std::string fl = "all_final_layer." + ps + "-1";
  // The final adaLN takes silu(temb) and maps it to one scale per column.
  std::vector<double> act = temb;
  for (double& v : act) v = silu(v);
  const std::vector<float> ab = reference_values(m, fl + ".adaLN_modulation.1.bias", D);
  const std::vector<double> scale = reference_linear(act, 1, 256, reference_values(m, fl + ".adaLN_modulation.1.weight", D * 256), D, &ab);
  std::vector<double> t1(x.begin(), x.begin() + static_cast<long>(Ip * D));
  for (size_t r = 0; r < Ip; ++r) {
    double* row = t1.data() + r * D;
    double mean = 0.0, var = 0.0;
    for (size_t i = 0; i < D; ++i) mean += row[i];
    mean /= static_cast<double>(D);
    for (size_t i = 0; i < D; ++i) var += (row[i] - mean) * (row[i] - mean);
    const double inv = 1.0 / std::sqrt(var / static_cast<double>(D) + 1e-6);
    // A layer norm with no learned weight (eps 1e-6), times 1 + scale.
    for (size_t i = 0; i < D; ++i) row[i] = (row[i] - mean) * inv * (1.0 + scale[i]);
  }
  const std::vector<float> lb = reference_values(m, fl + ".linear.bias", patch);
  const std::vector<double> out = reference_linear(t1, Ip, D, reference_values(m, fl + ".linear.weight", patch * D), patch, &lb);
  std::vector<float> velocity(C * static_cast<size_t>(lh) * static_cast<size_t>(lw));
  for (size_t i = 0; i < I; ++i) {
    const size_t ty = i / gw, tx = i % gw;
    for (size_t py = 0; py < P; ++py) {
      for (size_t px = 0; px < P; ++px) {
        for (size_t ch = 0; ch < C; ++ch) {
          velocity[(ch * static_cast<size_t>(lh) + ty * P + py) * static_cast<size_t>(lw) + tx * P + px] =
              static_cast<float>(out[i * patch + (py * P + px) * C + ch]);
        }
      }
    }
  }
  return velocity;
}

// The decoder maps latent_channels to ch[3], then runs a resnet, an optional mid attention and
// another resnet. Four up blocks follow at widths ch[3], ch[2], ch[1], ch[0]; the last step is
// norm + silu + conv_out to image_channels. block_out_channels must have at least four entries.
std::vector<float> reference_vae_decode(const TembrisolV2Model& m, const std::vector<float>& latents, int h, int w) {
  const v2::ArchConfig& c = m.config;
  const size_t groups = c.norm_groups;
  const auto& ch = c.block_out_channels;
  Planes x{c.latent_channels, static_cast<size_t>(h), static_cast<size_t>(w), widen(latents)};
  x = conv2d(m, "decoder.conv_in", x, ch[3], 3);
  x = resnet(m, "decoder.mid_block.resnets.0", x, ch[3], groups);
  if (c.mid_block_attention != 0) mid_attention(m, x, groups);
  x = resnet(m, "decoder.mid_block.resnets.1", x, ch[3], groups);
  for (size_t b = 0; b < 4; ++b) {
    const size_t width = ch[3 - b];
    // `<=` runs layers_per_block + 1 resnets in each up block.
    for (uint32_t j = 0; j <= c.layers_per_block; ++j) {
      x = resnet(m, "decoder.up_blocks." + std::to_string(b) + ".resnets." + std::to_string(j), x, width, groups);
    }
    // Only the first three blocks upsample, so h x w grows to 8h x 8w: 4 x 4 latents give 32 x 32
    // planes.
    if (b < 3) x = conv2d(m, "decoder.up_blocks." + std::to_string(b) + ".upsamplers.0.conv", upsample(x), width, 3);
  }
  x = conv2d(m, "decoder.conv_out", group_norm(m, "decoder.conv_norm_out", x, groups, true), c.image_channels, 3);
  return {x.v.begin(), x.v.end()};
}

}  // namespace tembrisol::test
