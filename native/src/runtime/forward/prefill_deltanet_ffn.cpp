// The gated DeltaNet mixer of the rows forward and the FFN step every layer
// ends with. Long chunks run the delta rule in WY form over 64-row chunks
// (whole-chunk matrices, only the state hand-off serial); shorter ones keep
// the per-head state on chip and scan the rows; head widths other than 128
// take the row-by-row recurrence.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/grid_blocks.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/ggml_types.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/prefill_layer.h"
#include "runtime/forward/qwen4exp_rows.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/forward/rows_projection.h"
#include "runtime/numeric_settings.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Head width the chunked kernels are built for: the WY form and the on-chip scan both need it, and
// any other width takes the row-by-row recurrence.
constexpr int32_t kDeltaChunkDim = 128;
// Row threshold for the WY form on the GPU; the setting can only lower it. With the setting at 128
// the threshold is 128, at 1024 it stays 512, and unset it is 512.
constexpr int32_t kWyDefaultRows = 512;

// The fewest rows that take the chunked WY form. On the CPU backend only
// TEMBRISOL_DELTA_CHUNKED_MIN_ROWS asks for it: there the recurrence runs
// natively with the heads spread over the cores, while the WY form adds
// chunk matrices and solves for the GPU's parallelism.
int32_t chunked_min_rows() {
  // The setting is read once per process, so later changes to the environment do not reach it.
  static const std::optional<int32_t> asked = delta_chunked_min_rows_setting();
  // With the setting unset, the CPU threshold is INT32_MAX, so no row count below INT32_MAX takes
  // the WY form there.
  if (backend_is_cpu()) return asked.value_or(INT32_MAX);
  return asked ? std::min(kWyDefaultRows, *asked) : kWyDefaultRows;
}

// Read once per process; without the variable the prologue stays on.
bool prologue_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_DELTA_PROLOGUE", true);
  return on;
}

// Maps a position in the layer plan to the model's tensor record. Both lookups use .at, so a
// position outside the plan or a tensor index outside the model throws std::out_of_range.
const TensorRecord& tensor_at(const NativeRuntime& rt, const LayerPlan& plan, size_t position) {
  return rt.model->tensors.at(static_cast<size_t>(plan.tensors.at(position)));
}

// ---- the DeltaNet dump ---------------------------------------------------------

struct DumpState {
  // True once the skip count has been fetched, so the setting is read at most once.
  bool skip_read = false;
  // Eligible calls still to pass over before the one that is dumped.
  long long skip = 0;
  // Set once a dump has started, so each process dumps a single layer call at most.
  bool done = false;
};

// A function-local static, so every runtime in the process shares one dump state.
DumpState& dump_state() {
  static DumpState state;
  return state;
}

// Reads `count` floats back from the device on the main stream, waits for them, and writes them
// raw to <directory>/delta_<name>.f32. With count 0 nothing is read back and an empty file is
// still created.
void write_delta_dump(RowsForwardContext& ctx, const std::string& directory, const char* name, const float* device,
                      uint64_t count) {
  std::vector<float> values(count);
  void* stream = ctx.rt->streams.main_stream;
  if (count != 0 && (tembrisol_gpu_download(values.data(), device, count * sizeof(float), stream) != 0 ||
                     tembrisol_gpu_stream_sync(stream) != 0)) {
    throw std::runtime_error("native Qwen DeltaNet dump readback failed");
  }
  const std::string path = directory + "/delta_" + name + ".f32";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("native Qwen DeltaNet dump cannot open " + path);
  const size_t written = count != 0 ? std::fwrite(values.data(), sizeof(float), count, f) : 0;
  std::fclose(f);
  // A short write also throws, after the file has been closed.
  if (written != count) throw std::runtime_error("native Qwen DeltaNet dump cannot open " + path);
}

// One DeltaNet layer call's inputs, once per process, after the skip count.
void maybe_dump(RowsForwardContext& ctx, size_t layer, const LayerPlan& plan, const DeltaShape& s, int32_t gate_elements,
                const float* convolved, const float* decay_logits, const float* beta_logits) {
  // The directory variable is read on every call; without it, and after one dump has been made,
  // the function returns at once.
  const char* directory = env_value("TEMBRISOL_DELTA_DUMP");
  DumpState& state = dump_state();
  if (directory == nullptr || state.done) return;
  // The skip count is fetched on the first call that finds the directory variable set.
  if (!state.skip_read) {
    state.skip_read = true;
    state.skip = delta_dump_skip_setting();
  }
  // With a skip count of 2, the first two eligible calls only count down and the third one dumps.
  if (state.skip > 0) {
    state.skip -= 1;
    return;
  }
  // Marked done before any write, so a readback or file failure below does not lead to a retry on
  // a later layer.
  state.done = true;
  NativeRuntime& rt = *ctx.rt;
  // Waits for the projections and the convolution queued on the stream before their outputs are
  // read back; the result of the wait is not checked.
  tembrisol_gpu_stream_sync(rt.streams.main_stream);
  const std::string dir = directory;
  const uint64_t rows = ctx.rows;
  const uint64_t hv = static_cast<uint64_t>(s.value_heads), dh = static_cast<uint64_t>(s.head_dim);
  const auto& t = plan.tensors;
  write_delta_dump(ctx, dir, "convolved", convolved, rows * static_cast<uint64_t>(s.channels));
  write_delta_dump(ctx, dir, "gates", ctx.bound.proj_b, rows * static_cast<uint64_t>(gate_elements));
  write_delta_dump(ctx, dir, "decay_logits", decay_logits, rows * hv);
  write_delta_dump(ctx, dir, "beta_logits", beta_logits, rows * hv);
  // The dump runs before the recurrence launches, so this is the state as it enters the layer
  // call: head_dim squared floats for each value head.
  write_delta_dump(ctx, dir, "state", static_cast<const float*>(slot_state_at(rt, plan.state_v)), dh * dh * hv);
  // Tensor positions 8, 7 and 9 are the ones the mixer reads as a_log, dt_bias and the norm
  // weight.
  write_delta_dump(ctx, dir, "a_log", static_cast<const float*>(ctx.weights(t.at(8))), hv);
  write_delta_dump(ctx, dir, "dt_bias", static_cast<const float*>(ctx.weights(t.at(7))), hv);
  write_delta_dump(ctx, dir, "norm", static_cast<const float*>(ctx.weights(t.at(9))), dh);
  const std::string meta = dir + "/delta_meta.txt";
  // The metadata file is written only if it can be opened; a failure to open it is skipped without
  // error.
  if (FILE* f = std::fopen(meta.c_str(), "w")) {
    std::fprintf(f, "layer %u\nrows %d\nchannels %d\ngate_elements %d\nkey_heads %d\nvalue_heads %d\nhead_dim %d\nepsilon %.9g\n",
                 static_cast<unsigned>(layer), static_cast<int>(rows), s.channels, gate_elements, s.key_heads,
                 s.value_heads, s.head_dim, static_cast<double>(ctx.epsilon));
    std::fclose(f);
  }
  std::fprintf(stderr, "[delta-dump] layer %u rows %d -> %s\n", static_cast<unsigned>(layer), static_cast<int>(rows),
               directory);
}

// ---- the FFN blocks ------------------------------------------------------------

// The NVFP4 products of the shared expert: tensor cores through cuBLASLt
// from 16 rows on (unless TEMBRISOL_NVFP4_TENSOR_CORES starts with "0", read
// on every call), else, or when that fails, the rows kernel.
void nvfp4_rows_projection(RowsForwardContext& ctx, int64_t tensor, const float* input, float* output, int32_t n,
                           int32_t m, float scale) {
  // The tensor-core path needs at least 16 rows and must return 0. The variable is read on every
  // call, and any other result falls through to the rows kernel.
  const void* weights = ctx.weights(tensor);
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  if (!env_starts_with("TEMBRISOL_NVFP4_TENSOR_CORES", '0') && rows >= 16 &&
      tembrisol_gpu_nvfp4_matmul_cublas(weights, input, output, ctx.rt->streams.main_stream, n, m, rows, scale) == 0) {
    return;
  }
  // The grid is m by rows blocks of 256 threads.
  rows_launch(ctx, "nvfp4_matmul_rows", m, rows, 256, 0, weights, input, output, n, m, rows, scale);
}

// silu(gate) x up of `width` wide rows: gate rows into proj_a, up rows
// after them, the product into proj_b, then the down product into proj_c.
// A shared expert of NVFP4 weights takes the NVFP4 products with its scales.
// `staged`, when given, holds the gate, up and down weights in place of the
// tensors' device copies (a host-spilled block uploaded for this range).
void swiglu_block(RowsForwardContext& ctx, const LayerPlan& plan, int64_t gate, int64_t up, int64_t down,
                  int32_t width, bool shared_expert, const void* const* staged = nullptr) {
  RowsDeviceRegions& b = ctx.bound;
  const int32_t h = ctx.hidden_width;
  // The up rows start `elements` floats into proj_a, so proj_a must hold twice width times rows
  // floats. For width 1024 and 8 rows, the gate takes floats 0 to 8191 and the up rows start at
  // 8192.
  const int64_t elements = static_cast<int64_t>(width) * ctx.rows;
  // Only the shared expert can take the NVFP4 path; dense FFN calls pass false and always use the
  // dense projection.
  const bool nvfp4 =
      shared_expert && effective_tensor_type(*ctx.rt, gate) == static_cast<int32_t>(GgmlType::NVFP4);
  // Returns the staged pointer for gate (0), up (1) or down (2), and nullptr when nothing is
  // staged.
  const auto weights = [&](int k) { return staged != nullptr ? staged[k] : nullptr; };
  if (nvfp4) {
    nvfp4_rows_projection(ctx, gate, b.normed, b.proj_a, h, width, plan.shared_gate_scale);
    nvfp4_rows_projection(ctx, up, b.normed, b.proj_a + elements, h, width, plan.shared_up_scale);
  } else {
    rows_dense_projection(ctx, gate, b.normed, b.proj_a, h, width, weights(0));
    rows_dense_projection(ctx, up, b.normed, b.proj_a + elements, h, width, weights(1));
  }
  // Reads the gate rows and then the up rows from proj_a and writes their `elements` products into
  // proj_b.
  rows_launch(ctx, "silu_mul", blocks_of(elements, 256), 1, 256, 0, static_cast<const float*>(b.proj_a), b.proj_b,
              static_cast<int32_t>(elements));
  if (nvfp4) {
    // The down product maps each width-wide row back to the hidden width in proj_c, where the
    // callers read the FFN output.
    nvfp4_rows_projection(ctx, down, b.proj_b, b.proj_c, width, h, plan.shared_down_scale);
  } else {
    rows_dense_projection(ctx, down, b.proj_b, b.proj_c, width, h, weights(2));
  }
}

// Rows from which a host-spilled FFN block runs on the device from staged
// weights: below them the upload costs more than the host computes.
int32_t host_ffn_gpu_rows() {
  // Read once per process.
  static const int32_t rows = host_ffn_gpu_rows_setting();
  return rows;
}

// A dense FFN whose weights were spilled to host memory, into proj_c: from
// the rows threshold on, its three tensors go up from the mapping into the
// staging area one after another and the device sequence runs on them;
// shorter ranges run on the host.
void host_spilled_ffn(RowsForwardContext& ctx, const LayerPlan& plan, size_t d, int32_t width) {
  NativeRuntime& rt = *ctx.rt;
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  void* stream = rt.streams.main_stream;
  const HostFfnSpill& spill = rt.host_ffn;
  // The device path needs a staging area and at least the threshold number of rows; otherwise the
  // block runs on the host.
  if (spill.staging != nullptr && rows >= host_ffn_gpu_rows()) {
    const void* staged[3] = {};
    uint64_t offset = 0;
    // Gate, up and down (plan positions d+1 to d+3) are packed one after another into the staging
    // area.
    for (int k = 0; k < 3; ++k) {
      const TensorRecord& tensor = tensor_at(rt, plan, d + 1 + static_cast<size_t>(k));
      // The bound check uses the raw size and the next offset is rounded up to 256 bytes. With
      // sizes 1000 and 1000, the first sits at 0 and the second at 256, which must end within
      // staging_bytes.
      if (offset + tensor.size > spill.staging_bytes) {
        throw std::runtime_error("native Qwen staged feed-forward upload failed");
      }
      void* at = static_cast<uint8_t*>(spill.staging) + offset;
      // The uploads go on the main stream, so the swiglu launches queued after them see the
      // weights.
      if (tembrisol_gpu_upload(at, tensor_data(*rt.model, tensor), tensor.size, stream) != 0) {
        throw std::runtime_error("native Qwen staged feed-forward upload failed");
      }
      staged[k] = at;
      offset += round_up_256(tensor.size);
    }
    // shared_expert is false here, so the NVFP4 path is never taken for a spilled block.
    swiglu_block(ctx, plan, t.at(d + 1), t.at(d + 2), t.at(d + 3), width, false, staged);
    return;
  }
  // The host path uses dense_host_scratch for both sides: the input rows come first and the output
  // goes directly after them, so the scratch must hold twice rows times hidden floats.
  const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(h);
  float* input = static_cast<float*>(rt.device.dense_host_scratch);
  // The wait is needed before host_ffn_rows reads the downloaded rows.
  if (input == nullptr || tembrisol_gpu_download(input, b.normed, values * 4, stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    throw std::runtime_error("native dense host FFN rows input transfer failed");
  }
  const auto start = std::chrono::steady_clock::now();
  host_ffn_rows(rt, plan, input, input + values, rows);
  // Host time is added to the decode counter's host_ffn_ns, even on this prefill path.
  rt.counters.decode.host_ffn_ns += elapsed_ns(start);
  // The output goes into proj_c, where the device path also leaves its result.
  if (tembrisol_gpu_upload(b.proj_c, input + values, values * 4, stream) != 0) {
    throw std::runtime_error("native dense host FFN rows output transfer failed");
  }
}

// Records profile event 2 when profiling, marking where the router's work ends on the main stream.
void record_router_event(RowsForwardContext& ctx) {
  if (!ctx.profiling) return;
  StreamsAndEvents& s = ctx.rt->streams;
  if (tembrisol_gpu_event_record(s.prefill_profile_events[2], s.main_stream) != 0) {
    throw std::runtime_error("native Qwen prefill router profiling event failed");
  }
}

}  // namespace

// ---- the DeltaNet mixer ----------------------------------------------------------

void prefill_deltanet_mixer(RowsForwardContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  const DeltaShape s = delta_shape(rt, plan, layer);
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  const int32_t hv = s.value_heads, hk = s.key_heads, dh = s.head_dim;
  // The gate width is dims[1] of the tensor at plan position 2, the same tensor the gate
  // projection below uses.
  const int32_t gate_elements = static_cast<int32_t>(tensor_at(rt, plan, 2).dims.at(1));

  // A speculative verify pass keeps the qkv rows and gate logits in the
  // slot's capture areas: a rejected round then folds the kept rows into
  // the restored state from them instead of running the rows again.
  float* qkv = b.proj_a;
  float* decay_logits = b.proj_c;
  SpeculativeRounds& spec = rt.speculative;
  // A capture is taken only when the range starts at row 0 and has at most 8 rows; any other range
  // clears fold_chosen.
  if (spec.fold_capture_request) {
    if (ctx.first_row == 0 && rows <= 8) {
      qkv = static_cast<float*>(slot_state_at(rt, plan.state_conv_rows));
      decay_logits = static_cast<float*>(slot_state_at(rt, plan.state_gate_rows));
    } else {
      spec.fold_chosen = 0;
    }
  }
  // The beta logits follow the decay logits. With 32 value heads and 8 rows, they start 256 floats
  // after the decay logits.
  float* beta_logits = decay_logits + static_cast<int64_t>(hv) * rows;
  // Four projections of the normed rows: qkv at the channel width, the gates at gate_elements, and
  // the decay and beta logits at one value each per value head.
  rows_dense_projection(ctx, t.at(1), b.normed, qkv, h, s.channels);
  rows_dense_projection(ctx, t.at(2), b.normed, b.proj_b, h, gate_elements);
  rows_dense_projection(ctx, t.at(4), b.normed, decay_logits, h, hv);
  rows_dense_projection(ctx, t.at(5), b.normed, beta_logits, h, hv);
  mark_prefill_phase(ctx, layer, "proj");

  float* convolved = b.proj_d;
  float* conv_state = static_cast<float*>(slot_state_at(rt, plan.state_k));
  const float* conv_weights = static_cast<const float*>(ctx.weights(t.at(6)));
  // Kernels wider than 8 use the one-thread-per-channel sequence kernel; the others use the
  // 256-thread chunk kernel. Both read and update the convolution state kept in state_k.
  if (s.kernel > 8) {
    rows_launch(ctx, "delta_conv_sequence", s.channels, 1, 1, 0, static_cast<const float*>(qkv), conv_weights,
                conv_state, convolved, rows, s.channels, s.kernel);
  } else {
    rows_launch(ctx, "delta_conv_chunk", blocks_of(s.channels, 256), 1, 256, 0, static_cast<const float*>(qkv),
                conv_weights, conv_state, convolved, rows, s.channels, s.kernel);
  }
  mark_prefill_phase(ctx, layer, "conv");
  // Dumps run after the convolution and before the recurrence touches the state.
  maybe_dump(ctx, layer, plan, s, gate_elements, convolved, decay_logits, beta_logits);

  const float* a_log = static_cast<const float*>(ctx.weights(t.at(8)));
  const float* dt_bias = static_cast<const float*>(ctx.weights(t.at(7)));
  const float* norm = static_cast<const float*>(ctx.weights(t.at(9)));
  float* state = static_cast<float*>(slot_state_at(rt, plan.state_v));
  // The recurrent kernels get the sigmoid-gate flag only for qwen4exp.
  const int32_t sigmoid_gate = rt.family.is_qwen4exp ? 1 : 0;
  // The device delta scratch is sized for delta_chunk_heads heads. The scratch-based paths run
  // only when the layer has exactly that many value heads, and a layer with no value heads never
  // qualifies.
  const bool heads_planned = hv != 0 && static_cast<uint32_t>(hv) == rt.device.delta_chunk_heads;
  const bool long_chunk = rows >= chunked_min_rows();
  const RowsDeviceRegions& d = ctx.device;
  // The WY form needs a long range, 128-wide heads, the planned head count, and
  // TEMBRISOL_DELTA_SEQUENTIAL not set. That variable is read on every call.
  if (long_chunk && dh == kDeltaChunkDim && heads_planned &&
      !env_switch_set("TEMBRISOL_DELTA_SEQUENTIAL")) {
    // Chunks of 64 rows: 600 rows make 10 chunks, the last with 24 rows.
    const int32_t chunks = blocks_of(rows, 64);
    // Per chunk and value head, this builds the chunk matrices, the decay, beta and query/key
    // norms in the delta scratch. The solve and the state pass read these in that order.
    rows_launch(ctx, "qwen_delta_wy_scores", chunks, hv, 256, 0, static_cast<const float*>(convolved),
                static_cast<const float*>(beta_logits), static_cast<const float*>(decay_logits), a_log, dt_bias,
                d.delta_wy, d.delta_p, d.delta_decay, d.delta_beta, d.delta_query_norms, d.delta_key_norms, rows, hk,
                hv);
    rows_launch(ctx, "qwen_delta_wy_solve", chunks, hv, 256, 0, static_cast<const float*>(convolved),
                static_cast<const float*>(d.delta_wy), static_cast<const float*>(d.delta_decay),
                static_cast<const float*>(d.delta_beta), static_cast<const float*>(d.delta_key_norms), d.delta_w,
                d.delta_u, rows, hk, hv);
    // Only this pass carries the state from chunk to chunk. It updates the slot's state in place
    // and writes each row's head outputs into proj_a.
    rows_launch(ctx, "qwen_delta_state_pass", hv, 4, 256, 0, static_cast<const float*>(convolved),
                static_cast<const float*>(d.delta_p), static_cast<const float*>(d.delta_decay),
                static_cast<const float*>(d.delta_query_norms), static_cast<const float*>(d.delta_key_norms),
                static_cast<const float*>(d.delta_w), static_cast<const float*>(d.delta_u), state, b.proj_a, rows, hk,
                hv);
    // One block per row and value head: normalises each head's output with the norm weight and
    // applies the gate rows from proj_b, in place in proj_a.
    rows_launch(ctx, "qwen_delta_norm_gate", rows, hv, 128, 0, static_cast<const float*>(b.proj_a),
                static_cast<const float*>(b.proj_b), norm, b.proj_a, hv, ctx.epsilon, sigmoid_gate);
  } else if (dh == kDeltaChunkDim) {
    // The prologue needs delta scratch regions 2, 3, 6 and 7 to be non-empty.
    const bool prologue_regions = d.delta_scratch_bytes[6] != 0 && d.delta_scratch_bytes[7] != 0 &&
                                  d.delta_scratch_bytes[3] != 0 && d.delta_scratch_bytes[2] != 0;
    // The prologue runs only on the GPU, with the planned head count and 1 <= key heads <= value
    // heads.
    if (prologue_enabled() && !backend_is_cpu() && heads_planned && hk >= 1 && hk <= hv && prologue_regions) {
      // The prologue turns the logits and convolved rows into per-row W, U, beta and decay ahead
      // of the scan, and the pre variant then reads those instead of the raw logits.
      rows_launch(ctx, "qwen_delta_scan_prologue", rows, hk, 128, 0, static_cast<const float*>(convolved),
                  static_cast<const float*>(beta_logits), static_cast<const float*>(decay_logits), a_log, dt_bias,
                  d.delta_w, d.delta_u, d.delta_beta, d.delta_decay, rows, hk, hv);
      rows_launch(ctx, "qwen_delta_recurrent_chunk_pre", hv, 1, 128, 0, static_cast<const float*>(convolved),
                  static_cast<const float*>(b.proj_b), static_cast<const float*>(d.delta_beta),
                  static_cast<const float*>(d.delta_decay), static_cast<const float*>(d.delta_w),
                  static_cast<const float*>(d.delta_u), norm, state, b.proj_a, rows, hk, hv, dh, ctx.epsilon,
                  sigmoid_gate);
    } else {
      // Without the prologue, one 128-thread block per value head works out the gates from the
      // logits as it scans the rows.
      rows_launch(ctx, "qwen_delta_recurrent_chunk", hv, 1, 128, 0, static_cast<const float*>(convolved),
                  static_cast<const float*>(b.proj_b), static_cast<const float*>(beta_logits),
                  static_cast<const float*>(decay_logits), a_log, dt_bias, norm, state, b.proj_a, rows, hk, hv, dh,
                  ctx.epsilon, sigmoid_gate);
    }
  } else {
    // Head widths other than 128 take this recurrence, whatever the row count.
    rows_launch(ctx, "qwen_delta_recurrent_rows", hv, 1, 256, 0, static_cast<const float*>(convolved),
                static_cast<const float*>(b.proj_b), static_cast<const float*>(beta_logits),
                static_cast<const float*>(decay_logits), a_log, dt_bias, norm, state, b.proj_a, rows, hk, hv, dh,
                ctx.epsilon, sigmoid_gate);
  }
  mark_prefill_phase(ctx, layer, "recurrent");

  // Projects the value-width head outputs back to the hidden width, then adds the residual.
  rows_dense_projection(ctx, t.at(3), b.proj_a, b.hidden_next, s.value_width(), h);
  residual_add(ctx);
  mark_prefill_phase(ctx, layer, "outproj");
}

// ---- the FFN step ----------------------------------------------------------------

bool prefill_ffn_step(RowsForwardContext& ctx, RowRange& range, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  RowsDeviceRegions& b = ctx.bound;
  // Profile event 1 marks the end of the layer's mixer part.
  if (ctx.profiling &&
      tembrisol_gpu_event_record(rt.streams.prefill_profile_events[1], rt.streams.main_stream) != 0) {
    throw std::runtime_error("native Qwen prefill core profiling event failed");
  }
  // d is where the layer's FFN tensors begin in the plan: its norm weight at d and the projections
  // after it.
  const size_t d = layer_ffn_base(rt, plan);
  if (rt.family.is_qwen4exp) {
    qwen4_mix_rows(ctx, layer_mix_tensors(rt, plan, true));
  } else {
    // Normalises hidden_next, the mixer output after its residual add, into normed for the FFN.
    rms_rows_norm(ctx, b.hidden_next, t.at(d), b.normed);
  }
  mark_prefill_phase(ctx, layer, "moerms");
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;

  // Laguna and K2-horizon route with the sigmoid kernel, size their dense width from the gate
  // tensor, and leave the shared expert ungated.
  const bool sigmoid_router = rt.family.is_laguna || rt.family.is_k2_horizon;
  if (plan.dense_ffn) {
    // Laguna and V2-Avoziri dense layers have their own width (the runtime's
    // FFN width is the experts'); the gate's rows give it.
    int32_t width = ctx.ffn_width;
    if (sigmoid_router) {
      const TensorRecord& gate = rt.model->tensors.at(static_cast<size_t>(t.at(d + 1)));
      // A gate with dims {4096, 11008} gives width 11008; a second dimension above INT32_MAX
      // throws.
      if (gate.dims.size() < 2 || gate.dims[1] > INT32_MAX) {
        throw std::runtime_error("native Qwen FFN gate " + gate.name + " is not a matrix, so the FFN width is unknown");
      }
      width = static_cast<int32_t>(gate.dims[1]);
    }
    if (plan.ffn_on_host) {
      host_spilled_ffn(ctx, plan, d, width);
    } else {
      swiglu_block(ctx, plan, t.at(d + 1), t.at(d + 2), t.at(d + 3), width, false);
    }
    // The muse_glimmer family normalises the FFN output in place with tensor 13 before it is
    // added.
    if (rt.family.is_muse_glimmer) rms_rows_norm_in_place(ctx, b.proj_c, t.at(13));
    const int64_t elements = static_cast<int64_t>(rows) * h;
    if (rt.family.is_qwen4exp) {
      qwen4_inject_rows(ctx, b.proj_c);
    } else {
      // Adds proj_c into hidden_next with scale 1.
      rows_launch(ctx, "scaled_add", blocks_of(elements, 256), 1, 256, 0, b.hidden_next,
                  static_cast<const float*>(b.proj_c), 1.0f, static_cast<int32_t>(elements));
    }
    // After the swap, the range's hidden buffer holds this layer's output for the next layer.
    // Returning false tells the caller that no routed experts are pending.
    std::swap(range.hidden, range.hidden_next);
    mark_prefill_phase(ctx, layer, "ffn");
    return false;
  }

  const int32_t experts = ctx.experts, used = ctx.experts_used;
  // One logit per expert for each row.
  rows_dense_projection(ctx, t.at(d + 1), b.normed, b.router_logits, h, experts);
  mark_prefill_phase(ctx, layer, "router");
  if (sigmoid_router) {
    const ArchConfig& c = rt.model->config;
    const int64_t bias = plan.role(LayerRole::RouterBias);
    // The bias is optional and passes nullptr when the layer has no RouterBias role. The normalise
    // flag and the weight scale come from the model config.
    rows_launch(ctx, "route_topk_sigmoid_bias_rows", rows, 1, 256, experts * 8,
                static_cast<const float*>(b.router_logits),
                static_cast<const float*>(bias >= 0 ? ctx.weights(bias) : nullptr), b.expert_ids, b.expert_weights,
                rows, experts, used, int32_t{c.expert_weights_norm != 0 ? 1 : 0}, c.expert_weights_scale);
  } else {
    rows_launch(ctx, "route_topk_rows", rows, 1, 256, experts * 4, static_cast<const float*>(b.router_logits),
                b.expert_ids, b.expert_weights, rows, experts, used);
  }
  record_router_event(ctx);
  const RowsHostRegions& host = ctx.bound_host;
  void* stream = rt.streams.main_stream;
  // The byte count of each route table: rows × used × 4. With 16 rows and 8 experts used, that is
  // 512 bytes for the ids and 512 for the weights.
  const uint64_t routes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(used) * 4;
  // The three downloads are queued on the main stream without a wait. The range's event recorded
  // after them is what later host work must wait on before reading the routes and normed rows.
  if (host.expert_ids == nullptr || host.expert_weights == nullptr || host.normed == nullptr ||
      tembrisol_gpu_download(host.expert_ids, b.expert_ids, routes, stream) != 0 ||
      tembrisol_gpu_download(host.expert_weights, b.expert_weights, routes, stream) != 0 ||
      tembrisol_gpu_download(host.normed, b.normed, static_cast<uint64_t>(rows) * h * 4, stream) != 0) {
    throw std::runtime_error("native Qwen rows forward route transfer failed");
  }
  if (range.event == nullptr || tembrisol_gpu_event_record(range.event, stream) != 0) {
    throw std::runtime_error("native Qwen rows forward route event failed");
  }

  // Queued after the route event, so the shared expert's device work does not hold up that event.
  swiglu_block(ctx, plan, t.at(d + 2), t.at(d + 3), t.at(d + 4), ctx.ffn_width, true);
  // The sigmoid routers' shared experts are not gated.
  if (sigmoid_router) return true;
  // Plan position d+5 holds the gate vector; a BF16 vector selects the bf16 kernel.
  const int64_t gate_vector = t.at(d + 5);
  const bool bf16 = effective_tensor_type(rt, gate_vector) == static_cast<int32_t>(GgmlType::BF16);
  // Scales each shared-expert output row in proj_c by a factor computed from that row's normed
  // input and the gate vector.
  rows_launch(ctx, bf16 ? "qwen_shared_scale_rows_bf16" : "qwen_shared_scale_rows", rows, 1, 256, 0,
              static_cast<const float*>(b.normed), static_cast<const void*>(ctx.weights(gate_vector)), b.proj_c, rows,
              h);
  // True: routed experts are still to run on the downloaded routes.
  return true;
}

}  // namespace tembrisol::v2
