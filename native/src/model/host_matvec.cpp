/*
 * Computes matrix-vector products on the host, directly from a model's weight bytes. Each entry
 * point checks its arguments and finds the tensor by name. It then checks the tensor's shape
 * against the caller's cols and rows and confirms the host can decode the weight type. Finally it
 * forms each output as one weight_row_dot over a single row. Rows are addressed by a flat index
 * across the whole tensor, with dims[0] as the row length, dims[1] as the row count and dims[2],
 * when present, as the expert count. Every refusal throws a text that gives the tensor's name,
 * dims and type.
 */
#include "model/host_matvec.h"

#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "quant/ggml_types.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// This is a linear scan where the first record with the name wins. Unlike find_tensor, a missing
// name throws instead of returning null.
const TensorRecord& find_named_tensor(const TembrisolV2Model& model, const char* name) {
  for (const TensorRecord& t : model.tensors) {
    if (t.name == name) return t;
  }
  fail(std::string("tensor not found: ") + name);
}

// "blk.0.ffn_up.weight is [64, 128] Q8_0", for the refusals below.
std::string described(const TensorRecord& t) {
  std::string dims;
  for (size_t i = 0; i < t.dims.size(); ++i) dims += (i ? ", " : "") + std::to_string(t.dims[i]);
  const char* type = ggml_type_name(t.type);
  // A type without a GGML name is shown by its numeric id instead.
  return t.name + " is [" + dims + "] " + (type != nullptr ? type : ggml_type_id_text(static_cast<int32_t>(t.type)));
}

std::string asked(int64_t cols, int64_t rows) {
  return "; asked for " + std::to_string(rows) + " rows of " + std::to_string(cols) + " columns";
}

// A negative requested size never matches, so it is refused as a shape mismatch instead of being
// converted to a huge unsigned value. The callers check dims.size() before passing i.
bool dim_is(const TensorRecord& t, size_t i, int64_t value) {
  return value >= 0 && t.dims[i] == static_cast<uint64_t>(value);
}

}  // namespace

void host_matvec(const TembrisolV2Model* model, const char* name, const float* x, int32_t cols,
                 float* y, int32_t rows) {
  check_arguments("matvec arguments are required", {{model == nullptr, "the model is null"},
                                                    {name == nullptr, "the tensor name is null"},
                                                    {x == nullptr, "x is null"},
                                                    {y == nullptr, "y is null"}});
  const TensorRecord& t = find_named_tensor(*model, name);
  if (t.dims.size() != 2) fail("matvec needs a 2D tensor: " + described(t));
  // The tensor must be exactly {cols, rows}; a larger tensor is refused rather than read in part.
  if (!dim_is(t, 0, cols) || !dim_is(t, 1, rows)) {
    fail("matvec shape does not match the tensor: " + described(t) + asked(cols, rows));
  }
  if (!weight_type_host_decodable(t.type)) fail("matvec cannot decode this weight type: " + described(t));
  const uint8_t* data = tensor_data(*model, t);
  // The row index is passed as uint64_t so that weight_row_dot can locate row i among the tensor's
  // encoded blocks.
  for (int32_t i = 0; i < rows; ++i) y[i] = weight_row_dot(data, t.type, x, cols, uint64_t(i));
}

void host_grouped_matvec(const TembrisolV2Model* model, const char* name, const float* x,
                         int32_t cols, float* y, int32_t rows, int32_t groups) {
  check_arguments("grouped matvec arguments are invalid", {{model == nullptr, "the model is null"},
                                                           {name == nullptr, "the tensor name is null"},
                                                           {x == nullptr, "the inputs are null"},
                                                           {y == nullptr, "the outputs are null"},
                                                           {cols <= 0, "cols is not positive"},
                                                           {rows <= 0, "group_rows is not positive"},
                                                           {groups <= 0, "groups is not positive"}});
  const TensorRecord& t = find_named_tensor(*model, name);
  // The product is computed in 64 bits: rows 65536 times groups 65536 is 2^32, which would
  // overflow int32_t.
  const int64_t total_rows = int64_t{rows} * groups;
  if (t.dims.size() != 2 || !dim_is(t, 0, cols) || !dim_is(t, 1, total_rows)) {
    fail("grouped matvec shape does not match the tensor: " + described(t) + asked(cols, total_rows));
  }
  if (!weight_type_host_decodable(t.type)) fail("grouped matvec cannot decode this weight type: " + described(t));
  const uint8_t* data = tensor_data(*model, t);
  for (int64_t g = 0; g < groups; ++g) {
    // Each group reads its own cols-long slice of x; for example, g = 2 with cols = 64 starts at x
    // + 128.
    const float* input = x + g * cols;
    for (int64_t j = 0; j < rows; ++j) {
      // The same flat index selects both the weight row and the output slot; for example, rows =
      // 4, g = 2, j = 1 gives row 9.
      const uint64_t row = uint64_t(g * rows + j);
      y[row] = weight_row_dot(data, t.type, input, cols, row);
    }
  }
}

void host_expert_matvec(const TembrisolV2Model* model, const char* name, int32_t expert,
                        const float* x, int32_t cols, float* y, int32_t rows) {
  check_arguments("expert matvec arguments are invalid", {{model == nullptr, "the model is null"},
                                                          {name == nullptr, "the tensor name is null"},
                                                          {x == nullptr, "x is null"},
                                                          {y == nullptr, "y is null"},
                                                          {expert < 0, "expert is negative"},
                                                          {cols <= 0, "cols is not positive"},
                                                          {rows <= 0, "rows is not positive"}});
  const TensorRecord& t = find_named_tensor(*model, name);
  if (t.dims.size() != 3 || !dim_is(t, 0, cols) || !dim_is(t, 1, rows)) {
    fail("expert matvec shape does not match the tensor: " + described(t) + asked(cols, rows));
  }
  // The expert index is checked only after the shape passes, so dims[2] exists here.
  if (uint64_t(expert) >= t.dims[2]) {
    fail("expert index is out of range: expert " + std::to_string(expert) + " of " + std::to_string(t.dims[2]) +
         " in " + t.name);
  }
  if (!weight_type_host_decodable(t.type)) fail("expert matvec cannot decode this weight type: " + described(t));
  const uint8_t* data = tensor_data(*model, t);
  // Experts' rows are contiguous in the flat row order; for example, expert 3 with 128 rows starts
  // at row 384.
  const uint64_t first = uint64_t(expert) * uint64_t(rows);
  for (int32_t i = 0; i < rows; ++i) y[i] = weight_row_dot(data, t.type, x, cols, first + i);
}

}  // namespace tembrisol::v2
