/*
 * Runs a dense gated FFN on the host, for one token or a block of rows: hidden = up x silu(gate),
 * then down. It also provides the helpers that expert code shares: the job thread count, the
 * weight-source lookup and a one-row-against-many dot. ffn_block resolves the layer's gate, up and
 * down tensors on the calling thread and checks their types and shapes. It uses a host copy in
 * rt.host_ffn.buffers in place of the mapped data when one exists. The token form dots each weight
 * row with one input. The rows form decodes each weight row once and dots it with every row, but
 * only when all three types are Q8 or K-quants; otherwise it runs the token form row by row.
 */
#include "runtime/experts/host_ffn.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/topology.h"
#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/host_jobs.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Codebook types make expert_job_threads use all physical cores instead of performance cores
// alone.
bool iq_codebook_type(GgmlType t) {
  switch (t) {
    case GgmlType::IQ2_XXS:
    case GgmlType::IQ2_XS:
    case GgmlType::IQ3_XXS:
    case GgmlType::IQ1_S:
    case GgmlType::IQ3_S:
    case GgmlType::IQ2_S:
    case GgmlType::IQ1_M:
      return true;
    default:
      return false;
  }
}

// The three FFN tensors of a layer and its width.
struct FfnBlock {
  const void* gate = nullptr;
  const void* up = nullptr;
  const void* down = nullptr;
  GgmlType gate_type = GgmlType::F32;
  GgmlType up_type = GgmlType::F32;
  GgmlType down_type = GgmlType::F32;
  int32_t width = 0;
};

void require_host_type(GgmlType t) {
  if (!weight_type_host_decodable(t)) {
    // The message carries the numeric type value.
    throw std::runtime_error("unsupported native CPU expert quantization: " + std::to_string(static_cast<uint32_t>(t)));
  }
}

// The gate, up and down tensors sit at base + 1, base + 2 and base + 3 of the layer's tensor list.
// Laguna and K2 Horizon layers take their width from the gate's second dimension; other families
// use the runtime's ffn_width.
FfnBlock ffn_block(const NativeRuntime& rt, const LayerPlan& plan) {
  const size_t base = layer_ffn_base(rt, plan);
  FfnBlock b;
  const int64_t gate = plan.tensors.at(base + 1);
  const int64_t up = plan.tensors.at(base + 2);
  const int64_t down = plan.tensors.at(base + 3);
  const uint32_t hidden = rt.model->config.embedding_length;
  if (rt.family.is_laguna || rt.family.is_k2_horizon) {
    const TensorRecord& g = rt.model->tensors.at(static_cast<size_t>(gate));
    b.width = g.dims.size() >= 2 ? static_cast<int32_t>(g.dims[1]) : 0;
  } else {
    b.width = static_cast<int32_t>(rt.weights.ffn_width);
  }
  b.gate = host_weight_source(rt, gate, &b.gate_type);
  b.up = host_weight_source(rt, up, &b.up_type);
  b.down = host_weight_source(rt, down, &b.down_type);
  // Types are refused here, on the calling thread, never inside a region.
  require_host_type(b.gate_type);
  require_host_type(b.up_type);
  require_host_type(b.down_type);
  // The row kernels read whatever the width says: the tensors must hold it.
  const auto holds = [&](int64_t index, uint64_t cols, uint64_t rows) {
    const TensorRecord& t = rt.model->tensors.at(static_cast<size_t>(index));
    // Column counts must match exactly, but a tensor may hold more rows than the width needs.
    return t.dims.size() >= 2 && t.dims[0] == cols && t.dims[1] >= rows;
  };
  if (b.width <= 0 || !holds(gate, hidden, static_cast<uint64_t>(b.width)) ||
      !holds(up, hidden, static_cast<uint64_t>(b.width)) || !holds(down, static_cast<uint64_t>(b.width), hidden)) {
    throw std::runtime_error("native host FFN tensors do not match the layer's widths");
  }
  return b;
}

bool q8_or_kquant(GgmlType t) { return is_q8_or_kquant(t); }

}  // namespace

// Scans every layer on every call. If any expert tensor of an MoE layer uses a codebook type, the
// count is based on all physical cores. Otherwise it uses the performance cores when there are at
// least 4, and the physical cores when there are fewer.
int32_t expert_job_threads(const NativeRuntime& rt) {
  const int32_t override_threads = rt.options.cpu_threads;
  const CpuTopology& topology = cpu_topology();
  for (const LayerPlan& plan : rt.layers) {
    // Dense layers and layers whose first expert index is 0 have no routed experts to inspect.
    // Out-of-range indices are skipped rather than refused.
    if (plan.dense_ffn || plan.expert_tensors[0] == 0) continue;
    for (int64_t index : plan.expert_tensors) {
      if (index < 0 || static_cast<size_t>(index) >= rt.model->tensors.size()) continue;
      if (iq_codebook_type(rt.model->tensors[static_cast<size_t>(index)].type)) {
        return job_thread_count(override_threads, topology.physical_cores);
      }
    }
  }
  const int32_t cores = topology.performance_cores >= 4 ? topology.performance_cores : topology.physical_cores;
  return job_thread_count(override_threads, cores);
}

const void* host_weight_source(const NativeRuntime& rt, int64_t tensor, GgmlType* type) {
  const auto copy = rt.host_ffn.buffers.find(tensor);
  if (copy != rt.host_ffn.buffers.end()) {
    *type = static_cast<GgmlType>(rt.host_ffn.format);
    return copy->second.data();
  }
  const TensorRecord& t = rt.model->tensors.at(static_cast<size_t>(tensor));
  *type = t.type;
  return tensor_data(*rt.model, t);
}

void host_ffn_token(NativeRuntime& rt, const LayerPlan& plan, const float* x, float* out) {
  const FfnBlock b = ffn_block(rt, plan);
  const int32_t H = static_cast<int32_t>(rt.model->config.embedding_length);
  const int32_t W = b.width;
  std::vector<float>& scratch = rt.host_ffn.scratch;
  // Scratch holds the input copy (H floats) and then the hidden vector (W floats); it grows but is
  // never shrunk here.
  if (scratch.size() < static_cast<size_t>(H) + static_cast<size_t>(W)) scratch.resize(static_cast<size_t>(H) + W);
  std::memcpy(scratch.data(), x, static_cast<size_t>(H) * sizeof(float));
  const float* input = scratch.data();
  float* hidden = scratch.data() + H;
  const int threads = expert_job_threads(rt);
  // Each worker computes whole hidden values. The down pass starts only after host_for returns, so
  // it sees all W of them.
  host_for(threads, W, [&](int64_t i) {
    const float g = weight_row_dot(b.gate, b.gate_type, input, H, static_cast<uint64_t>(i));
    const float u = weight_row_dot(b.up, b.up_type, input, H, static_cast<uint64_t>(i));
    hidden[i] = u * host_silu(g);
  });
  host_for(threads, H,
           [&](int64_t i) { out[i] = weight_row_dot(b.down, b.down_type, hidden, W, static_cast<uint64_t>(i)); });
}

void host_ffn_rows(NativeRuntime& rt, const LayerPlan& plan, const float* x, float* out, int32_t rows) {
  if (rows <= 0) return;
  const FfnBlock b = ffn_block(rt, plan);
  const int32_t H = static_cast<int32_t>(rt.model->config.embedding_length);
  const int32_t W = b.width;
  // Any one type outside Q8 and the K-quants sends the whole block down the per-row token path.
  if (!q8_or_kquant(b.gate_type) || !q8_or_kquant(b.up_type) || !q8_or_kquant(b.down_type)) {
    for (int32_t r = 0; r < rows; ++r) {
      host_ffn_token(rt, plan, x + static_cast<int64_t>(r) * H, out + static_cast<int64_t>(r) * H);
    }
    return;
  }
  // The input copy takes rows x H floats, and the hidden rows follow at rows x H, each W long.
  const size_t need = static_cast<size_t>(rows) * (static_cast<size_t>(H) + W);
  std::vector<float>& scratch = rt.host_ffn.scratch;
  if (scratch.size() < need) scratch.resize(need);
  std::memcpy(scratch.data(), x, static_cast<size_t>(rows) * H * sizeof(float));
  float* hidden = scratch.data() + static_cast<size_t>(rows) * H;
  std::vector<const float*> inputs(static_cast<size_t>(rows)), hiddens(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r) {
    inputs[static_cast<size_t>(r)] = scratch.data() + static_cast<size_t>(r) * H;
    hiddens[static_cast<size_t>(r)] = hidden + static_cast<size_t>(r) * W;
  }
  const int threads = job_thread_count(rt.options.cpu_threads, cpu_topology().physical_cores);
  // Each weight row is decoded once and dotted with every input row.
  host_for(threads, W, [&](int64_t i) {
    thread_local std::vector<float> row, g, u;
    row.resize(static_cast<size_t>(std::max(H, W)));
    g.resize(static_cast<size_t>(rows));
    u.resize(static_cast<size_t>(rows));
    // One decode serves all rows. Example: with 16 rows, each gate row is decoded once and dotted
    // 16 times, where the token path would run 16 row dots.
    decode_row_f32(b.gate, b.gate_type, H, static_cast<uint64_t>(i), row.data());
    host_dot_vectors(row.data(), inputs.data(), rows, H, g.data());
    decode_row_f32(b.up, b.up_type, H, static_cast<uint64_t>(i), row.data());
    host_dot_vectors(row.data(), inputs.data(), rows, H, u.data());
    for (int32_t r = 0; r < rows; ++r) {
      hidden[static_cast<size_t>(r) * W + static_cast<size_t>(i)] =
          host_silu(g[static_cast<size_t>(r)]) * u[static_cast<size_t>(r)];
    }
  });
  // The down pass dots each decoded down row with every row's hidden vector and scatters the
  // results to out at r x H + i.
  host_for(threads, H, [&](int64_t i) {
    thread_local std::vector<float> row, d;
    row.resize(static_cast<size_t>(W));
    d.resize(static_cast<size_t>(rows));
    decode_row_f32(b.down, b.down_type, W, static_cast<uint64_t>(i), row.data());
    host_dot_vectors(row.data(), hiddens.data(), rows, W, d.data());
    for (int32_t r = 0; r < rows; ++r)
      out[static_cast<size_t>(r) * H + static_cast<size_t>(i)] = d[static_cast<size_t>(r)];
  });
}

// Uses the AVX-512 kernel when n is a multiple of 32, the AVX2 kernel when n is a multiple of 16,
// and otherwise the scalar loop.
void host_dot_vectors(const float* row, const float* const* vectors, int32_t count, int32_t n, float* out) {
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 32 == 0) return f32_dot_vectors_avx512(row, vectors, count, n, out);
  if ((features & kCpuAvx2) && n % 16 == 0) return f32_dot_vectors_avx2(row, vectors, count, n, out);
  for (int32_t j = 0; j < count; ++j) {
    const float* v = vectors[j];
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int32_t c = 0;
    // Four accumulators over steps of 4. Example: n = 10 runs c = 0 and 4, then adds values 8 and
    // 9 into s0.
    for (; c + 4 <= n; c += 4) {
      s0 += row[c] * v[c];
      s1 += row[c + 1] * v[c + 1];
      s2 += row[c + 2] * v[c + 2];
      s3 += row[c + 3] * v[c + 3];
    }
    for (; c < n; ++c) s0 += row[c] * v[c];
    out[j] = (s0 + s1) + (s2 + s3);
  }
}

}  // namespace tembrisol::v2
