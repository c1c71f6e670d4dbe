/*
 * Multiplies weight matrices by float vectors, on the device when it accepts the tensor and
 * otherwise with host row dots. The rows of a range are split into quarter items: item g reads
 * rows g, g+q, g+2q and g+3q, so one weight_rows_dot_at call covers up to four rows, and each
 * result is written at its own row index. The host product and the expert rows hand these items to
 * deepseek4_parallel_rows. The batch path offers the whole batch to the device first, then each
 * item, and runs what is left on one team.
 */
#include "deepseek4/weight_products.h"

#include <algorithm>
#include <vector>

#include "quant/row_kernels.h"

namespace tembrisol::v2 {

// Rounds up, so every row falls in some item: 10 rows give 3 items, 8 rows give 2, and 0 rows give
// none.
uint64_t deepseek4_quarter_items(uint64_t rows) { return (rows + 3) / 4; }

void deepseek4_quarter_dot(const uint8_t* data, GgmlType type, const float* input, uint32_t columns, uint64_t base,
                           uint64_t rows, uint64_t item, float* output) {
  const uint64_t q = deepseek4_quarter_items(rows);
  const int32_t n = static_cast<int32_t>(columns);
  const uint8_t* at[4] = {};
  uint64_t index[4] = {};
  int32_t count = 0;
  // With rows 10 and q 3, item 0 reads rows 0, 3, 6 and 9, while item 2 reads rows 2, 5 and 8 and
  // stops at 11. Since 4q is at least rows, each row is read by exactly one item.
  for (uint64_t i = item; i < rows && count < 4; i += q) {
    index[count] = i;
    // base only moves the weight address; output indices stay relative to the range, so output[0]
    // belongs to row base.
    at[count++] = weight_row_address(data, type, n, base + i);
  }
  float out[4];
  weight_rows_dot_at(at, type, input, n, count, out);
  // Only the first count entries of out were filled; the rest of the array is never read.
  for (int32_t j = 0; j < count; ++j) output[index[j]] = out[j];
}

namespace {

// Every row of a matrix of `rows` rows, one quarter item an item of the team.
template <typename Item>
void parallel_quarters(uint64_t rows, uint32_t columns, Item&& item) {
  // 4 x columns is the most weights one item reads, and it is passed with the item count as the
  // size of the work.
  deepseek4_parallel_rows(static_cast<int64_t>(deepseek4_quarter_items(rows)), 4ull * columns,
                          [&](int64_t g) { item(static_cast<uint64_t>(g)); });
}

}  // namespace

void deepseek4_host_matvec(const Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                           float* output, int rows) {
  // A zero or negative row count returns before the tensor is looked up and leaves output
  // untouched.
  if (rows <= 0) return;
  const TensorRecord& t = deepseek4_tensor(rt, tensor);
  const uint8_t* data = tensor_data(*rt.model, t);
  parallel_quarters(static_cast<uint64_t>(rows), columns, [&](uint64_t g) {
    deepseek4_quarter_dot(data, t.type, input, columns, 0, static_cast<uint64_t>(rows), g, output);
  });
}

void deepseek4_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                             float* output, int rows) {
  // The host product runs only when the device declines the tensor.
  if (deepseek4_try_device_matvec(rt, tensor, input, columns, output, rows)) return;
  deepseek4_host_matvec(rt, tensor, input, columns, output, rows);
}

bool deepseek4_batched_device_matvec(Deepseek4Runtime& rt, const Deepseek4BatchItem* items, uint64_t count,
                                     const float* input, uint32_t columns) {
  // The only true return: the whole batch ran as one device batch.
  if (deepseek4_try_device_batch(rt, items, count, input, columns)) return true;
  // Items the device does not take share one host team over all their rows
  // (one fork instead of one per item; every row is the same dot), in
  // quarter items of each.
  struct HostItem {
    const uint8_t* data;
    GgmlType type;
    float* output;
    uint64_t rows;
    // The team's group index g belongs to this item when g falls in [first_group, first_group +
    // quarter items of rows).
    uint64_t first_group;  // of the groups counted over the host items
  };
  // thread_local keeps its capacity between calls on the same thread, and clear() drops the
  // previous call's entries. Each team call reads it through list while the caller waits.
  thread_local std::vector<HostItem> host;
  host.clear();
  uint64_t groups = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Deepseek4BatchItem& item = items[i];
    if (deepseek4_try_device_matvec(rt, item.tensor, input, columns, item.output, static_cast<int>(item.rows))) {
      continue;
    }
    const TensorRecord& t = deepseek4_tensor(rt, item.tensor);
    host.push_back({tensor_data(*rt.model, t), t.type, item.output, item.rows, groups});
    // Host items of 10 and 8 rows get first_group 0 and 3, and groups ends at 3 + 2 = 5.
    groups += deepseek4_quarter_items(item.rows);
  }
  if (host.empty()) return false;
  const std::vector<HostItem>& list = host;  // the team reads the caller's list
  deepseek4_parallel_rows(static_cast<int64_t>(groups), 4ull * columns, [&](int64_t g) {
    // Scans back from the last item until its first_group is no larger than g. With the example
    // above, g = 4 stops at item 1 and is that item's local group 1. The scan always ends, because
    // item 0 has first_group 0.
    size_t k = list.size() - 1;
    while (list[k].first_group > static_cast<uint64_t>(g)) --k;
    deepseek4_quarter_dot(list[k].data, list[k].type, input, columns, 0, list[k].rows,
                          static_cast<uint64_t>(g) - list[k].first_group, list[k].output);
  });
  // Returns false also when the host finished the work: the result only says whether the batch ran
  // as one device batch.
  return false;
}

void deepseek4_expert_rows(const Deepseek4Runtime& rt, int64_t tensor, uint32_t expert, const float* input,
                           uint32_t columns, float* output, uint32_t rows) {
  const TensorRecord& t = deepseek4_tensor(rt, tensor);
  const uint8_t* data = tensor_data(*rt.model, t);
  // The expert's rows sit one after another in the stacked tensor. Expert 2 with 512 rows reads
  // rows 1024 to 1535 and writes output[0] to output[511].
  const uint64_t base = static_cast<uint64_t>(expert) * rows;
  parallel_quarters(rows, columns, [&](uint64_t g) {
    deepseek4_quarter_dot(data, t.type, input, columns, base, rows, g, output);
  });
}

}  // namespace tembrisol::v2
