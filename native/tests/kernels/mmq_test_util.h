// Launching MMQ kernels (corpus rows or test instances) on Q8 activation rows,
// and the double reference of a weight matrix times those rows.
#pragma once

#include <algorithm>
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
  const bool tail = name.size() > 2 && name.compare(name.size() - 2, 2, "_n") == 0;
  if (tail) k.tile_tokens = 32;
  if (prefix == "q2k" || prefix == "q4k" || prefix == "q5k") {
    k.threads = 512;
    k.tile_rows = 32;
    k.tile_tokens = 64;
  } else if (prefix == "q80" || name.rfind("iq3s_", 0) == 0 || name.rfind("iq4xs_", 0) == 0 ||
             name.rfind("iq2xxs_", 0) == 0 || name.rfind("iq3xxs_", 0) == 0 || name.rfind("iq1s_", 0) == 0) {
    // Single-scale kernels: two copies of the tile in dynamic shared memory.
    k.shared = 320 * (k.tile_rows + k.tile_tokens);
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

// The host's route alignment: each expert's routes in ascending order, padded
// with -1 to whole route blocks of `block` slots, experts in ascending order.
struct RouteTable {
  std::vector<int> sorted_routes;
  std::vector<int> block_experts;
  int blocks = 0;
};
inline RouteTable align_routes(const std::vector<int>& expert_of_route, int experts, int block = 32) {
  RouteTable table;
  for (int e = 0; e < experts; ++e) {
    int count = 0;
    for (int route = 0; route < static_cast<int>(expert_of_route.size()); ++route) {
      if (expert_of_route[route] != e) continue;
      table.sorted_routes.push_back(route);
      ++count;
    }
    if (count == 0) continue;
    while (table.sorted_routes.size() % block != 0) table.sorted_routes.push_back(-1);
    for (int b = 0; b < (count + block - 1) / block; ++b) table.block_experts.push_back(e);
  }
  table.blocks = static_cast<int>(table.block_experts.size());
  return table;
}

struct RoutedLaunch {
  tv::KernelEntryFn entry;
  unsigned threads;
  int tile_rows;
  int input_size, output_size, top_k;
};

// Runs a routed MMQ kernel over the table from route block `first` for
// `blocks` blocks with `extra_y` grid rows past them; slot rows of
// output_size floats, then 64 sentinel rows (123) that nothing may write.
inline std::vector<float> run_routed(const RoutedLaunch& k, const std::vector<std::uint64_t>& experts,
                                     const RouteTable& table, const Q8Rows& q, int first, int blocks,
                                     unsigned extra_y = 0) {
  std::vector<float> out(static_cast<std::size_t>(blocks + 2) * 32 * k.output_size, 123.0f);
  const std::uint64_t* e = experts.data();
  const int* be = table.block_experts.data() + first;
  const int* sr = table.sorted_routes.data() + 32 * first;
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  int n = k.input_size, size = k.output_size, top_k = k.top_k, stride = q.scale_stride, count = blocks;
  void* args[] = {&e, &be, &sr, &v, &s, &o, &n, &size, &top_k, &stride, &count};
  EXPECT_EQ(tv::launch_emulated_entry(k.entry, true, ceil_div(k.output_size, k.tile_rows), blocks + extra_y,
                                      k.threads, 0, args),
            0);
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
