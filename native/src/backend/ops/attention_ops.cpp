/*
 * Implements the attention operators. Portable kernels handle attention and KV-cache appends.
 * cuBLAS paths for 16-bit KV caches chain conversion and softmax kernels with strided-batched
 * GEMMs on the caller's stream. Those paths hold the GPU state mutex for the whole call, because
 * the shared cuBLAS handle is bound to the caller's stream and must stay bound through the
 * sequence. Prefill walks queries in tiles and keys in blocks, keeping a running softmax state and
 * an f32 accumulator rescaled between blocks, then writes each tile out. An environment switch
 * turns on a profile that times each phase with two shared events and prints totals every 32
 * calls.
 */
#include "backend/ops/attention_ops.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <cstdio>
#include <mutex>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_state.h"
#include "backend/ops/op_launch.h"
#include "platform/environment.h"

namespace tembrisol::v2 {
namespace {

constexpr int kElementF16 = 1;
constexpr int kElementBf16 = 2;
// f16 and bf16 elements are both two bytes wide.
constexpr uint64_t kElementBytes = 2;

bool head_layout_valid(int heads, int kv_heads, int head_dim) {
  // Each KV head serves heads / kv_heads query heads, so heads must divide evenly; heads 32 with
  // kv_heads 8 gives groups of 4.
  return heads > 0 && kv_heads > 0 && head_dim > 0 && heads % kv_heads == 0;
}

// Device address of element `index` of a 16-bit array.
const void* element_16(const void* base, int64_t index) {
  // The index counts elements, so first 10 with head_dim 128 gives element 1280, which is byte
  // offset 2560.
  return reinterpret_cast<const void*>(device_address(base) + static_cast<uint64_t>(index) * kElementBytes);
}

// One strided-batched GEMM of the attention products (f32 alpha and beta,
// f32 compute, the default tensor-op algorithm).
struct BatchedGemm {
  int transa, transb;
  int m, n, k;
  float alpha;
  const void* a;
  int a_type, lda;
  // The strides are element counts between consecutive batch matrices, as strided-batched cuBLAS
  // takes them.
  long long stride_a;
  const void* b;
  int b_type, ldb;
  long long stride_b;
  float beta;
  void* c;
  int c_type, ldc;
  long long stride_c;
  // The callers use one batch entry per KV head.
  int batch;
};

// True only for status 0. Uses the process-wide handle, whose stream the caller must set first.
bool run_gemm(const BatchedGemm& g) {
  const CublasApi& blas = cublas_api();
  return blas.cublasGemmStridedBatchedEx(blas.handle, g.transa, g.transb, g.m, g.n, g.k, &g.alpha, g.a, g.a_type,
                                         g.lda, g.stride_a, g.b, g.b_type, g.ldb, g.stride_b, &g.beta, g.c,
                                         g.c_type, g.ldc, g.stride_c, g.batch, kCublasCompute32F,
                                         kCublasGemmDefaultTensorOp) == 0;
}

// The prefill profile: phase totals in milliseconds, process-wide, guarded
// by the GPU state mutex.
enum AttnPhase { kPack, kQkGemm, kSoftmax, kRescale, kPvGemm, kUnpack, kPhaseCount };

struct AttnProfile {
  std::optional<bool> requested;  // TEMBRISOL_ATTN_PROFILE, read once
  CUevent start = nullptr;
  CUevent stop = nullptr;
  // Milliseconds accumulated per AttnPhase since process start or the last reset.
  double totals[kPhaseCount] = {};
  // Counts prefill calls made with profiling requested; it drives the print on every 32nd call.
  int calls = 0;
};

AttnProfile& attn_profile() {
  static AttnProfile* profile = new AttnProfile();
  return *profile;
}

bool attn_profile_requested() {
  AttnProfile& p = attn_profile();
  // The variable is read on the first call only; later changes to the environment are ignored.
  if (!p.requested) p.requested = env_switch_set("TEMBRISOL_ATTN_PROFILE");
  return *p.requested;
}

// Times one phase on the caller's stream when profiling is on: start event
// before the work, stop event after it, wait, add the elapsed time.
class PhaseTimer {
 public:
  // When off, every method returns without touching the driver.
  PhaseTimer(bool on, CUstream stream) : on_(on), stream_(stream) {}
  void begin() {
    if (on_) cuda_driver().cuEventRecord(attn_profile().start, stream_);
  }
  // The host waits on the stop event, so profiling serialises each phase. A failed record, sync or
  // elapsed call drops that phase's time instead of failing the operator.
  void end(AttnPhase phase) {
    if (!on_) return;
    const CudaDriverApi& cu = cuda_driver();
    AttnProfile& p = attn_profile();
    float ms = 0.0f;
    if (cu.cuEventRecord(p.stop, stream_) == kCudaSuccess && cu.cuEventSynchronize(p.stop) == kCudaSuccess &&
        cu.cuEventElapsedTime(&ms, p.start, p.stop) == kCudaSuccess)
      p.totals[phase] += ms;
  }

 private:
  bool on_;
  CUstream stream_;
};

// Creates timed events lazily, since elapsed time needs timing enabled. A failed create leaves the
// event null and is retried next call; without both events the call runs unprofiled.
bool profile_events_ready() {
  AttnProfile& p = attn_profile();
  const CudaDriverApi& cu = cuda_driver();
  if (!p.start && cu.cuEventCreate(&p.start, 0) != kCudaSuccess) p.start = nullptr;
  if (!p.stop && cu.cuEventCreate(&p.stop, 0) != kCudaSuccess) p.stop = nullptr;
  return p.start && p.stop;
}

}  // namespace

int attention_portable(const float* query, const float* keys, const float* values, float* output, int heads,
                       int kv_heads, int head_dim, int tokens, int capacity, float scale) {
  const KernelHandle handle = required_kernel(RequiredKernel::KvAttention);
  // -1 both when no compile has bound the kernel and when the arguments are invalid.
  if (handle == 0) return -1;
  if (!query || !keys || !values || !output || !head_layout_valid(heads, kv_heads, head_dim) || tokens <= 0 ||
      capacity < tokens)
    return -1;
  // Addresses of the parameters, in the kernel's parameter order; they stay alive for the launch
  // call.
  void* args[] = {&query, &keys, &values, &output, &heads, &kv_heads, &head_dim, &tokens, &capacity, &scale};
  // Launches with extents heads and 1 on the null stream.
  return launch_operator(handle, static_cast<uint64_t>(heads), 1, nullptr, args);
}

int kv_append_portable(const float* current_keys, const float* current_values, float* cache_keys,
                       float* cache_values, int kv_heads, int head_dim, int position, int capacity) {
  const KernelHandle handle = required_kernel(RequiredKernel::KvAppend);
  if (handle == 0) return -1;
  // position names the cache slot to write, so it must lie in [0, capacity); with capacity 4096,
  // position 4096 is rejected.
  if (!current_keys || !current_values || !cache_keys || !cache_values || kv_heads <= 0 || head_dim <= 0 ||
      position < 0 || position >= capacity)
    return -1;
  void* args[] = {&current_keys, &current_values, &cache_keys, &cache_values,
                  &kv_heads,     &head_dim,       &position,   &capacity};
  return launch_operator(handle, static_cast<uint64_t>(kv_heads), 1, nullptr, args);
}

int attention_16bit_cublas(int element_type, const float* query, void* query16, const void* keys,
                           const void* values, void* scores, float* output, void* stream, int heads,
                           int kv_heads, int head_dim, int tokens, int capacity, int first, float scale) {
  if (element_type != kElementF16 && element_type != kElementBf16) return -1;
  // With the CPU backend selected, it returns -1 before taking the GPU state mutex.
  if (backend_is_cpu()) return -1;
  GpuSharedState& shared = gpu_shared_state();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // Return codes: -1 bad input or no CUDA/cuBLAS, -2 stream bind, -3 kernel not compiled, then -4
  // through -7 for conversion, scores GEMM, softmax and output GEMM.
  if (!query || !query16 || !keys || !values || !scores || !output) return -1;
  if (!head_layout_valid(heads, kv_heads, head_dim) || tokens <= 0 || capacity < tokens || first < 0 ||
      static_cast<int64_t>(first) + tokens > capacity)
    return -1;
  // The query conversion counts its elements in an int.
  const int64_t query_elements = static_cast<int64_t>(heads) * head_dim;
  if (query_elements > INT32_MAX) return -1;
  if (!ensure_cuda_context() || !load_cublas()) return -1;
  const CublasApi& blas = cublas_api();
  // Binds the shared handle to the caller's stream, so the GEMMs queue behind the kernels launched
  // on that stream.
  if (blas.cublasSetStream(blas.handle, cuda_stream(stream)) != 0) return -2;

  const bool f16 = element_type == kElementF16;
  const KernelHandle convert = find_kernel(f16 ? "qwen_attention_query_f16" : "qwen_attention_query_bf16");
  const KernelHandle softmax = find_kernel(f16 ? "kv_attention_softmax_f16" : "kv_attention_softmax_bf16");
  if (convert == 0 || softmax == 0) return -3;

  int elements = static_cast<int>(query_elements);
  {
    void* args[] = {&query, &query16, &elements};
    // One 256-wide block per 256 elements: 32 heads of 128 give 4096 elements and 16 blocks.
    if (launch_operator(convert, ceil_div(static_cast<uint64_t>(elements), 256), 1, stream, args) != 0) return -4;
  }
  const int type = f16 ? kCudaR16F : kCudaR16BF;
  const int groups = heads / kv_heads;
  // Each KV head's cache region is head_dim * capacity elements, so a batch step moves to the next
  // KV head.
  const long long cache_stride = static_cast<long long>(head_dim) * capacity;
  // Visible keys start at cache position first; with first 10 and head_dim 128 the offset is 1280
  // elements.
  const int64_t offset = static_cast<int64_t>(first) * head_dim;
  // Scores of every query head of a KV head against the visible keys.
  const BatchedGemm scores_gemm{kCublasOpT, kCublasOpN, tokens, groups, head_dim, scale,
                                element_16(keys, offset), type, head_dim, cache_stride,
                                query16, type, head_dim, static_cast<long long>(head_dim) * groups,
                                0.0f, scores, type, tokens, static_cast<long long>(groups) * tokens, kv_heads};
  // Per KV head, the transposed keys times the head's group of query vectors give a tokens x
  // groups block scaled by scale. With groups 4 and tokens 100, each batch entry writes 400
  // scores, 400 apart.
  if (!run_gemm(scores_gemm)) return -5;
  {
    void* args[] = {&scores, &heads, &tokens};
    // The softmax runs over one query head per block and normalises the scores in place; the
    // output GEMM then reads them as probabilities.
    if (launch_operator(softmax, static_cast<uint64_t>(heads), 1, stream, args) != 0) return -6;
  }
  const BatchedGemm output_gemm{kCublasOpN, kCublasOpN, head_dim, groups, tokens, 1.0f,
                                element_16(values, offset), type, head_dim, cache_stride,
                                scores, type, tokens, static_cast<long long>(groups) * tokens,
                                0.0f, output, kCudaR32F, head_dim, static_cast<long long>(head_dim) * groups,
                                kv_heads};
  // Per KV head, values (head_dim x tokens) times probabilities (tokens x groups) give head_dim x
  // groups f32 results straight into output. A beta of 0 overwrites whatever output held.
  if (!run_gemm(output_gemm)) return -7;
  return 0;
}

int attention_prefill_cublas(int element_type, const float* queries, const float* gates, const void* keys,
                             const void* values, void* packed, float* scores, void* probabilities,
                             float* accumulator, float* state, float* output, void* stream, int heads,
                             int kv_heads, int head_dim, int rows, int capacity, int base_position,
                             int tile_rows, int key_block, float scale, int gate) {
  if (element_type != kElementF16 && element_type != kElementBf16) return -1;
  if (backend_is_cpu()) return -1;
  GpuSharedState& shared = gpu_shared_state();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!queries || !gates || !keys || !values || !packed || !scores || !probabilities || !accumulator || !state ||
      !output)
    return -1;
  if (!head_layout_valid(heads, kv_heads, head_dim) || rows <= 0 || capacity <= 0 || base_position < 0 ||
      static_cast<int64_t>(base_position) + rows > capacity || tile_rows <= 0 || key_block <= 0)
    return -1;
  // Element counts of one tile and the state slots go to the kernels and
  // GEMMs as ints.
  const int64_t tile = std::min<int64_t>(tile_rows, rows);
  // Example: tile 512, heads 32, head_dim 128 gives 2,097,152 elements, well below INT32_MAX.
  if (tile * heads * head_dim > INT32_MAX || static_cast<int64_t>(key_block) * tile * heads > INT32_MAX ||
      3 * tile * heads > INT32_MAX)
    return -1;
  if (!ensure_cuda_context() || !load_cublas()) return -1;
  const CublasApi& blas = cublas_api();
  if (blas.cublasSetStream(blas.handle, cuda_stream(stream)) != 0) return -2;

  const bool f16 = element_type == kElementF16;
  const KernelHandle pack = find_kernel(f16 ? "qwen_attention_prefill_pack_f16" : "qwen_attention_prefill_pack_bf16");
  const KernelHandle block_softmax =
      find_kernel(f16 ? "kv_attention_prefill_block_softmax_f16" : "kv_attention_prefill_block_softmax_bf16");
  const KernelHandle rescale_kernel = find_kernel("qwen_attention_prefill_rescale");
  const KernelHandle unpack =
      find_kernel(gate != 0 ? "qwen_attention_prefill_unpack_gate_norm" : "qwen_attention_prefill_unpack_norm");
  if (pack == 0 || block_softmax == 0 || rescale_kernel == 0 || unpack == 0) return -3;

  // The timer stays inert unless the variable is set and both events exist.
  bool profiling = attn_profile_requested() && profile_events_ready();
  PhaseTimer timer(profiling, cuda_stream(stream));
  const int type = f16 ? kCudaR16F : kCudaR16BF;
  const int groups = heads / kv_heads;
  const long long cache_stride = static_cast<long long>(head_dim) * capacity;
  // The rescale factors follow the running maxima and denominators.
  float* rescale = state + static_cast<int64_t>(tile_rows) * heads * 2;

  // With rows 1000 and tile_rows 256, tiles start at 0, 256, 512 and 768, and the last has cur
  // 232.
  for (int tile_start = 0; tile_start < rows; tile_start += tile_rows) {
    int cur = std::min(rows - tile_start, tile_rows);
    const uint64_t element_grid = ceil_div(static_cast<uint64_t>(cur) * heads * head_dim, 256);
    // Example: cur 232 with groups 4 gives 928 query columns for each KV head.
    const int columns = cur * groups;  // query columns per KV head
    timer.begin();
    {
      void* args[] = {&queries, &packed, &tile_start, &cur, &heads, &kv_heads, &head_dim};
      // Packs the tile's f32 queries into 16-bit columns per KV head, matching the columns *
      // head_dim stride of the GEMM below.
      if (launch_operator(pack, element_grid, 1, stream, args) != 0) return -4;
    }
    timer.end(kPack);
    // The key loop covers every cache position up to the tile's last row.
    const int visible_end = base_position + tile_start + cur;
    for (int block_start = 0; block_start < visible_end; block_start += key_block) {
      // With visible_end 1000 and key_block 256, the blocks are 256, 256, 256 and 232 keys.
      int bt = std::min(visible_end - block_start, key_block);
      const int64_t offset = static_cast<int64_t>(block_start) * head_dim;
      const long long block_stride = static_cast<long long>(bt) * columns;
      timer.begin();
      const BatchedGemm qk{kCublasOpT, kCublasOpN, bt, columns, head_dim, scale,
                           element_16(keys, offset), type, head_dim, cache_stride,
                           packed, type, head_dim, static_cast<long long>(columns) * head_dim,
                           0.0f, scores, kCudaR32F, bt, block_stride, kv_heads};
      // The scores come out as f32, bt x columns for each KV head.
      if (!run_gemm(qk)) return -5;
      timer.end(kQkGemm);
      timer.begin();
      {
        void* args[] = {&scores, &probabilities, &state, &rescale, &tile_start, &cur,
                        &heads,  &kv_heads,      &block_start, &bt, &base_position};
        // The grid is heads by cur. The kernel updates the running state and writes 16-bit
        // probabilities and the rescale factors for this block.
        if (launch_operator(block_softmax, static_cast<uint64_t>(heads), static_cast<uint64_t>(cur), stream,
                            args) != 0)
          return -6;
      }
      timer.end(kSoftmax);
      // The first block has no earlier partial sums, so only later blocks rescale the accumulator
      // before adding theirs.
      if (block_start > 0) {
        timer.begin();
        void* args[] = {&accumulator, &rescale, &cur, &heads, &kv_heads, &head_dim};
        if (launch_operator(rescale_kernel, element_grid, 1, stream, args) != 0) return -7;
        timer.end(kRescale);
      }
      timer.begin();
      const BatchedGemm pv{kCublasOpN, kCublasOpN, head_dim, columns, bt, 1.0f,
                           element_16(values, offset), type, head_dim, cache_stride,
                           probabilities, type, bt, block_stride,
                           block_start == 0 ? 0.0f : 1.0f, accumulator, kCudaR32F, head_dim,
                           static_cast<long long>(columns) * head_dim, kv_heads};
      // beta is 0 on the first block, which discards the previous tile's accumulator. It is 1
      // afterwards, which adds to it.
      if (!run_gemm(pv)) return -8;
      timer.end(kPvGemm);
    }
    timer.begin();
    {
      void* args[] = {&accumulator, &gates, &state, &output, &tile_start, &cur, &heads, &kv_heads, &head_dim};
      // Writes the finished tile from the accumulator and state into output; the gated variant
      // also reads gates.
      if (launch_operator(unpack, element_grid, 1, stream, args) != 0) return -9;
    }
    timer.end(kUnpack);
  }

  // Counts the call whenever profiling was requested, even if the events were unavailable and
  // nothing was timed.
  if (attn_profile_requested()) {
    AttnProfile& p = attn_profile();
    ++p.calls;
    // Prints cumulative totals since start or reset, not per 32-call window.
    if (p.calls % 32 == 0) {
      std::fprintf(stderr,
                   "[attn-profile] %d calls: pack %.1f  qk-gemm %.1f  softmax %.1f  rescale %.1f  pv-gemm %.1f  "
                   "unpack %.1f ms\n",
                   p.calls, p.totals[kPack], p.totals[kQkGemm], p.totals[kSoftmax], p.totals[kRescale],
                   p.totals[kPvGemm], p.totals[kUnpack]);
    }
  }
  return 0;
}

void reset_attention_profile_for_testing() {
  AttnProfile& p = attn_profile();
  const CudaDriverApi& cu = cuda_driver();
  for (CUevent event : {p.start, p.stop})
    if (event && cu.cuEventDestroy) cu.cuEventDestroy(event);
  // Resetting requested as well makes the next call read the environment variable again.
  p = AttnProfile{};
}

}  // namespace tembrisol::v2
