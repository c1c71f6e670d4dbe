// Inputs, launches and error bounds shared by the gated DeltaNet kernel
// tests. Every form is held against the double-precision reference of
// support/gated_delta_reference.h.
//
// Error bound of a float recurrence against the reference. One token maps a
// state column s (its D key entries for one value column j) to
// d (I - beta k k^T) s + beta v_j k with ||k|| = 1, beta in [0, 1] and d in
// (0, 1]: a map of norm at most 1, so an error made at one token is never
// amplified by the later ones and the errors of n tokens add up. A token's
// own rounding: the decay and update products, the memory sum of D products
// (reaching every entry through k delta), the key's normalization (D squares,
// a root) times |delta| <= ||s|| + |v|: N = 2D + 8 roundings, each at most u
// (2^-24) times B, the largest column norm plus the largest |v| of the run.
// Summed as worst cases this gives n N u B, which over hundreds of tokens is
// as large as the state itself and would hide any fault; so the tests take
// the usual model of rounding errors as independent, zero-mean and uniform
// (variance u^2 / 3 each) and allow six standard deviations:
//   ||ds|| <= 6 u B sqrt(n N / 3)   per column, in 2-norm.
// The chunked WY form replaces a token's D-deep steps by products of depth D
// and a triangular solve of depth C = 64: N = 2D + 2C + 8, and the solve's
// factor T = (I + A)^-1 scales what it carries by up to ||T||inf, measured on
// the data, which multiplies the bound.
// The read-out q.s with ||q|| = 1/sqrt(D) is then off by at most
// (||ds|| + 6 u B sqrt(D / 3)) / sqrt(D); the RMS norm and gate turn a
// read-out error e into |w g| e (1 + |core| / rms) / rms, plus (D + 8) u |out|
// for the norm's and gate's own rounding.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "support/gated_delta_reference.h"

namespace delta_test {

namespace tv = tembrisol::v2;
using tembrisol::test::GatedDeltaShape;
using tembrisol::test::GatedDeltaWeights;

constexpr double kUnit = 1.0 / 16777216.0;  // 2^-24

// The corpus kernel itself, never a native CPU kernel registered under its
// name (those have tests of their own).
inline void launch(const char* name, unsigned grid_x, unsigned grid_y, unsigned block, unsigned shared,
                   std::vector<void*> args) {
  tv::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  ASSERT_TRUE(tv::find_emulated_kernel(name, &entry, &fibers)) << name;
  ASSERT_EQ(tv::launch_emulated_entry(entry, fibers != 0, grid_x, grid_y, block, shared, args.data()), 0) << name;
}

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

// One layer's inputs over `tokens` tokens, drawn like a Qwen3.5 mixer's:
// convolved channels are SiLU outputs (so keys of one head correlate), decay
// coefficients -A with A log-uniform in [0.001, 2], a random starting state.
struct DeltaCase {
  GatedDeltaShape shape;
  GatedDeltaWeights weights;
  int tokens = 0;
  std::vector<float> convolved, gates, beta_logits, decay_logits, state;

  DeltaCase(GatedDeltaShape s, int n, unsigned seed) : shape(s), tokens(n) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    convolved.resize(static_cast<std::size_t>(n) * shape.row_width());
    for (float& x : convolved) x = silu(1.5f * normal(rng));
    gates.resize(static_cast<std::size_t>(n) * shape.value_heads * shape.value_dim);
    for (float& x : gates) x = 1.5f * normal(rng);
    beta_logits.resize(static_cast<std::size_t>(n) * shape.value_heads);
    decay_logits.resize(beta_logits.size());
    for (float& x : beta_logits) x = 1.5f * normal(rng);
    for (float& x : decay_logits) x = normal(rng);
    for (int h = 0; h < shape.value_heads; ++h) {
      weights.decay_scale.push_back(-std::exp(std::log(0.001f) + uniform(rng) * std::log(2000.0f)));
      weights.dt_bias.push_back(0.5f * normal(rng));
    }
    for (int j = 0; j < shape.value_dim; ++j) weights.norm_weights.push_back(1.0f + 0.1f * normal(rng));
    state.resize(static_cast<std::size_t>(shape.state_size()));
    for (float& x : state) x = 0.3f * normal(rng);
  }

  int out_width() const { return shape.value_heads * shape.value_dim; }
  std::vector<float> zero_output() const { return std::vector<float>(static_cast<std::size_t>(tokens) * out_width()); }
};

// The reference run with what the bounds need.
struct Reference {
  std::vector<double> state, output, core;
  double scale = 0.0;  // B: largest column norm of the state plus largest |v|
};

// Tokens first .. first + count - 1 from the given state.
inline Reference run_reference(const DeltaCase& c, const std::vector<float>& state_in, int first, int count) {
  const GatedDeltaShape& s = c.shape;
  Reference r;
  r.state.assign(state_in.begin(), state_in.end());
  r.output.assign(static_cast<std::size_t>(count) * c.out_width(), 0.0);
  r.core.assign(r.output.size(), 0.0);
  double largest_column = 0.0, largest_value = 0.0;
  auto columns = [&] {
    for (int h = 0; h < s.value_heads; ++h) {
      for (int j = 0; j < s.value_dim; ++j) {
        double squares = 0.0;
        for (int k = 0; k < s.key_dim; ++k) {
          const double v = r.state[(static_cast<std::size_t>(h) * s.key_dim + k) * s.value_dim + j];
          squares += v * v;
        }
        largest_column = std::max(largest_column, std::sqrt(squares));
      }
    }
  };
  columns();
  for (int t = 0; t < count; ++t) {
    const int token = first + t;
    const float* row = c.convolved.data() + static_cast<std::size_t>(token) * s.row_width();
    for (int i = 2 * s.key_heads * s.key_dim; i < s.row_width(); ++i) largest_value = std::max(largest_value, std::fabs(double(row[i])));
    tembrisol::test::gated_delta_reference_token(
        s, c.weights, row, c.gates.data() + static_cast<std::size_t>(token) * c.out_width(),
        c.beta_logits.data() + static_cast<std::size_t>(token) * s.value_heads,
        c.decay_logits.data() + static_cast<std::size_t>(token) * s.value_heads, r.state,
        r.output.data() + static_cast<std::size_t>(t) * c.out_width(),
        r.core.data() + static_cast<std::size_t>(t) * c.out_width());
    columns();
  }
  r.scale = largest_column + largest_value;
  return r;
}

inline Reference run_reference(const DeltaCase& c) { return run_reference(c, c.state, 0, c.tokens); }

// Bound of a state column's 2-norm error after n tokens of N roundings each,
// carried through a factor `growth`.
inline double state_bound(double per_token, int tokens, double scale, double growth = 1.0) {
  return 6.0 * kUnit * scale * growth * std::sqrt(tokens * per_token / 3.0);
}

// Every state column (value head h, value column j) within `bound` in 2-norm.
inline void expect_state_near(const GatedDeltaShape& shape, const std::vector<float>& got,
                              const std::vector<double>& want, double bound, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(shape.state_size())) << what;
  double worst = 0.0;
  int worst_head = 0, worst_column = 0;
  for (int h = 0; h < shape.value_heads; ++h) {
    for (int j = 0; j < shape.value_dim; ++j) {
      double squares = 0.0;
      for (int k = 0; k < shape.key_dim; ++k) {
        const std::size_t i = (static_cast<std::size_t>(h) * shape.key_dim + k) * shape.value_dim + j;
        const double e = got[i] - want[i];
        squares += e * e;
      }
      const double e = std::sqrt(squares);
      if (!(e <= worst)) {
        worst = e;
        worst_head = h;
        worst_column = j;
      }
    }
  }
  EXPECT_LE(worst, bound) << what << ": state column " << worst_column << " of value head " << worst_head;
}

// Read-outs and gated outputs of every token and head against the
// reference, from a state bound: see the header comment.
inline void expect_outputs_near(const DeltaCase& c, const Reference& r, const std::vector<float>& output,
                                const std::vector<float>* core, double state_error, int first, const std::string& what) {
  const GatedDeltaShape& s = c.shape;
  const int dv = s.value_dim;
  const double read_error =
      (state_error + 6.0 * kUnit * r.scale * std::sqrt(s.key_dim / 3.0)) / std::sqrt(double(s.key_dim));
  const int count = static_cast<int>(r.output.size() / c.out_width());
  int failures = 0;
  for (int t = 0; t < count && failures < 5; ++t) {
    for (int h = 0; h < s.value_heads; ++h) {
      const std::size_t row = static_cast<std::size_t>(t) * c.out_width() + static_cast<std::size_t>(h) * dv;
      double squares = 0.0;
      for (int j = 0; j < dv; ++j) squares += r.core[row + j] * r.core[row + j];
      const double rms = std::sqrt(squares / dv + c.weights.epsilon);
      for (int j = 0; j < dv && failures < 5; ++j) {
        const std::size_t i = row + j;
        if (core != nullptr && !(std::fabs((*core)[i] - r.core[i]) <= read_error)) {
          ADD_FAILURE() << what << ": read-out of token " << first + t << " head " << h << " column " << j << " is "
                        << (*core)[i] << ", reference " << r.core[i] << ", bound " << read_error;
          ++failures;
        }
        const double z = c.gates[static_cast<std::size_t>(first + t) * c.out_width() + h * dv + j];
        const double logistic = 1.0 / (1.0 + std::exp(-std::clamp(z, -80.0, 80.0)));
        const double gate = std::fabs(c.weights.norm_weights[j] * (c.weights.gate_sigmoid ? logistic : z * logistic));
        const double bound = gate * read_error * (1.0 + std::fabs(r.core[i]) / rms) / rms +
                             (s.value_dim + 8) * kUnit * std::fabs(r.output[i]);
        if (!(std::fabs(output[i] - r.output[i]) <= bound)) {
          ADD_FAILURE() << what << ": output of token " << first + t << " head " << h << " column " << j << " is "
                        << output[i] << ", reference " << r.output[i] << ", bound " << bound;
          ++failures;
        }
      }
    }
  }
}

inline std::vector<double> widen_state(const std::vector<float>& v) { return {v.begin(), v.end()}; }

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A kernel form's run over tokens first .. first + count - 1: the state it
// leaves and its outputs (and read-outs where the form exposes them).
struct FormRun {
  std::vector<float> state, output, core;
};

// Pointers of tokens from `first` on.
struct TokenView {
  const float *convolved, *gates, *beta_logits, *decay_logits;
  TokenView(const DeltaCase& c, int first)
      : convolved(c.convolved.data() + static_cast<std::size_t>(first) * c.shape.row_width()),
        gates(c.gates.data() + static_cast<std::size_t>(first) * c.out_width()),
        beta_logits(c.beta_logits.data() + static_cast<std::size_t>(first) * c.shape.value_heads),
        decay_logits(c.decay_logits.data() + static_cast<std::size_t>(first) * c.shape.value_heads) {}
};

// qwen_delta_recurrent (256 threads) or qwen_delta_recurrent_split (head_dim
// x min(4, 1024 / head_dim) threads), one launch per token.
inline FormRun run_single_token(const char* kernel, const DeltaCase& c, const std::vector<float>& state, int first,
                                int count) {
  FormRun r{state, std::vector<float>(static_cast<std::size_t>(count) * c.out_width(), 0.0f), {}};
  const bool split = std::string(kernel) == "qwen_delta_recurrent_split";
  int dim = c.shape.key_dim;
  const int slices = std::min(4, 1024 / dim);
  const unsigned block = split ? static_cast<unsigned>(dim * slices) : 256u;
  const unsigned shared = split ? static_cast<unsigned>(dim * (slices + 4) * 4) : 0u;
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float* s = r.state.data();
  int kh = c.shape.key_heads, vh = c.shape.value_heads, gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  for (int t = 0; t < count; ++t) {
    TokenView v(c, first + t);
    float* out = r.output.data() + static_cast<std::size_t>(t) * c.out_width();
    launch(kernel, static_cast<unsigned>(vh), 1, block, shared,
           {&v.convolved, &v.gates,
            &v.beta_logits, &v.decay_logits, &coefficients,
            &bias, &norm, &s, &out, &kh, &vh, &dim, &eps, &gate});
  }
  return r;
}

// qwen_delta_recurrent_rows (256 threads) or qwen_delta_recurrent_chunk (128
// threads) over all tokens in one launch.
inline FormRun run_rows(const char* kernel, const DeltaCase& c, const std::vector<float>& state, int first,
                        int count) {
  FormRun r{state, std::vector<float>(static_cast<std::size_t>(count) * c.out_width(), 0.0f), {}};
  const bool chunk = std::string(kernel) == "qwen_delta_recurrent_chunk";
  TokenView v(c, first);
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float* s = r.state.data();
  float* out = r.output.data();
  int rows = count, kh = c.shape.key_heads, vh = c.shape.value_heads, dim = c.shape.key_dim;
  int gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  launch(kernel, static_cast<unsigned>(vh), 1, chunk ? 128u : 256u, 0,
         {&v.convolved, &v.gates,
          &v.beta_logits, &v.decay_logits, &coefficients, &bias,
          &norm, &s, &out, &rows, &kh, &vh, &dim, &eps, &gate});
  return r;
}

// qwen_delta_scan_prologue, then qwen_delta_recurrent_chunk_pre.
inline FormRun run_prologue_pair(const DeltaCase& c, const std::vector<float>& state, int first, int count) {
  FormRun r{state, std::vector<float>(static_cast<std::size_t>(count) * c.out_width(), 0.0f), {}};
  TokenView v(c, first);
  const int kh_count = c.shape.key_heads;
  std::vector<float> norm_query(static_cast<std::size_t>(count) * kh_count * 128),
      norm_key(norm_query.size()), beta(static_cast<std::size_t>(count) * c.shape.value_heads), decay(beta.size());
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float *nq = norm_query.data(), *nk = norm_key.data(), *b = beta.data(), *d = decay.data();
  int rows = count, kh = kh_count, vh = c.shape.value_heads, dim = c.shape.key_dim;
  int gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  launch("qwen_delta_scan_prologue", static_cast<unsigned>(count), static_cast<unsigned>(kh), 128, 0,
         {&v.convolved, &v.beta_logits,
          &v.decay_logits, &coefficients, &bias, &nq, &nk, &b, &d, &rows, &kh, &vh});
  const float *cnq = nq, *cnk = nk, *cb = b, *cd = d;
  float* s = r.state.data();
  float* out = r.output.data();
  launch("qwen_delta_recurrent_chunk_pre", static_cast<unsigned>(vh), 1, 128, 0,
         {&v.convolved, &v.gates, &cb, &cd, &cnq, &cnk, &norm,
          &s, &out, &rows, &kh, &vh, &dim, &eps, &gate});
  return r;
}

// The four WY kernels in their order; `core` holds the read-outs.
inline FormRun run_wy(const DeltaCase& c, const std::vector<float>& state, int first, int count) {
  FormRun r{state, std::vector<float>(static_cast<std::size_t>(count) * c.out_width(), 0.0f), {}};
  const int vh_count = c.shape.value_heads;
  const int chunks = (count + 63) / 64;
  const std::size_t scalars = static_cast<std::size_t>(count) * vh_count;
  std::vector<float> attn(static_cast<std::size_t>(chunks) * vh_count * 4096), pmat(attn.size()), g(scalars),
      beta(scalars), qinv(scalars), kinv(scalars), w(scalars * 128), u(scalars * 128);
  r.core.assign(scalars * 128, 0.0f);
  TokenView v(c, first);
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float *a = attn.data(), *p = pmat.data(), *gp = g.data(), *bp = beta.data(), *qp = qinv.data(), *kp = kinv.data();
  float *wp = w.data(), *up = u.data(), *s = r.state.data(), *core = r.core.data(), *out = r.output.data();
  const float *ca = a, *cp = p, *cg = gp, *cb = bp, *cq = qp, *ck = kp, *cw = wp, *cu = up, *ccore = core;
  int rows = count, kh = c.shape.key_heads, vh = vh_count, gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  const unsigned grid = static_cast<unsigned>(chunks);
  launch("qwen_delta_wy_scores", grid, static_cast<unsigned>(vh), 256, 0,
         {&v.convolved, &v.beta_logits,
          &v.decay_logits, &coefficients, &bias, &a, &p, &gp, &bp, &qp, &kp, &rows, &kh,
          &vh});
  launch("qwen_delta_wy_solve", grid, static_cast<unsigned>(vh), 256, 0,
         {&v.convolved, &ca, &cg, &cb, &ck, &wp, &up, &rows, &kh, &vh});
  launch("qwen_delta_state_pass", static_cast<unsigned>(vh), 4, 256, 0,
         {&v.convolved, &cp, &cg, &cq, &ck, &cw, &cu, &s, &core, &rows, &kh, &vh});
  launch("qwen_delta_norm_gate", static_cast<unsigned>(count), static_cast<unsigned>(vh), 128, 0,
         {&ccore, &v.gates, &norm, &out, &vh, &eps, &gate});
  return r;
}

}  // namespace delta_test
