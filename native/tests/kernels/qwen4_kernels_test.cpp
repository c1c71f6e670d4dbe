// qwen4exp hyper-connection and per-layer-embedding kernels as emulated corpus
// entries, against straight loops in double: stream init, mixer activation,
// mix and inject (single-token and rows forms), the PLE gate's signed root,
// the gated value, the dilated causal convolution (one token and a whole
// sequence, across chunks) and the add. Elements past each count keep their
// sentinel.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corpus_launch.h"

namespace {

using corpus_test::launch_emulated;
using corpus_test::normal_values;

// Every buffer a kernel writes is padded with this value, and expect_values requires each padded
// element to still hold it exactly, so any write past a count fails.
constexpr float kSentinel = -1234.5f;

// This is the double-precision logistic function used by every reference below. For example,
// sigmoid(0) is exactly 0.5.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// This is the grid size for 256-thread blocks, rounded up. For example, 5 gives 1 block, 300 gives
// 2, 900 gives 4 and 0 gives 0.
unsigned blocks(long long n) { return static_cast<unsigned>((n + 255) / 256); }

// `n` values then a sentinel tail of 300 (past any partial block).
std::vector<float> with_tail(std::vector<float> v) {
  // The vector is taken by value, so the caller's data is left as it was. Any element written past
  // the real values lands in this tail.
  v.resize(v.size() + 300, kSentinel);
  return v;
}

void expect_values(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                   const std::string& what) {
  // The tolerance is absolute near zero and relative for large values, because it is scaled by 1 +
  // |want|. A tolerance of 0, as in the init check, demands an exact copy.
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " element " << i;
  }
  // Every element past the expected count must compare equal to the sentinel, not just be near it.
  for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], kSentinel) << what << " tail " << i;
}

// Each kernel name must resolve in the emulated table, and its fiber flag must match the row.
TEST(Qwen4Kernels, EmulatedTableRows) {
  // The gate kernels reduce across the block and so run their threads as
  // fibers; the elementwise ones do not.
  const struct {
    const char* name;
    bool fibers;
  } rows[] = {{"qwen4_hc_init", false},       {"qwen4_hc_init_rows", false},     {"qwen4_silu_scale", false},
              {"qwen4_hc_mix", false},        {"qwen4_hc_mix_rows", false},      {"qwen4_hc_inject", false},
              {"qwen4_hc_inject_rows", false}, {"qwen4_ple_gate", true},          {"qwen4_ple_gate_rows", true},
              {"qwen4_ple_gv", false},        {"qwen4_ple_gv_rows", false},      {"qwen4_ple_conv_step", false},
              {"qwen4_ple_conv_sequence", false}, {"qwen4_ple_add", false}};
  for (const auto& row : rows) {
    tembrisol::v2::KernelEntryFn entry = nullptr;
    // The count starts nonzero, so a lookup that never wrote it would read as fibers and fail for
    // the elementwise rows.
    std::uint64_t fibers = 7;
    ASSERT_TRUE(tembrisol::v2::find_emulated_kernel(row.name, &entry, &fibers)) << row.name;
    // Only zero versus nonzero is checked, not the fiber count itself.
    EXPECT_EQ(fibers != 0, row.fibers) << row.name;
  }
}

TEST(Qwen4Kernels, StreamInitMixAndInject) {
  // hidden 5 fits well inside one block, and 300 spills into a second, partial one. rows 2
  // exercises the rows kernels with a second grid row.
  for (int hc : {1, 3}) {
    for (int hidden : {5, 300}) {
      for (int rows : {0, 2}) {  // 0: the single-token forms
        const std::string what = "hc " + std::to_string(hc) + " hidden " + std::to_string(hidden) + " rows " +
                                 std::to_string(rows);
        // The single-token forms still lay out one row, so every buffer below is sized by r rather
        // than by rows.
        const int r = rows == 0 ? 1 : rows;
        // Each row holds hc streams of hidden values back to back. For example, hc 3 and hidden
        // 300 gives 900 elements per row.
        const long long wide = static_cast<long long>(hc) * hidden;
        const std::vector<float> embedding = normal_values(static_cast<size_t>(r) * hidden, 3 + hc);
        const std::vector<float> normed = normal_values(static_cast<size_t>(r * wide), 4 + hc);
        const std::vector<float> up = normal_values(static_cast<size_t>(r * wide), 5 + hc, 2.0f);
        const std::vector<float> output = normal_values(static_cast<size_t>(r) * hidden, 6 + hc);
        std::vector<float> raw = normal_values(static_cast<size_t>(r) * hc, 7 + hc, 3.0f);
        // With raw 0, the inject weight is 2 * sigmoid(0 / hc) = 2 * 0.5 = 1 exactly, which the
        // test checks when row 0, stream 0 is reached.
        raw[0] = 0.0f;  // weight exactly 1
        int h = hc, size = hidden;
        // The grid's y dimension carries one block row per token row.
        const unsigned gy = static_cast<unsigned>(r);

        std::vector<float> streams = with_tail(std::vector<float>(static_cast<size_t>(r * wide), 0.0f));
        const float* e = embedding.data();
        float* st = streams.data();
        // Each entry points at a local holding one argument, in the kernel's parameter order.
        void* init[] = {&e, &st, &h, &size};
        ASSERT_EQ(launch_emulated(rows ? "qwen4_hc_init_rows" : "qwen4_hc_init", blocks(wide), gy, 256, 0, init), 0);
        std::vector<double> want(static_cast<size_t>(r * wide));
        for (int row = 0; row < r; ++row) {
          // Every stream of a row starts as a copy of that row's embedding, so element i reads
          // embedding[i % hidden]. For example, with hidden 5, element 7 reads embedding[2].
          for (long long i = 0; i < wide; ++i) want[row * wide + i] = embedding[row * hidden + i % hidden];
        }
        expect_values(streams, want, 0.0, what + " init");

        std::vector<float> input = with_tail(std::vector<float>(static_cast<size_t>(r) * hidden, 0.0f));
        const float* n = normed.data();
        const float* u = up.data();
        float* in = input.data();
        void* mix[] = {&n, &u, &in, &h, &size};
        // The grid covers only hidden per row, because each output element sums across the hc
        // streams itself.
        ASSERT_EQ(launch_emulated(rows ? "qwen4_hc_mix_rows" : "qwen4_hc_mix", blocks(hidden), gy, 256, 0, mix), 0);
        want.assign(static_cast<size_t>(r) * hidden, 0.0);
        for (int row = 0; row < r; ++row) {
          for (int i = 0; i < hidden; ++i) {
            double sum = 0.0;
            for (int s = 0; s < hc; ++s) {
              const long long at = row * wide + static_cast<long long>(s) * hidden + i;
              // The reference mixes each position as the mean over streams of sigmoid(up) times
              // normed, with both taken at the same stream offset.
              sum += sigmoid(up[at]) * normed[at];
            }
            want[row * hidden + i] = sum / hc;
          }
        }
        expect_values(input, want, 1e-5, what + " mix");

        const float* o = output.data();
        const float* rw = raw.data();
        void* inject[] = {&st, &o, &rw, &h, &size};
        // Inject updates the streams left by init, so the reference below starts from the
        // embedding values, not from zero.
        ASSERT_EQ(launch_emulated(rows ? "qwen4_hc_inject_rows" : "qwen4_hc_inject", blocks(wide), gy, 256, 0, inject),
                  0);
        want.assign(static_cast<size_t>(r * wide), 0.0);
        for (int row = 0; row < r; ++row) {
          for (int s = 0; s < hc; ++s) {
            // Each stream's weight is 2 * sigmoid(raw / hc), which lies strictly between 0 and 2.
            // There are hc raw values per row.
            const double w = 2.0 * sigmoid(static_cast<double>(raw[row * hc + s]) / hc);
            if (row == 0 && s == 0) {
              EXPECT_EQ(w, 1.0);
            }
            for (int i = 0; i < hidden; ++i) {
              // All streams of a row receive the same output vector, each scaled by its own
              // weight.
              want[row * wide + static_cast<long long>(s) * hidden + i] =
                  embedding[row * hidden + i] + w * output[row * hidden + i];
            }
          }
        }
        expect_values(streams, want, 1e-5, what + " inject");
      }
    }
  }
}

TEST(Qwen4Kernels, SiluScaleInPlace) {
  for (float divisor : {1.0f, 3.0f}) {
    // The values are scaled by 4, so some SiLU inputs are well negative and some well positive.
    const std::vector<float> x = normal_values(300, 11, 4.0f);
    std::vector<float> v = with_tail(x);
    float* p = v.data();
    int count = 300;
    float d = divisor;
    void* args[] = {&p, &count, &d};
    // The kernel works in place: it divides each element by the divisor and then applies SiLU, y *
    // sigmoid(y). The count of 300 leaves a partial second block.
    ASSERT_EQ(launch_emulated("qwen4_silu_scale", blocks(count), 1, 256, 0, args), 0);
    std::vector<double> want(300);
    for (int i = 0; i < 300; ++i) {
      const double y = static_cast<double>(x[i]) / divisor;
      want[i] = y * sigmoid(y);
    }
    expect_values(v, want, 1e-6, "divisor " + std::to_string(divisor));
  }
}

TEST(Qwen4Kernels, PleGateSignedRootAndGatedValue) {
  // With hidden 300, each gate's dot product spans more elements than the 256 threads of its
  // block.
  const int hc = 4, hidden = 300;
  for (int rows : {0, 3}) {
    const int r = rows == 0 ? 1 : rows;
    const long long wide = static_cast<long long>(hc) * hidden;
    // Key and query each hold hc streams per row. Gate slot s of row r reads the span starting at
    // (r * hc + s) * hidden.
    std::vector<float> key = normal_values(static_cast<size_t>(r * wide), 21);
    std::vector<float> query = normal_values(static_cast<size_t>(r * wide), 22);
    // Stream 1 of row 0: a zero dot; stream 2: a negative one.
    for (int i = 0; i < hidden; ++i) {
      key[hidden + i] = 0.0f;
      query[2 * hidden + i] = -key[2 * hidden + i];
    }
    std::vector<float> gates = with_tail(std::vector<float>(static_cast<size_t>(r) * hc, 0.0f));
    const float* k = key.data();
    const float* q = query.data();
    float* g = gates.data();
    int h = hc, size = hidden;
    if (rows) {
      void* args[] = {&k, &q, &g, &h, &size};
      // There is one block per gate: hc blocks across x and one row of blocks per token. The
      // single-token form takes no stream count.
      ASSERT_EQ(launch_emulated("qwen4_ple_gate_rows", hc, r, 256, 0, args), 0);
    } else {
      void* args[] = {&k, &q, &g, &size};
      ASSERT_EQ(launch_emulated("qwen4_ple_gate", hc, 1, 256, 0, args), 0);
    }
    std::vector<double> want(static_cast<size_t>(r) * hc);
    for (int slot = 0; slot < r * hc; ++slot) {
      double dot = 0.0;
      for (int i = 0; i < hidden; ++i) dot += static_cast<double>(key[slot * hidden + i]) * query[slot * hidden + i];
      // The dot is divided by sqrt(hidden), and the gate is sign(x) * sqrt(max(|x|, 1e-6)). A zero
      // dot therefore gives +sqrt(1e-6) = 0.001, not 0.
      const double x = dot / std::sqrt(static_cast<double>(hidden));
      const double m = std::sqrt(std::max(std::fabs(x), 1e-6));
      want[slot] = x < 0 ? -m : m;
    }
    expect_values(gates, want, 1e-5, "gate rows " + std::to_string(rows));
    // Stream 1's key was zeroed, so its dot is 0 and its gate takes the floor value with a
    // positive sign.
    EXPECT_FLOAT_EQ(gates[1], 0.001f);
    // Stream 2's dot is minus the sum of its squared keys. Its gate must come out negative and
    // larger than 1 in magnitude.
    EXPECT_LT(gates[2], -1.0f);

    const std::vector<float> value = normal_values(static_cast<size_t>(r) * hidden, 23);
    std::vector<float> out = with_tail(std::vector<float>(static_cast<size_t>(r * wide), 0.0f));
    const float* v = value.data();
    // The gated-value step consumes the kernel's own gates, so its check is independent of the
    // gate error above.
    const float* cg = gates.data();
    float* o = out.data();
    void* gv[] = {&v, &cg, &o, &h, &size};
    ASSERT_EQ(launch_emulated(rows ? "qwen4_ple_gv_rows" : "qwen4_ple_gv", blocks(wide), r, 256, 0, gv), 0);
    std::vector<double> expected(static_cast<size_t>(r * wide));
    for (int row = 0; row < r; ++row) {
      for (int s = 0; s < hc; ++s) {
        for (int i = 0; i < hidden; ++i) {
          // The one value vector per row is copied into every stream, scaled by sigmoid of that
          // stream's gate.
          expected[row * wide + s * hidden + i] = sigmoid(gates[row * hc + s]) * value[row * hidden + i];
        }
      }
    }
    expect_values(out, expected, 1e-6, "gated value rows " + std::to_string(rows));
  }
}

// The convolution of one channel over a sequence, in double, from a state of
// (kernel_size - 1) x dilation past inputs (oldest first).
std::vector<double> reference_conv(const std::vector<double>& past, const std::vector<float>& inputs,
                                   const float* weights, int kernel_size, int dilation) {
  // The history starts with (kernel_size - 1) * dilation entries, so the farthest tap, which is
  // that many back, always exists.
  std::vector<double> history = past;
  std::vector<double> out;
  for (float x : inputs) {
    // The newest input pairs with the last weight. Earlier weights reach back in steps of the
    // dilation.
    double v = weights[kernel_size - 1] * static_cast<double>(x);
    for (int tap = 0; tap + 1 < kernel_size; ++tap) {
      // Tap t reads (kernel_size - 1 - t) * dilation entries back. For example, with kernel 4 and
      // dilation 2, taps 0, 1 and 2 read 6, 4 and 2 back.
      const size_t back = static_cast<size_t>(kernel_size - 1 - tap) * dilation;
      v += weights[tap] * history[history.size() - back];
    }
    history.push_back(x);
    // The current input joins the history only after its own taps are read. The output is the SiLU
    // of the sum.
    out.push_back(v * sigmoid(v));
  }
  return out;
}

TEST(Qwen4Kernels, PleConvolutionStepsAndSequence) {
  const int channels = 300, tokens = 5;
  // The cases are a plain window, a dilated one, and kernel 1. Kernel 1 has no state at all, so
  // its output is just SiLU of weight times input.
  for (const auto& [kernel_size, dilation] : {std::pair{4, 1}, std::pair{4, 2}, std::pair{1, 3}}) {
    const std::string what = "kernel " + std::to_string(kernel_size) + " dilation " + std::to_string(dilation);
    // This is the number of state entries per channel. For example, it is 3 for (4,1), 6 for (4,2)
    // and 0 for (1,3).
    const int length = (kernel_size - 1) * dilation;
    const std::vector<float> weights = normal_values(static_cast<size_t>(channels) * kernel_size, 31);
    const std::vector<float> state0 = normal_values(static_cast<size_t>(channels) * length, 32);
    const std::vector<float> inputs = normal_values(static_cast<size_t>(tokens) * channels, 33);
    std::vector<double> want(static_cast<size_t>(tokens) * channels);
    for (int c = 0; c < channels; ++c) {
      // The state is stored channel-major, with `length` past inputs per channel.
      std::vector<double> past(state0.begin() + c * length, state0.begin() + (c + 1) * length);
      std::vector<float> column(tokens);
      for (int t = 0; t < tokens; ++t) column[t] = inputs[t * channels + c];
      const std::vector<double> out = reference_conv(past, column, weights.data() + c * kernel_size, kernel_size,
                                                     dilation);
      for (int t = 0; t < tokens; ++t) want[t * channels + c] = out[t];
    }
    const float* w = weights.data();
    int ch = channels, ks = kernel_size, dl = dilation;

    // Token by token, the output written over the input as the decode does.
    std::vector<float> step_state = state0;
    std::vector<float> stepped = with_tail(std::vector<float>(static_cast<size_t>(tokens) * channels));
    for (int t = 0; t < tokens; ++t) {
      // Each token's input is copied into its output slot, and that same pointer is passed as both
      // input and output.
      float* io = stepped.data() + t * channels;
      std::copy(inputs.begin() + t * channels, inputs.begin() + (t + 1) * channels, io);
      const float* in = io;
      float* s = step_state.data();
      // The step state is updated in place, and it carries into the next token's launch.
      void* args[] = {&in, &w, &s, &io, &ch, &ks, &dl};
      ASSERT_EQ(launch_emulated("qwen4_ple_conv_step", blocks(channels), 1, 256, 0, args), 0);
    }
    expect_values(stepped, want, 1e-5, what + " steps");

    // The sequence kernel in two chunks (2 + 3 tokens) leaves the same state.
    std::vector<float> seq_state = state0;
    std::vector<float> sequence = with_tail(std::vector<float>(static_cast<size_t>(tokens) * channels));
    // The second chunk starts from the state the first chunk left, so it must give the same
    // outputs as one pass over all five tokens.
    for (const auto& [first, count] : {std::pair{0, 2}, std::pair{2, 3}}) {
      const float* in = inputs.data() + first * channels;
      float* s = seq_state.data();
      float* out = sequence.data() + first * channels;
      int n = count;
      void* args[] = {&in, &w, &s, &out, &n, &ch, &ks, &dl};
      ASSERT_EQ(launch_emulated("qwen4_ple_conv_sequence", blocks(channels), 1, 256, 0, args), 0);
    }
    expect_values(sequence, want, 1e-5, what + " sequence");
    // The states must be equal exactly, not just within a tolerance.
    EXPECT_EQ(seq_state, step_state) << what;
    // The state ends with the last `length` inputs, oldest first.
    for (int c = 0; c < channels && length > 0; c += 97) {
      for (int i = 0; i < length; ++i) {
        const int back = length - i;  // steps before the end of the sequence
        // Entries older than the five tokens come from the initial state. For example, with length
        // 6, entry 0 (back 6) is state0's last entry and entry 1 (back 5) is token 0's input.
        const float expected = back <= tokens ? inputs[(tokens - back) * channels + c]
                                              : state0[c * length + (tokens + i)];
        ASSERT_EQ(step_state[c * length + i], expected) << what << " channel " << c << " entry " << i;
      }
    }
  }
}

TEST(Qwen4Kernels, PleAdd) {
  // 700 elements span three blocks, and the last one is partial.
  const int wide = 700;
  const std::vector<float> start = normal_values(wide, 41), gv = normal_values(wide, 42), conv = normal_values(wide, 43);
  std::vector<float> streams = with_tail(start);
  float* st = streams.data();
  const float* g = gv.data();
  const float* c = conv.data();
  int n = wide;
  void* args[] = {&st, &g, &c, &n};
  ASSERT_EQ(launch_emulated("qwen4_ple_add", blocks(wide), 1, 256, 0, args), 0);
  std::vector<double> want(wide);
  // The reference adds the gated value and the convolution first, then adds that sum to the
  // stream.
  for (int i = 0; i < wide; ++i) want[i] = static_cast<double>(start[i]) + (static_cast<double>(gv[i]) + conv[i]);
  expect_values(streams, want, 1e-6, "add");
}

}  // namespace
