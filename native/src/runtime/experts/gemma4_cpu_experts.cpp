/*
 * Runs the routed experts of a Gemma 4 mixture-of-experts layer on the host, either for one token
 * or for a block of rows. Both entry points first call gemma_experts, which checks the layer's
 * gate-up stack, down stack and scale vector, and yields per-expert slice pointers. They then
 * compute the fused gate-up rows, apply geglu, and run the down rows, weighting each expert's
 * output by its scale times its routing weight. The token form works in parallel over (rank,
 * column) and then over output values. The rows form groups (row, rank) pairs by expert and runs
 * each expert as one job with one of three kernels: the repacked VNNI GEMM, batched Q8 dots, or
 * plain row dots. It then sums each row's ranks in a fixed order.
 */
#include "runtime/experts/gemma4_cpu_experts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backend/cpu/topology.h"
#include "quant/cpu_features.h"
#include "quant/ggml_types.h"
#include "quant/q40_x8_vnni.h"
#include "quant/q8_activations.h"
#include "quant/row_kernels.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/tensor_types.h"

namespace tembrisol::v2 {

namespace {

// gelu(g) x u in the tanh form with f32 constants, the cube formed as
// g x g x g.
inline float geglu(float g, float u) {
  // For g = 0 the result is 0 whatever u is. For large positive g the tanh reaches 1 and the value
  // tends to g x u; for large negative g it tends to 0.
  return (std::tanh((g * g * g * 0.044715f + g) * 0.7978846f) + 1.0f) * (g * 0.5f) * u;
}

// Read once per process: only a value starting with '1' turns it on, and only on a CPU that
// reports AVX-512 VNNI. Later changes to the environment have no effect.
bool expert_gemm_switch() {
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_GEMMA_EXPERT_GEMM");
    return v != nullptr && v[0] == '1' && (cpu_features() & kCpuAvx512Vnni) != 0;
  }();
  return on;
}

// The expert stacks of one layer, checked against the layer's geometry so
// that no row read can leave its expert's slice.
struct GemmaExperts {
  const uint8_t* gate_up = nullptr;
  const uint8_t* down = nullptr;
  const float* scale = nullptr;
  uint64_t gate_up_bytes = 0;  // one expert's slice
  uint64_t down_bytes = 0;
  int32_t hidden = 0;  // H
  int32_t width = 0;   // W
  int32_t experts = 0;
  int64_t gate_up_index = -1;
  int64_t down_index = -1;

  const uint8_t* gate_up_of(int32_t e) const { return gate_up + static_cast<uint64_t>(e) * gate_up_bytes; }
  const uint8_t* down_of(int32_t e) const { return down + static_cast<uint64_t>(e) * down_bytes; }
  bool valid(int32_t e) const { return e >= 0 && e < experts; }
};

// Called at the start of both entry points, so a malformed layer throws on the calling thread
// before any host_for region starts. An index of 0 or below, or one past the tensor table, gets
// the same type message as a wrong type.
GemmaExperts gemma_experts(const NativeRuntime& rt, const LayerPlan& plan) {
  const TembrisolV2Model& model = *rt.model;
  const TensorRecord* t[3] = {};
  for (int i = 0; i < 3; ++i) {
    const int64_t index = plan.expert_tensors[static_cast<size_t>(i)];
    if (index <= 0 || static_cast<uint64_t>(index) >= model.tensors.size()) {
      throw std::runtime_error("native Gemma 4 expects Q4_0 experts and f32 expert scales");
    }
    t[i] = &model.tensors[static_cast<size_t>(index)];
  }
  // Slot 0 is the fused gate-up stack, slot 1 the down stack and slot 2 the per-expert scales; the
  // code below relies on this order.
  if (t[0]->type != GgmlType::Q4_0 || t[1]->type != GgmlType::Q4_0 || t[2]->type != GgmlType::F32) {
    throw std::runtime_error("native Gemma 4 expects Q4_0 experts and f32 expert scales");
  }
  GemmaExperts x;
  x.hidden = static_cast<int32_t>(model.config.embedding_length);
  x.width = static_cast<int32_t>(rt.weights.ffn_width);
  x.experts = static_cast<int32_t>(model.config.expert_count);
  const uint64_t H = static_cast<uint64_t>(x.hidden), W = static_cast<uint64_t>(x.width);
  const uint64_t E = static_cast<uint64_t>(x.experts);
  // Q4_0 rows must be whole blocks, and every expert's slice must hold its
  // rows: a stack of another shape would be read past its end.
  const auto holds = [&](const TensorRecord& r, uint64_t cols, uint64_t rows) {
    // Each 32-value Q4_0 block takes 18 bytes. Example: H = 2048 and W = 512 give the gate-up
    // stack 2048 columns by 1024 rows, so each slice must hold at least 64 x 18 x 1024 = 1,179,648
    // bytes.
    return r.dims.size() >= 3 && r.dims[0] == cols && r.dims[1] == rows && r.dims[2] == E && cols % 32 == 0 &&
           expert_slice_bytes(r, E) >= cols / 32 * 18 * rows;
  };
  // The scale tensor only needs at least E entries, because scale[e] is read for each valid expert
  // e.
  if (E == 0 || H == 0 || W == 0 || !holds(*t[0], H, 2 * W) || !holds(*t[1], W, H) || t[2]->dims.empty() ||
      t[2]->dims[0] < E) {
    throw std::runtime_error("native Gemma 4 expert tensors do not match the expert width");
  }
  x.gate_up = tensor_data(model, *t[0]);
  x.down = tensor_data(model, *t[1]);
  x.scale = reinterpret_cast<const float*>(tensor_data(model, *t[2]));
  // Slice sizes come from the tensor and can exceed the minimum checked above. Every row read is
  // offset from e x slice, so expert e never reads into expert e + 1.
  x.gate_up_bytes = expert_slice_bytes(*t[0], E);
  x.down_bytes = expert_slice_bytes(*t[1], E);
  // The raw indices are kept as keys for the repacked-weight cache used by the GEMM path.
  x.gate_up_index = plan.expert_tensors[0];
  x.down_index = plan.expert_tensors[1];
  return x;
}

// The Q8 forms quantize in 32-value blocks, so both the input length H and the activation length W
// must split evenly.
bool use_q8(const GemmaExperts& x) {
  return gemma4_q8_activations_enabled() && x.hidden % 32 == 0 && x.width % 32 == 0;
}

// Thread-local buffers of the token form: they only grow.
struct TokenBuffers {
  std::vector<BlockQ8F32> input;
  std::vector<BlockQ8F32> activations;
};
// Only the calling thread uses these buffers. The workers read them through captured pointers, so
// one buffer set serves every worker of a call.
TokenBuffers& token_buffers() {
  thread_local TokenBuffers buffers;
  return buffers;
}

// Thread-local split Q8 arrays of the rows GEMM.
struct SplitRows {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<int32_t> sums;
  // Sizes are in values: codes has one entry per value, while scales and sums have one per
  // 32-value block. None of the three ever shrinks, so a larger earlier call keeps its room.
  void size(uint64_t values) {
    if (codes.size() < values) codes.resize(values);
    if (scales.size() < values / 32) scales.resize(values / 32);
    if (sums.size() < values / 32) sums.resize(values / 32);
  }
};
struct GemmBuffers {
  SplitRows input, activations;
};
// Like token_buffers, these belong to the thread that calls gemma4_cpu_moe_rows. The phase-2
// workers write into them through the split pointer, not into their own copies.
GemmBuffers& gemm_buffers() {
  thread_local GemmBuffers buffers;
  return buffers;
}

}  // namespace

bool gemma4_q8_activations_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_GEMMA_Q8_ACTIVATIONS");
    // The integer Q4_0 dot is written with the 256-bit VNNI encoding, which
    // some AVX-512 VNNI processors do not have.
    const uint32_t f = cpu_features();
    // Both feature bits are needed, and the switch turns the feature off only when its value
    // starts with '0'. Unset counts as on.
    return (f & kCpuAvx512Vnni) != 0 && (f & kCpuAvxVnni) != 0 && (v == nullptr || v[0] != '0');
  }();
  return on;
}

// The cache is keyed by tensor index, and an empty entry means "not built yet". The first call
// repacks every expert's slice in parallel, and later calls return the stored bytes unchanged.
const std::vector<uint8_t>& gemma_repacked_expert(NativeRuntime& rt, int64_t tensor, int32_t rows, int32_t columns) {
  std::vector<uint8_t>& bytes = rt.gemma_experts.repacked[tensor];
  if (bytes.empty()) {
    const TembrisolV2Model& model = *rt.model;
    const TensorRecord& r = model.tensors.at(static_cast<size_t>(tensor));
    const uint64_t experts = model.config.expert_count;
    const uint64_t slice = expert_slice_bytes(r, experts);
    const uint8_t* source = tensor_data(model, r);
    // The output is the size of the whole tensor and keeps the source's slice offsets, so expert
    // e's repacked slice starts at e x slice, as phase 2 expects.
    bytes.assign(r.size, 0);
    const int threads = job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores);
    host_for(threads, static_cast<int64_t>(experts), [&](int64_t e) {
      repack_q40_x8(source + static_cast<uint64_t>(e) * slice, rows, columns,
                    bytes.data() + static_cast<uint64_t>(e) * slice);
    });
  }
  return bytes;
}

void gemma4_cpu_moe_token(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights,
                          int32_t count, const float* input, float* scratch, float* output) {
  const GemmaExperts x = gemma_experts(rt, plan);
  const int32_t H = x.hidden, W = x.width;
  // Validation above has already run, so a bad layer throws even when there are no routes.
  if (count <= 0) {
    std::fill(output, output + H, 0.0f);
    return;
  }
  const bool q8 = use_q8(x);
  TokenBuffers& local = token_buffers();
  if (q8) {
    // The input is quantized once into H / 32 blocks that every worker shares.
    local.input.resize(static_cast<size_t>(H / 32));
    quantize_q8f32(input, H, local.input.data());
  }
  const BlockQ8F32* input_blocks = local.input.data();
  const int threads = expert_job_threads(rt);
  // Flat index i = r x W + j. Example: W = 512 and i = 1030 give rank 2, column 6. An invalid
  // expert leaves its scratch row unwritten, and both later passes skip that rank.
  host_for(threads, static_cast<int64_t>(count) * W, [&](int64_t i) {
    const int32_t r = static_cast<int32_t>(i / W), j = static_cast<int32_t>(i % W);
    const int32_t e = ids[r];
    if (!x.valid(e)) return;
    const uint8_t* slice = x.gate_up_of(e);
    float g, u;
    if (q8) {
      // Gate row j and up row j + W come from the same fused slice, because the gate rows come
      // first.
      g = q40_row_dot_q8f32(slice, input_blocks, H, static_cast<uint64_t>(j));
      u = q40_row_dot_q8f32(slice, input_blocks, H, static_cast<uint64_t>(j + W));
    } else {
      g = weight_row_dot(slice, GgmlType::Q4_0, input, H, static_cast<uint64_t>(j));
      u = weight_row_dot(slice, GgmlType::Q4_0, input, H, static_cast<uint64_t>(j + W));
    }
    scratch[i] = geglu(g, u);
  });
  if (q8) {
    // Quantized serially, one rank at a time. Rank r's W / 32 blocks start at r x (W / 32),
    // matching the offset used in the down pass.
    local.activations.resize(static_cast<size_t>(count) * (W / 32));
    for (int32_t r = 0; r < count; ++r) {
      if (x.valid(ids[r])) quantize_q8f32(scratch + static_cast<size_t>(r) * W, W, local.activations.data() + r * (W / 32));
    }
  }
  const BlockQ8F32* activation_blocks = local.activations.data();
  // Each output value sums its ranks in rank order inside one job, so the way threads split the H
  // values cannot change the floats.
  host_for(threads, H, [&](int64_t o) {
    float sum = 0.0f;
    for (int32_t r = 0; r < count; ++r) {
      const int32_t e = ids[r];
      if (!x.valid(e)) continue;
      const float dot = q8 ? q40_row_dot_q8f32(x.down_of(e), activation_blocks + r * (W / 32), W,
                                               static_cast<uint64_t>(o))
                           : weight_row_dot(x.down_of(e), GgmlType::Q4_0, scratch + static_cast<size_t>(r) * W, W,
                                            static_cast<uint64_t>(o));
      sum += (x.scale[e] * weights[r]) * dot;
    }
    output[o] = sum;
  });
}

// Validation runs before the rows check, so an invalid layer throws even for zero rows. The rank
// count K comes from the model's experts-per-token setting, not from an argument.
void gemma4_cpu_moe_rows(NativeRuntime& rt, const LayerPlan& plan, int32_t rows, const int32_t* ids,
                         const float* weights, const float* input, float* output) {
  const GemmaExperts x = gemma_experts(rt, plan);
  if (rows <= 0) return;
  const int32_t H = x.hidden, W = x.width;
  const int32_t K = static_cast<int32_t>(rt.model->config.expert_used_count);
  const uint64_t R = static_cast<uint64_t>(rows);
  // With K at 0 there are no routes, so every output value is 0.
  if (K <= 0) {
    std::fill(output, output + R * H, 0.0f);
    return;
  }
  const uint64_t pairs_total = R * static_cast<uint64_t>(K);

  // Pairs (row, rank) grouped by expert; slot = row x K + rank.
  std::vector<std::vector<uint32_t>> by_expert(static_cast<size_t>(x.experts));
  // Example with K = 4: slot 9 is row 2, rank 1. Each expert's list is in ascending slot order.
  // Slots with invalid ids go to no list, so their partials stay at the zeros written below and
  // add nothing in phase 3.
  for (uint64_t slot = 0; slot < pairs_total; ++slot) {
    const int32_t e = ids[slot];
    if (x.valid(e)) by_expert[static_cast<size_t>(e)].push_back(static_cast<uint32_t>(slot));
  }
  std::vector<int32_t> active;
  for (int32_t e = 0; e < x.experts; ++e) {
    if (!by_expert[static_cast<size_t>(e)].empty()) active.push_back(e);
  }

  // Inputs, activations (W per pair), partial outputs (H per pair).
  std::vector<float>& s = rt.gemma_experts.scratch;
  // Example with R = 2, K = 4, H = 2048, W = 512: 4096 input floats, then 8 x 512 activation
  // floats, then 8 x 2048 partial floats. Each slot owns its own activation and partial rows, so
  // expert jobs never write to the same place.
  s.resize(R * H + pairs_total * W + pairs_total * H);
  float* inputs = s.data();
  float* activations = inputs + R * H;
  float* partials = activations + pairs_total * W;
  std::memcpy(inputs, input, R * H * sizeof(float));
  std::fill(partials, partials + pairs_total * H, 0.0f);

  const bool q8 = use_q8(x);
  // The interleaved kernel works on groups of eight weight rows, so both its row counts (2W for
  // gate-up, H for down) must be multiples of 8.
  const bool gemm = q8 && expert_gemm_switch() && (2 * W) % 8 == 0 && H % 8 == 0;
  const uint8_t* gate_up_packed = nullptr;
  const uint8_t* down_packed = nullptr;
  std::vector<BlockQ8F32> input_blocks, activation_blocks;
  GemmBuffers* split = nullptr;
  if (gemm) {
    // The first GEMM call on a layer builds both repacked stacks here, on the calling thread,
    // before phase 2 starts.
    gate_up_packed = gemma_repacked_expert(rt, x.gate_up_index, 2 * W, H).data();
    down_packed = gemma_repacked_expert(rt, x.down_index, H, W).data();
    split = &gemm_buffers();
    // Input codes are laid out per row (R x H) and activation codes per slot (pairs x W). This
    // matches the offsets used in phases 1 and 2.
    split->input.size(R * H);
    split->activations.size(pairs_total * W);
  } else if (q8) {
    input_blocks.resize(R * (H / 32));
    activation_blocks.resize(pairs_total * (W / 32));
  }
  // This uses all physical cores, unlike the token form, which uses expert_job_threads.
  const int threads = job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores);

  // Phase 1: each input row quantized once.
  if (gemm) {
    // Row r's codes start at r x H, and its scales and sums at r x H / 32 (one of each per block).
    host_for(threads, rows, [&](int64_t r) {
      const uint64_t at = static_cast<uint64_t>(r) * H;
      quantize_q8_split(inputs + at, H, split->input.codes.data() + at, split->input.scales.data() + at / 32,
                        split->input.sums.data() + at / 32);
    });
  } else if (q8) {
    host_for(threads, rows, [&](int64_t r) {
      quantize_q8f32(inputs + static_cast<uint64_t>(r) * H, H, input_blocks.data() + static_cast<uint64_t>(r) * (H / 32));
    });
  }

  // Phase 2: one expert at a time, handed out as threads free up.
  host_for(
      threads, static_cast<int64_t>(active.size()),
      [&](int64_t a) {
        const int32_t e = active[static_cast<size_t>(a)];
        const std::vector<uint32_t>& P = by_expert[static_cast<size_t>(e)];
        const int32_t n = static_cast<int32_t>(P.size());
        // Slots are row x K + rank, so integer division by K gives back the input row.
        const auto row_of = [&](uint32_t slot) { return static_cast<uint64_t>(slot / static_cast<uint32_t>(K)); };
        if (gemm) {
          const uint64_t gu_slice = x.gate_up_bytes, d_slice = x.down_bytes;
          // These pointer arrays are per job: the first GEMM reads the pairs' input rows, and the
          // arrays are then pointed at the activations and partials for the second GEMM.
          std::vector<const int8_t*> codes(static_cast<size_t>(n));
          std::vector<const float*> scales(static_cast<size_t>(n));
          std::vector<const int32_t*> sums(static_cast<size_t>(n));
          std::vector<float*> outs(static_cast<size_t>(n));
          std::vector<float> gate_up_out(static_cast<size_t>(n) * 2 * W);
          for (int32_t p = 0; p < n; ++p) {
            const uint64_t at = row_of(P[p]) * H;
            codes[p] = split->input.codes.data() + at;
            scales[p] = split->input.scales.data() + at / 32;
            sums[p] = split->input.sums.data() + at / 32;
            outs[p] = gate_up_out.data() + static_cast<size_t>(p) * 2 * W;
          }
          // The first GEMM writes 2W values per pair into gate_up_out: gate values in the first
          // half, up values in the second.
          q40x8_gemm_vnni(gate_up_packed + static_cast<uint64_t>(e) * gu_slice, 2 * W, H, codes.data(), scales.data(),
                          sums.data(), n, outs.data());
          for (int32_t p = 0; p < n; ++p) {
            float* act = activations + static_cast<uint64_t>(P[p]) * W;
            const float* gu = outs[p];
            for (int32_t j = 0; j < W; ++j) act[j] = geglu(gu[j], gu[j + W]);
            // Activation codes are stored at the slot's offset, not the row's, because one row can
            // route to this expert only through a distinct slot.
            const uint64_t at = static_cast<uint64_t>(P[p]) * W;
            quantize_q8_split(act, W, split->activations.codes.data() + at, split->activations.scales.data() + at / 32,
                              split->activations.sums.data() + at / 32);
            codes[p] = split->activations.codes.data() + at;
            scales[p] = split->activations.scales.data() + at / 32;
            sums[p] = split->activations.sums.data() + at / 32;
            outs[p] = partials + static_cast<uint64_t>(P[p]) * H;
          }
          // The second GEMM writes each pair's H results straight into that slot's partial row.
          // They are weighted afterwards.
          q40x8_gemm_vnni(down_packed + static_cast<uint64_t>(e) * d_slice, H, W, codes.data(), scales.data(),
                          sums.data(), n, outs.data());
        } else if (q8) {
          const uint8_t* gu = x.gate_up_of(e);
          const uint8_t* down = x.down_of(e);
          const BlockQ8F32* a[8];
          float g[8], u[8];
          // The multi-row dot takes at most eight activation vectors. Example: n = 19 runs chunks
          // of 8, 8 and 3 pairs.
          for (int32_t first = 0; first < n; first += 8) {
            const int32_t c = std::min(8, n - first);
            for (int32_t p = 0; p < c; ++p) a[p] = input_blocks.data() + row_of(P[first + p]) * (H / 32);
            for (int32_t j = 0; j < W; ++j) {
              q40_row_dot_q8f32_multi(gu, a, c, H, static_cast<uint64_t>(j), g);
              q40_row_dot_q8f32_multi(gu, a, c, H, static_cast<uint64_t>(j + W), u);
              for (int32_t p = 0; p < c; ++p) activations[static_cast<uint64_t>(P[first + p]) * W + j] = geglu(g[p], u[p]);
            }
          }
          // Quantization waits until every gate-up chunk has finished, because each slot's
          // activations fill in column by column across the j loop.
          for (int32_t p = 0; p < n; ++p) {
            const uint64_t slot = P[p];
            quantize_q8f32(activations + slot * W, W, activation_blocks.data() + slot * (W / 32));
          }
          float d[8];
          for (int32_t first = 0; first < n; first += 8) {
            const int32_t c = std::min(8, n - first);
            for (int32_t p = 0; p < c; ++p) a[p] = activation_blocks.data() + static_cast<uint64_t>(P[first + p]) * (W / 32);
            for (int32_t j = 0; j < H; ++j) {
              q40_row_dot_q8f32_multi(down, a, c, W, static_cast<uint64_t>(j), d);
              for (int32_t p = 0; p < c; ++p) partials[static_cast<uint64_t>(P[first + p]) * H + j] = d[p];
            }
          }
        } else {
          // Plain form: each pair's dots read the f32 input row and f32 activations directly, with
          // no quantization.
          const uint8_t* gu = x.gate_up_of(e);
          const uint8_t* down = x.down_of(e);
          for (int32_t j = 0; j < W; ++j) {
            for (int32_t p = 0; p < n; ++p) {
              const float* in = inputs + row_of(P[p]) * H;
              const float g = weight_row_dot(gu, GgmlType::Q4_0, in, H, static_cast<uint64_t>(j));
              const float u = weight_row_dot(gu, GgmlType::Q4_0, in, H, static_cast<uint64_t>(j + W));
              activations[static_cast<uint64_t>(P[p]) * W + j] = geglu(g, u);
            }
          }
          for (int32_t j = 0; j < H; ++j) {
            for (int32_t p = 0; p < n; ++p) {
              partials[static_cast<uint64_t>(P[p]) * H + j] = weight_row_dot(
                  down, GgmlType::Q4_0, activations + static_cast<uint64_t>(P[p]) * W, W, static_cast<uint64_t>(j));
            }
          }
        }
        // Weighting happens in place after the kernel, so all three paths share it. For every
        // path, a slot's partial holds weight x scale x down output.
        for (int32_t p = 0; p < n; ++p) {
          const float factor = weights[P[p]] * x.scale[e];
          float* part = partials + static_cast<uint64_t>(P[p]) * H;
          for (int32_t j = 0; j < H; ++j) part[j] *= factor;
        }
      },
      1);

  // Phase 3: ranks summed in order, so the grouping of experts over threads
  // never changes the result.
  host_for(threads, rows, [&](int64_t r) {
    float* out = output + static_cast<uint64_t>(r) * H;
    const float* part = partials + static_cast<uint64_t>(r) * K * H;
    for (int32_t o = 0; o < H; ++o) {
      float sum = 0.0f;
      for (int32_t k = 0; k < K; ++k) sum += part[static_cast<uint64_t>(k) * H + o];
      out[o] = sum;
    }
  });
}

}  // namespace tembrisol::v2
