// Launching MMQ kernels (corpus rows or test instances) on Q8 activation rows,
// and the double reference of a weight matrix times those rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "weight_kernels_util.h"

namespace weight_test {

// A plain MMQ kernel and its launch contract.
struct MmqLaunch {
  std::string name;
  tv::KernelEntryFn entry = nullptr;
  unsigned threads = 256;
  int tile_rows = 128;
  int tile_tokens = 128;
  unsigned shared = 0;  // dynamic shared bytes
};

// The corpus kernel of that name with its family's contract at the CPU
// build's (narrow) shape.
inline MmqLaunch corpus_mmq(const std::string& name) {
  MmqLaunch k;
  k.name = name;
  std::uint64_t fibers = 0;
  EXPECT_TRUE(tv::find_emulated_kernel(name.c_str(), &k.entry, &fibers)) << name;
  EXPECT_EQ(fibers, 1u) << name;
  const std::string prefix = name.substr(0, 3);
  if (prefix == "q2k" || prefix == "q4k" || prefix == "q5k") {
    k.threads = 512;
    k.tile_rows = 32;
    k.tile_tokens = 64;
  } else if (prefix == "q80") {
    k.shared = 320 * (128 + 128);
  }
  return k;
}

inline unsigned ceil_div(long long a, long long b) { return static_cast<unsigned>((a + b - 1) / b); }

// Tokens first .. first + tokens - 1 of q (pointers advanced to the first, as
// a caller covering a remainder does). The result holds tokens x outputs
// values and `slack` sentinels (123) behind them; extra_y adds grid rows
// past the last token tile.
inline std::vector<float> run_mmq(const MmqLaunch& k, const std::uint8_t* packed, const Q8Rows& q, int first,
                                  int tokens, int outputs, int slack = 8, unsigned extra_y = 0) {
  std::vector<float> out(static_cast<std::size_t>(tokens) * outputs + slack, 123.0f);
  const unsigned char* p = packed;
  const signed char* v = q.row_codes(first);
  const std::uint16_t* s = q.row_scales(first);
  float* o = out.data();
  int n = q.n, size = outputs, total = tokens, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &n, &size, &total, &stride};
  const unsigned gx = std::max(1u, ceil_div(outputs, k.tile_rows));
  const unsigned gy = std::max(1u, ceil_div(tokens, k.tile_tokens)) + extra_y;
  EXPECT_EQ(tv::launch_emulated_entry(k.entry, true, gx, gy, k.threads, k.shared, args), 0) << k.name;
  return out;
}

// Scales past each row's groups (Q8Rows keeps a float-sized stride of
// halves) set to 1.0, so that a kernel reading a group past the row end
// shows it in its results instead of multiplying by a zero scale.
inline Q8Rows& poison_scale_padding(Q8Rows& q) {
  for (int r = 0; r < q.rows; ++r) {
    for (int g = q.n / 32; g < q.scale_stride; ++g) q.scales[static_cast<std::size_t>(r) * q.scale_stride + g] = 0x3c00;
  }
  return q;
}

// Row `row` of a matrix of whole blocks (`row_values` values per row) times
// activation row t over the first `values` inputs, in double, with the sum of
// |terms| for the rounding bound.
inline RefDot reference_row(const std::vector<float>& w, int row, int row_values, const Q8Rows& q, int t,
                            int values) {
  RefDot d;
  for (int i = 0; i < values; ++i) {
    const double term = static_cast<double>(w[static_cast<std::size_t>(row) * row_values + i]) * q.value(t, i);
    d.value += term;
    d.magnitude += std::fabs(term);
  }
  return d;
}

}  // namespace weight_test
