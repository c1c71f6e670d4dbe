// Model and tensor exports: a handle for an opened model and read-only access
// to its records, configuration arrays, tensor table and tensor bytes.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bailing/preparation.h"
#include "capi/guard.h"
#include "errors/arguments.h"
#include "model/host_matvec.h"
#include "model/model.h"
#include "model/model_records.h"
#include "runtime/layer_window.h"
#include "tembrisol.h"

namespace {

using tembrisol::v2::capi_guard;
using tembrisol::v2::check_arguments;
using tembrisol::v2::TensorRecord;

// Throws runtime_error, which capi_guard turns into -1 with this text as the thread's last error.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Shared by the compress-ratio and target-layer exports: the total without a
// buffer, else the number of entries copied.
int copy_int_list(const std::vector<uint32_t>& list, int32_t* out, int capacity) {
  // A null buffer or a capacity of zero or less makes this a size query: nothing is written and
  // the full count is returned.
  if (out == nullptr || capacity <= 0) return static_cast<int>(list.size());
  // Otherwise at most capacity entries are copied. A 10-entry list with capacity 4 writes 4 and
  // returns 4, so the full length has to come from a size query.
  const size_t n = std::min(list.size(), static_cast<size_t>(capacity));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(list[i]);
  return static_cast<int>(n);
}

// The bounds test of the slice and view exports.
bool slice_in_bounds(const TensorRecord& t, uint64_t offset, uint64_t bytes) {
  // The test compares without ever forming offset + bytes, so the sum cannot wrap. Size 100,
  // offset 90, bytes 20 fails because 10 < 20. Offset 100 with bytes 0 passes as an empty slice at
  // the end.
  return offset <= t.size && t.size - offset >= bytes;
}

std::string slice_text(const TensorRecord& t, uint64_t offset, uint64_t bytes) {
  return std::to_string(bytes) + " bytes at offset " + std::to_string(offset) + " of " + t.name + ", which holds " +
         std::to_string(t.size);
}

}  // namespace

TEMBRISOL_API int tembrisol_v2_model_open(const char* path, TembrisolV2Model** out) {
  return capi_guard([&] {
    check_arguments("path and output are required", {{path == nullptr, "path is null"}, {out == nullptr, "out is null"}});
    // open_model returns an owner that is released only on success. If open_bailing_model throws,
    // the model is freed as the exception leaves, and the error is rethrown as a ModelFileError
    // naming the path.
    auto model = tembrisol::v2::open_model(path);
    try {
      tembrisol::v2::open_bailing_model(*model);
    } catch (const std::exception& e) {
      throw tembrisol::v2::ModelFileError(tembrisol::v2::naming_file(e.what(), path));
    }
    *out = model.release();
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_model_close(TembrisolV2Model* model) {
  // Runs under capi_swallow, so anything thrown during deletion is dropped and the last-error text
  // stays as it was.
  tembrisol::v2::capi_swallow([&] { delete model; });
}

TEMBRISOL_API int tembrisol_v2_model_info(const TembrisolV2Model* model, ModelInfo* out) {
  return capi_guard([&] {
    tembrisol::v2::fill_model_info(model, out);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_model_config(const TembrisolV2Model* model, ModelConfig* out) {
  return capi_guard([&] {
    tembrisol::v2::fill_model_config(model, out);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_model_chat_template(const TembrisolV2Model* model, char* buffer, uint64_t capacity, uint64_t* length) {
  return capi_guard([&] {
    check_arguments("invalid model chat-template arguments",
                    {{model == nullptr, "the model is null"}, {length == nullptr, "length is null"}});
    const std::string& text = model->chat_template;
    *length = text.size();
    if (buffer == nullptr || capacity == 0) return 0;
    // The buffer must also hold the NUL. A 10-character template needs capacity 11; at capacity 10
    // the call fails, with *length already set to 10.
    if (text.size() >= capacity) {
      fail("chat-template output buffer is too small: the template and its NUL need " +
           std::to_string(text.size() + 1) + " bytes, the buffer holds " + std::to_string(capacity));
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_model_compress_ratios(const TembrisolV2Model* model, int32_t* out, int capacity) {
  return capi_guard([&] {
    if (model == nullptr) fail("invalid model handle");
    // The count travels back as the guard's return value, so with a buffer the result is the
    // number copied rather than 0.
    return copy_int_list(model->config.compress_ratios, out, capacity);
  });
}

TEMBRISOL_API int tembrisol_v2_model_target_layers(const TembrisolV2Model* model, int32_t* out, int capacity) {
  return capi_guard([&] {
    if (model == nullptr) fail("invalid model handle");
    return copy_int_list(model->config.target_layers, out, capacity);
  });
}

TEMBRISOL_API int tembrisol_v2_model_attention_window(const TembrisolV2Model* model, int layer, int* out) {
  return capi_guard([&] {
    check_arguments("invalid model attention-window handle",
                    {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
    *out = static_cast<int>(
        tembrisol::v2::layer_attention_window(*model, static_cast<uint32_t>(layer)));
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_model_attach_mtp(TembrisolV2Model* model, const char* path) {
  return capi_guard([&] {
    tembrisol::v2::attach_mtp_sidecar(model, path);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_tensor_find(const TembrisolV2Model* model, const char* name, TensorInfo* out) {
  return capi_guard([&] {
    check_arguments("invalid tensor lookup", {{model == nullptr, "the model is null"},
                                              {name == nullptr, "the name is null"},
                                              {out == nullptr, "out is null"}});
    // Names must match in both length and bytes, so a prefix of a longer tensor name does not
    // match. The first record in table order with that name wins.
    const size_t length = std::strlen(name);
    for (const TensorRecord& t : model->tensors) {
      if (t.name.size() == length && std::memcmp(t.name.data(), name, length) == 0) {
        return tembrisol::v2::fill_tensor_info(t, out);
      }
    }
    // fail never returns, so the lambda needs no return after the loop.
    fail(std::string("tensor not found: ") + name);
  });
}

TEMBRISOL_API int tembrisol_v2_tensor_info(const TembrisolV2Model* model, uint64_t index, TensorInfo* out) {
  return capi_guard([&] {
    check_arguments("tensor index out of range", {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
    // The index is checked here, so tensor_at only ever sees indices below tensor_count.
    if (index >= model->tensor_count()) {
      fail("tensor index out of range: " + std::to_string(index) + " is past the model's " +
           std::to_string(model->tensor_count()) + " tensors");
    }
    return tembrisol::v2::fill_tensor_info(*model->tensor_at(index), out);
  });
}

TEMBRISOL_API int tembrisol_v2_tensor_read(const TembrisolV2Model* model, uint64_t index, void* dst, uint64_t dst_bytes) {
  return capi_guard([&] {
    if (model == nullptr) fail("invalid tensor read: no model");
    // read_tensor only signals failure. The checks below just pick the message: a past-the-end
    // index first, then a null destination, and otherwise a size mismatch.
    if (model->read_tensor(index, dst, dst_bytes) != 0) {
      // Say which check refused, with the size a buffer needs.
      const uint64_t count = model->tensor_count();
      if (index >= count) {
        fail("invalid tensor read: index " + std::to_string(index) + " is past the model's " +
             std::to_string(count) + " tensors");
      }
      const TensorRecord& t = *model->tensor_at(index);
      if (dst == nullptr) fail("invalid tensor read: no destination buffer for " + t.name);
      fail("invalid tensor read: " + t.name + " needs a buffer of " + std::to_string(t.size) +
           " bytes, given " + std::to_string(dst_bytes));
    }
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_tensor_read_slice(const TembrisolV2Model* model, uint64_t index, uint64_t offset, void* dst, uint64_t bytes) {
  return capi_guard([&] {
    check_arguments("invalid tensor slice read", {{model == nullptr, "the model is null"}, {dst == nullptr, "dst is null"}});
    if (index >= model->tensor_count()) {
      fail("invalid tensor slice read: index " + std::to_string(index) + " is past the model's " +
           std::to_string(model->tensor_count()) + " tensors");
    }
    const TensorRecord& t = *model->tensor_at(index);
    if (!slice_in_bounds(t, offset, bytes)) fail("tensor slice is out of bounds: " + slice_text(t, offset, bytes));
    // Copies bytes bytes, starting offset bytes into the tensor's data, only after the bounds
    // test. A zero-byte read copies nothing, but dst must still be non-null.
    std::memcpy(dst, tembrisol::v2::tensor_data(*model, t) + offset, static_cast<size_t>(bytes));
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_tensor_view(const TembrisolV2Model* model, uint64_t index, uint64_t offset, uint64_t bytes, const void** out) {
  return capi_guard([&] {
    check_arguments("invalid tensor view", {{model == nullptr, "the model is null"}, {out == nullptr, "out is null"}});
    if (index >= model->tensor_count()) {
      fail("invalid tensor view: index " + std::to_string(index) + " is past the model's " +
           std::to_string(model->tensor_count()) + " tensors");
    }
    const TensorRecord& t = *model->tensor_at(index);
    if (!slice_in_bounds(t, offset, bytes)) fail("tensor view is out of bounds: " + slice_text(t, offset, bytes));
    *out = tembrisol::v2::tensor_data(*model, t) + offset;
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_matvec(const TembrisolV2Model* model, const char* tensor_name, const float* x, int cols, float* y, int rows) {
  return capi_guard([&] {
    // Any argument checks are left to host_matvec; the export only turns its exceptions into -1
    // and the thread's text.
    tembrisol::v2::host_matvec(model, tensor_name, x, cols, y, rows);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_grouped_matvec(const TembrisolV2Model* model, const char* tensor_name, const float* inputs, int cols, float* outputs, int group_rows, int groups) {
  return capi_guard([&] {
    // Same pattern as tembrisol_v2_matvec: all arguments go unchanged to host_grouped_matvec under
    // the guard.
    tembrisol::v2::host_grouped_matvec(model, tensor_name, inputs, cols, outputs, group_rows, groups);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_expert_matvec(const TembrisolV2Model* model, const char* tensor_name, int expert, const float* x, int cols, float* y, int rows) {
  return capi_guard([&] {
    tembrisol::v2::host_expert_matvec(model, tensor_name, expert, x, cols, y, rows);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_hf_quant_options(const char* checkpoint_folder, QuantOption* out, uint32_t capacity, int32_t* count) {
  return capi_guard([&] {
    // list_hf_quant_options is the only thing that fills out and count; this export returns 0 or
    // the guard's -1.
    tembrisol::v2::list_hf_quant_options(checkpoint_folder, out, capacity, count);
    return 0;
  });
}
