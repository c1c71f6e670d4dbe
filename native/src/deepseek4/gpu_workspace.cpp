/*
 * Builds and runs the device side of the DeepSeek4 runtime. enable_deepseek4_gpu uploads the
 * resident dense weights, sizes the scratch buffers and an optional routed-expert cache arena, and
 * keeps them in a shared Deepseek4DeviceState that another runtime on the same model may borrow.
 * The deepseek4_try_* products return false when a tensor is not resident or a buffer is too
 * small, so the caller can use the host instead. Once device work has started, though, any failure
 * throws. Each product uploads into the shared input buffer, computes into output or batch_output,
 * downloads the result and syncs the default stream before returning.
 */
#include "deepseek4/gpu_workspace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/gpu/gpu_device.h"
#include "deepseek4/device_kernels.h"
#include "deepseek4/runtime.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/ggml_types.h"
#include "runtime/memory_plan.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kCacheReserve = 768 * kMiB;  // device memory the cache leaves free

// Only the exact text "off" turns a switch off; unset or any other value leaves it on.
bool switch_is_off(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "off") == 0;
}

bool batching_on() {
  // Read once on first use, so later changes to the environment are not seen.
  static const bool on = !switch_is_off("TEMBRISOL_DS4_BATCH");
  return on;
}

bool query_chain_on() {
  static const bool on = !switch_is_off("TEMBRISOL_DS4_QUERY_CHAIN");
  return on;
}

// Shared-expert tensors are uploaded unless TEMBRISOL_DS4_SHEXP is exactly "cpu"; the value is
// read once.
bool shared_experts_resident() {
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_DS4_SHEXP");
    return !(v != nullptr && std::strcmp(v, "cpu") == 0);
  }();
  return on;
}

// Only these types are uploaded. Others stay off the device, so the products below find no device
// copy and return false for them.
bool resident_type(GgmlType t) {
  return t == GgmlType::F32 || t == GgmlType::Q8_0 || t == GgmlType::Q6_K || t == GgmlType::BF16;
}

// Bytes the tensor's shape takes (rows of whole blocks); the record's size
// also counts the alignment padding before the next tensor.
uint64_t shape_bytes(const TensorRecord& t) {
  // Without dims, or for a type whose row size is unknown, the record's whole size is used.
  // Otherwise a Q8_0 tensor of 4096 x 1024 gives 1024 rows of 128 blocks x 34 bytes = 4,456,448
  // bytes, never more than the record's size.
  if (t.dims.empty()) return t.size;
  uint32_t block_values = 0;
  const uint64_t row = tensor_row_bytes(t.type, t.dims[0], &block_values);
  if (block_values == 0 || row == 0) return t.size;
  uint64_t rows = 1;
  for (size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
  return std::min(row * rows, t.size);
}

// Nulls the pointer after freeing it, so the destructor can run after a partial failure without
// freeing anything twice.
void free_device(void*& pointer) noexcept {
  if (pointer != nullptr) tembrisol_gpu_free(pointer);
  pointer = nullptr;
}

// The tensors the layer forward multiplies most, ascending, present ones
// only.
std::vector<int64_t> candidate_tensors(const Deepseek4Runtime& rt) {
  std::vector<int64_t> handles;
  for (const Deepseek4Layer& l : rt.layers) {
    for (int64_t h : {l.attn_q_a, l.attn_q_a_norm, l.attn_q_b, l.attn_kv, l.attn_output_b, l.compressor_kv,
                      l.compressor_gate, l.ffn_gate_inp, l.indexer_proj, l.indexer_q_b, l.indexer_compressor_kv,
                      l.indexer_compressor_gate, l.attn_output_a}) {
      handles.push_back(h);
    }
    if (shared_experts_resident()) {
      for (int64_t h : {l.ffn_gate_shexp, l.ffn_up_shexp, l.ffn_down_shexp}) handles.push_back(h);
    }
  }
  handles.push_back(rt.output);
  // Absent tensors carry -1 and are dropped. Sorting and unique leave one entry per handle, so a
  // tensor named by several layers is uploaded once.
  handles.erase(std::remove(handles.begin(), handles.end(), int64_t{-1}), handles.end());
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

// The expert cache's slot size: the largest gate + up + down slice of any
// layer, rounded up to a multiple of 256.
uint64_t expert_slot_bytes(const Deepseek4Runtime& rt) {
  uint64_t largest = 0;
  for (const Deepseek4Layer& l : rt.layers) {
    const uint64_t bytes = expert_slice_bytes(deepseek4_tensor(rt, l.ffn_gate_exps), rt.experts) +
                           expert_slice_bytes(deepseek4_tensor(rt, l.ffn_up_exps), rt.experts) +
                           expert_slice_bytes(deepseek4_tensor(rt, l.ffn_down_exps), rt.experts);
    largest = std::max(largest, bytes);
  }
  // For example, a largest slice of 1000 bytes gives a slot of 1024 bytes.
  return (largest + 255) / 256 * 256;
}

// The budget is the smaller of two figures: free device memory less the 768 MiB reserve, and the
// MiB setting. It is split into equal slots and then spread across layers. A 4096 MiB budget with
// 3 MiB slots and 43 layers gives 4294967296 / 3145728 = 1365 slots, then 31 per layer.
void size_expert_cache(const Deepseek4Runtime& rt, int device, Deepseek4ExpertCache& cache) {
  const uint64_t layers = rt.layers.size();
  cache.slot_bytes = layers != 0 ? expert_slot_bytes(rt) : 0;
  const uint64_t budget = deepseek4_expert_cache_budget_mib();
  const DeviceFigures figures = probe_device(device);
  const uint64_t free = figures.free_bytes > kCacheReserve ? figures.free_bytes - kCacheReserve : 0;
  if (cache.slot_bytes == 0 || layers == 0) return;
  // Saturates instead of wrapping when the MiB setting is huge.
  const uint64_t budget_bytes = budget > UINT64_MAX / kMiB ? UINT64_MAX : budget * kMiB;
  const uint64_t per_layer = std::min(free, budget_bytes) / cache.slot_bytes / layers;
  cache.slots_per_layer = static_cast<uint32_t>(std::min<uint64_t>(per_layer, UINT32_MAX));
  // Fewer slots than top_k cannot hold one token's experts, so no arena is allocated.
  // slots_per_layer stays set, but enable_deepseek4_gpu clears the slot list when the arena is
  // null.
  if (cache.slots_per_layer < rt.top_k) return;
  const uint64_t bytes = layers * cache.slots_per_layer * cache.slot_bytes;
  void* arena = nullptr;
  if (tembrisol_gpu_alloc(bytes, &arena) != 0 || arena == nullptr) {
    cache.slots_per_layer = 0;  // no arena: the cache is simply off
    return;
  }
  cache.arena = arena;
  cache.arena_bytes = bytes;
}

// Rows and columns of a resident tensor as the products read it.
struct TensorShape {
  uint64_t columns = 0;
  uint64_t rows = 1;
};
// columns is the first dim and rows the product of the rest, so a 1-D tensor is one row.
TensorShape shape_of(const TensorRecord& t) {
  TensorShape s;
  if (!t.dims.empty()) s.columns = t.dims[0];
  for (size_t i = 1; i < t.dims.size(); ++i) s.rows *= t.dims[i];
  return s;
}

// Dereferences the shared state without a check. The callers here test gpu.enabled first, and
// deepseek4_device_query_chain relies on deepseek4_query_chain_ready having done so.
Deepseek4DeviceState& device_state(const Deepseek4Runtime& rt) { return *rt.gpu.state; }

// A null stream selects the default stream, where every upload, launch and download in this file
// is queued.
int sync_default_stream() { return tembrisol_gpu_stream_sync(nullptr); }

}  // namespace

// Unset or "off" disables the cache, and a text that is not a whole number also gives 0.
uint64_t deepseek4_expert_cache_budget_mib() {
  const char* v = std::getenv("TEMBRISOL_DS4_EXPERT_CACHE_MIB");
  if (v == nullptr || std::strcmp(v, "off") == 0) return 0;
  static const WholeRule rule{.otherwise = "no expert cache", .want = "\"off\" or a whole number of 0 or more"};
  return static_cast<uint64_t>(whole_from("TEMBRISOL_DS4_EXPERT_CACHE_MIB", v, rule).value_or(0));
}

// Frees every device allocation the state holds; it runs when the last runtime holding the state
// lets it go.
Deepseek4DeviceState::~Deepseek4DeviceState() {
  for (auto& [handle, pointer] : device_tensors) free_device(pointer);
  device_tensors.clear();
  free_device(input);
  free_device(output);
  free_device(batch_output);
  free_device(cache.arena);
}

void enable_deepseek4_gpu(Deepseek4Runtime* rt, int device) {
  if (rt == nullptr) fail("invalid runtime");
  // A second call on an enabled runtime does nothing and keeps the first workspace.
  if (rt->gpu.enabled != 0) return;
  if (const int status = tembrisol_gpu_init(device); status != 0) {
    fail("failed to initialize CUDA: " + gpu_init_refusal(status, device));
  }
  compile_ds4_kernels(device);

  // Everything allocated below belongs to `state`, whose destructor frees it
  // when a step fails.
  auto state = std::make_shared<Deepseek4DeviceState>();
  // widest and most_rows track the largest column and row counts among the uploaded tensors, to
  // size the scratch buffers.
  uint64_t widest = 0, most_rows = 0;
  for (int64_t handle : candidate_tensors(*rt)) {
    const TensorRecord& t = deepseek4_tensor(*rt, handle);
    if (!resident_type(t.type)) continue;
    const uint64_t bytes = shape_bytes(t);
    void* pointer = nullptr;
    if (tembrisol_gpu_alloc(bytes, &pointer) != 0 || pointer == nullptr) {
      fail("out of device memory for the dense weights");
    }
    // The pointer is not yet stored in state, so it is freed here before the throw.
    if (tembrisol_gpu_upload_sync(pointer, tensor_data(*rt->model, t), bytes) != 0) {
      free_device(pointer);
      fail("failed to upload a dense weight");
    }
    state->device_tensors[handle] = pointer;
    state->dense_bytes += bytes;
    const TensorShape shape = shape_of(t);
    widest = std::max(widest, shape.columns);
    most_rows = std::max(most_rows, shape.rows);
  }

  const uint64_t q_width = static_cast<uint64_t>(rt->heads) * rt->head_dim;
  // input holds the widest multiplied vector or the full query, in floats. output holds one float
  // per row of the tallest tensor, and batch_output holds 8 such results.
  state->input_bytes = 4 * std::max(widest, q_width);
  state->output_bytes = 4 * most_rows;
  state->batch_output_bytes = 32 * most_rows;
  // The cached-expert launch writes a group's activated rows to the output
  // buffer and keeps its pointer block and accumulator in the batch output:
  // both are made large enough for a full group, whatever the resident
  // tensors' shapes (only small models come short).
  state->output_bytes = std::max<uint64_t>(state->output_bytes, 4ull * kDeepseek4CacheGroup * rt->expert_ffn);
  state->batch_output_bytes = std::max<uint64_t>(state->batch_output_bytes, 224 + 4ull * rt->hidden);
  // Each buffer pointer lives in state, so when one allocation fails, the destructor frees those
  // made earlier.
  for (auto [buffer, bytes] : {std::pair{&state->input, state->input_bytes},
                               std::pair{&state->output, state->output_bytes},
                               std::pair{&state->batch_output, state->batch_output_bytes}}) {
    if (tembrisol_gpu_alloc(bytes, buffer) != 0 || *buffer == nullptr) {
      *buffer = nullptr;
      fail("out of device memory for the activation buffers");
    }
  }

  size_expert_cache(*rt, device, state->cache);
  // One slot record per layer and cache slot. The list is emptied when no arena was made, so an
  // empty slot list marks the cache as off.
  state->cache.slots.assign(static_cast<uint64_t>(state->cache.slots_per_layer) * rt->layers.size(),
                            Deepseek4CacheSlot{});
  if (state->cache.arena == nullptr) state->cache.slots.clear();

  // The runtime takes the state only after every step has succeeded. On a throw the state is
  // destroyed and the runtime stays disabled.
  rt->gpu.device = device;
  rt->gpu.state = std::move(state);
  rt->gpu.enabled = 1;
  rt->gpu.owner = 1;
}

void share_deepseek4_gpu_workspace(Deepseek4Runtime* borrower, const Deepseek4Runtime* owner) {
  if (borrower == nullptr || owner == nullptr || owner->gpu.enabled == 0) {
    fail("a GPU-enabled owner runtime is required");
  }
  if (borrower->gpu.enabled != 0) fail("runtime already has a GPU workspace");
  // The borrower must use the same model and the same hidden, head and vocabulary sizes, because
  // the resident weights and buffer sizes come from the owner.
  if (borrower->model != owner->model || borrower->hidden != owner->hidden || borrower->heads != owner->heads ||
      borrower->vocab != owner->vocab) {
    fail("GPU workspace owner is incompatible");
  }
  borrower->gpu.device = owner->gpu.device;
  // Both runtimes now hold the same state object; it is freed only when the last holder releases
  // it.
  borrower->gpu.state = owner->gpu.state;
  borrower->gpu.enabled = 1;
  borrower->gpu.owner = 0;
}

void attach_deepseek4_gpu(const Deepseek4Runtime* rt) {
  if (rt == nullptr) fail("invalid runtime");
  if (rt->gpu.enabled == 0) return;
  // Initializes the runtime's device for the calling thread before it runs device products.
  if (tembrisol_gpu_init(rt->gpu.device) != 0) fail("cannot attach this thread to the CUDA context");
}

void release_deepseek4_workspace(Deepseek4Runtime& rt) noexcept {
  // Dropping this pointer frees the state only if no other runtime still holds it.
  rt.gpu.state.reset();
  rt.gpu.enabled = 0;
  rt.gpu.owner = 0;
}

bool deepseek4_try_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* x, uint32_t columns, float* y,
                                 int rows) {
  // Returning false asks the caller for the host product. That happens with no workspace, no rows,
  // a tensor that is not resident, or a vector or result too large for the buffers.
  if (rt.gpu.enabled == 0 || rows <= 0) return false;
  Deepseek4DeviceState& s = device_state(rt);
  const auto it = s.device_tensors.find(tensor);
  if (it == s.device_tensors.end()) return false;
  if (s.input_bytes < 4ull * columns || s.output_bytes < 4ull * static_cast<uint64_t>(rows)) return false;
  const uint64_t start = steady_now_ns();
  const GgmlType type = deepseek4_tensor(rt, tensor).type;
  // Upload, product, download and sync run in order on the default stream. A failed step skips the
  // rest and throws; the host fallback is not offered at this point.
  int status = tembrisol_gpu_upload(s.input, x, 4ull * columns, nullptr);
  if (status == 0) {
    status = ds4_device_matvec_by_type(static_cast<int32_t>(type), it->second, static_cast<const float*>(s.input),
                                       static_cast<float*>(s.output), static_cast<int>(columns), rows, nullptr);
  }
  if (status == 0) status = tembrisol_gpu_download(y, s.output, 4ull * static_cast<uint64_t>(rows), nullptr);
  if (status == 0) status = sync_default_stream();
  if (status != 0) fail("a device matvec failed");
  rt.gpu.device_matvecs += 1;
  rt.device_matvec_ns += steady_now_ns() - start;
  return true;
}

bool deepseek4_try_device_batch(Deepseek4Runtime& rt, const Deepseek4BatchItem* items, uint64_t count,
                                const float* x, uint32_t columns) {
  // Every item must be resident and fit before any device work starts, so a false return leaves
  // nothing half done.
  if (!batching_on() || rt.gpu.enabled == 0 || count == 0) return false;
  Deepseek4DeviceState& s = device_state(rt);
  uint64_t total_rows = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (s.device_tensors.count(items[i].tensor) == 0) return false;
    total_rows += items[i].rows;
  }
  // The items share one input vector. Their results are packed back to back in batch_output, each
  // item starting after the rows of all earlier items.
  if (s.input_bytes < 4ull * columns || s.batch_output_bytes < 4 * total_rows) return false;

  const uint64_t start = steady_now_ns();
  float* outputs = static_cast<float*>(s.batch_output);
  int status = tembrisol_gpu_upload(s.input, x, 4ull * columns, nullptr);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count && status == 0; ++i) {
    const Deepseek4BatchItem& item = items[i];
    status = ds4_device_matvec_by_type(static_cast<int32_t>(deepseek4_tensor(rt, item.tensor).type),
                                       s.device_tensors.at(item.tensor), static_cast<const float*>(s.input),
                                       outputs + offset, static_cast<int>(columns), static_cast<int>(item.rows),
                                       nullptr);
    offset += item.rows;
  }
  if (status != 0) fail("a batched device matvec failed");
  offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Deepseek4BatchItem& item = items[i];
    // Only items flagged for download are copied to the host. The others stay in batch_output,
    // such as a first item that the query chain reads on the device.
    if (item.download != 0 &&
        tembrisol_gpu_download(item.output, outputs + offset, 4ull * item.rows, nullptr) != 0) {
      fail("a batched device matvec failed");
    }
    offset += item.rows;
  }
  if (sync_default_stream() != 0) fail("a batched device matvec failed");
  rt.device_matvec_ns += steady_now_ns() - start;
  rt.gpu.device_matvecs += count;
  rt.gpu.batched_device_calls += 1;
  return true;
}

bool deepseek4_query_chain_ready(const Deepseek4Runtime& rt, const Deepseek4Layer& layer) {
  if (!query_chain_on() || rt.gpu.enabled == 0) return false;
  const Deepseek4DeviceState& s = device_state(rt);
  // The chain needs both the q_a norm weight and the q_b weight to be resident.
  return s.device_tensors.count(layer.attn_q_a_norm) != 0 && s.device_tensors.count(layer.attn_q_b) != 0;
}

void deepseek4_device_query_chain(Deepseek4Runtime& rt, const Deepseek4Layer& layer, float* query, float* q_low) {
  Deepseek4DeviceState& s = device_state(rt);
  const uint64_t q_width = static_cast<uint64_t>(rt.heads) * rt.head_dim;
  // input must hold q_rank floats and output the full query of heads x head_dim floats. Buffers
  // that are too small throw here instead of falling back.
  if (s.input_bytes < 4ull * rt.q_rank || s.output_bytes < 4 * q_width) fail("the resident query chain failed");
  // q_low is the batch's first item, at the start of the batch output.
  int status = tembrisol_gpu_rms_norm(static_cast<const float*>(s.batch_output),
                                      static_cast<const float*>(s.device_tensors.at(layer.attn_q_a_norm)),
                                      static_cast<float*>(s.input), static_cast<int>(rt.q_rank), rt.eps, 0);
  // The normed q_low left in input feeds the q_b product, whose query lands in output.
  if (status == 0) {
    status = ds4_device_matvec_by_type(static_cast<int32_t>(deepseek4_tensor(rt, layer.attn_q_b).type),
                                       s.device_tensors.at(layer.attn_q_b), static_cast<const float*>(s.input),
                                       static_cast<float*>(s.output), static_cast<int>(rt.q_rank),
                                       static_cast<int>(q_width), nullptr);
  }
  if (status == 0) status = tembrisol_gpu_download(query, s.output, 4 * q_width, nullptr);
  // The indexer reads this token's normed q_low on the host.
  if (status == 0 && layer.indexer_dim != 0) {
    status = tembrisol_gpu_download(q_low, s.input, 4ull * rt.q_rank, nullptr);
  }
  if (status == 0) status = sync_default_stream();
  if (status != 0) fail("the resident query chain failed");
  rt.gpu.device_matvecs += 1;
}

bool deepseek4_try_device_grouped_output(Deepseek4Runtime& rt, const Deepseek4Layer& layer, const float* unrotated,
                                         float* out_low) {
  if (rt.gpu.enabled == 0) return false;
  Deepseek4DeviceState& s = device_state(rt);
  const auto it = s.device_tensors.find(layer.attn_output_a);
  // The grouped kernel reads Q8_0 blocks; another resident type takes the
  // host's grouped product.
  if (it == s.device_tensors.end() || deepseek4_tensor(rt, layer.attn_output_a).type != GgmlType::Q8_0) return false;
  const uint64_t q_width = static_cast<uint64_t>(rt.heads) * rt.head_dim;
  // Each of the out_groups groups multiplies its own slice of the query, q_width / out_groups
  // floats, by out_rank rows. For example, 8 groups of rank 1024 give 8192 result rows.
  const int group_width = static_cast<int>(q_width / rt.out_groups);
  const int rows = static_cast<int>(rt.out_groups * rt.out_rank);
  if (s.input_bytes < 4 * q_width || s.output_bytes < 4ull * static_cast<uint64_t>(rows)) return false;
  int status = tembrisol_gpu_upload(s.input, unrotated, 4 * q_width, nullptr);
  if (status == 0) {
    const void* weights = it->second;
    const float* input = static_cast<const float*>(s.input);
    float* output = static_cast<float*>(s.output);
    int width = group_width, count = rows, group_rows = static_cast<int>(rt.out_rank);
    void* args[] = {&weights, &input, &output, &width, &count, &group_rows};
    // The grid gives 8 rows to each block of 256 threads, rounded up, so 8192 rows launch 1024
    // blocks. args holds pointers to the locals in the kernel's parameter order.
    status = tembrisol_gpu_launch_named("ds4_q8_grouped_matvec", static_cast<uint32_t>((rows + 7) / 8), 1, 256, 0,
                                        nullptr, args);
  }
  if (status == 0) status = tembrisol_gpu_download(out_low, s.output, 4ull * static_cast<uint64_t>(rows), nullptr);
  if (status == 0) status = sync_default_stream();
  if (status != 0) fail("the grouped device matvec failed");
  rt.gpu.device_matvecs += 1;
  return true;
}

}  // namespace tembrisol::v2
