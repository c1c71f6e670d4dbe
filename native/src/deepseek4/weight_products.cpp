#include "deepseek4/weight_products.h"

#include <vector>

#include "quant/row_kernels.h"

namespace tembrisol::v2 {

void deepseek4_host_matvec(const Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                           float* output, int rows) {
  if (rows <= 0) return;
  const TensorRecord& t = deepseek4_tensor(rt, tensor);
  const uint8_t* data = tensor_data(*rt.model, t);
  const int32_t n = static_cast<int32_t>(columns);
  deepseek4_parallel_rows(rows, columns, [&](int64_t i) {
    output[i] = weight_row_dot(data, t.type, input, n, static_cast<uint64_t>(i));
  });
}

void deepseek4_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                             float* output, int rows) {
  if (deepseek4_try_device_matvec(rt, tensor, input, columns, output, rows)) return;
  deepseek4_host_matvec(rt, tensor, input, columns, output, rows);
}

bool deepseek4_batched_device_matvec(Deepseek4Runtime& rt, const Deepseek4BatchItem* items, uint64_t count,
                                     const float* input, uint32_t columns) {
  if (deepseek4_try_device_batch(rt, items, count, input, columns)) return true;
  // Items the device does not take share one host team over all their rows
  // (one fork instead of one per item; every row is the same dot).
  struct HostItem {
    const uint8_t* data;
    GgmlType type;
    float* output;
    uint64_t first;  // of the rows counted over the host items
  };
  std::vector<HostItem> host;
  uint64_t rows = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Deepseek4BatchItem& item = items[i];
    if (deepseek4_try_device_matvec(rt, item.tensor, input, columns, item.output, static_cast<int>(item.rows))) {
      continue;
    }
    const TensorRecord& t = deepseek4_tensor(rt, item.tensor);
    host.push_back({tensor_data(*rt.model, t), t.type, item.output, rows});
    rows += item.rows;
  }
  if (host.empty()) return false;
  const int32_t n = static_cast<int32_t>(columns);
  deepseek4_parallel_rows(static_cast<int64_t>(rows), columns, [&](int64_t row) {
    size_t k = host.size() - 1;
    while (host[k].first > static_cast<uint64_t>(row)) --k;
    const uint64_t r = static_cast<uint64_t>(row) - host[k].first;
    host[k].output[r] = weight_row_dot(host[k].data, host[k].type, input, n, r);
  });
  return false;
}

void deepseek4_expert_rows(const Deepseek4Runtime& rt, int64_t tensor, uint32_t expert, const float* input,
                           uint32_t columns, float* output, uint32_t rows) {
  const TensorRecord& t = deepseek4_tensor(rt, tensor);
  const uint8_t* data = tensor_data(*rt.model, t);
  const uint64_t first = static_cast<uint64_t>(expert) * rows;
  const int32_t n = static_cast<int32_t>(columns);
  deepseek4_parallel_rows(rows, columns, [&](int64_t i) {
    output[i] = weight_row_dot(data, t.type, input, n, first + static_cast<uint64_t>(i));
  });
}

}  // namespace tembrisol::v2
