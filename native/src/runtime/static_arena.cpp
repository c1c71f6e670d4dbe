/*
 * plan_static_tensors decides which tensors the device holds as static weights and, for each
 * tensor, the type the kernels will read, in recorded steps: Q8_0 for the draft block, IQ1_M,
 * NVFP4, Q2_0 and IQ4_NL where required; BF16 to Q8_0 by policy or budget; f32 for convolution
 * weights. It then sizes the arena from the tensors not served in place from a mapping.
 * upload_static_tensors needs that plan and an allocated d.static_arena; it walks the same set in
 * the same order with the same 256-byte rounding, converts data on the host wherever the chosen
 * type differs from the stored one, and uploads each tensor synchronously.
 */
#include "runtime/static_arena.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "quant/block_formats.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"
#include "runtime/memory_plan.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

uint64_t element_total(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return n;
}

bool ends_with(const std::string& name, const char* ending) {
  const size_t n = std::strlen(ending);
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

// Whole MiB, truncated: 1.9 MiB prints as 1.
unsigned long long mib_of(uint64_t bytes) { return static_cast<unsigned long long>(bytes / kMiB); }

// The draft plan's tensors plus whichever of the four extra draft tensors have an index (≥ 0).
std::vector<int64_t> draft_tensors(const NativeRuntime& rt) {
  std::vector<int64_t> list = rt.draft.plan.tensors;
  for (int64_t i : {rt.draft.eh_proj, rt.draft.enorm, rt.draft.hnorm, rt.draft.output_norm}) {
    if (i >= 0) list.push_back(i);
  }
  return list;
}

int32_t q8() { return static_cast<int32_t>(GgmlType::Q8_0); }
int32_t f32() { return static_cast<int32_t>(GgmlType::F32); }

// 34 bytes per 32 values; a trailing partial block is dropped.
uint64_t q8_bytes(const TensorRecord& t) { return element_total(t) / 32 * 34; }

void require_mtp_tensor_kernel(NativeRuntime& rt, int64_t index) {
  auto& overrides = rt.weights.type_overrides;
  // An index outside the override table is ignored; types that already have a kernel keep their
  // override.
  if (index < 0 || static_cast<uint64_t>(index) >= overrides.size()) return;
  const TensorRecord& t = rt.model->tensors[static_cast<size_t>(index)];
  if (has_matvec_kernel(t.type)) return;
  const uint64_t n = element_total(t);
  // Any other type needs whole 32-value blocks to become Q8_0; otherwise preparation fails with a
  // message.
  if (n == 0 || n % 32 != 0) {
    fail("MTP draft tensor \"" + t.name + "\" has type " + ggml_type_id_text(static_cast<int32_t>(t.type)) +
         ", for which there is no matvec kernel, and is not a whole number of 32-value blocks so "
         "it cannot be converted to Q8_0 either");
  }
  overrides[static_cast<size_t>(index)] = q8();
}

// BF16 policy: 0 automatic, 1 re-quantise, 2 keep.
uint32_t bf16_policy(const RuntimeOptions& o) {
  // A nonzero option wins; otherwise the first character of the environment value picks keep ('0')
  // or re-quantise ('1'), and anything else, or no value, means automatic.
  if (o.dense_requant != 0) return o.dense_requant;
  const char* env = env_value("TEMBRISOL_REQUANT_BF16");
  if (env != nullptr && env[0] == '0') return 2;
  if (env != nullptr && env[0] == '1') return 1;
  return 0;
}

// How the kernels read static tensor `index`.
StaticUse static_use(const NativeRuntime& rt, int64_t index) {
  // The head is checked first, so a tensor that is both the head and the embedding counts as Head.
  if (index == rt.weights.lm_head) return StaticUse::Head;
  return index == rt.weights.token_embedding ? StaticUse::Table : StaticUse::Matrix;
}

}  // namespace

bool has_matvec_kernel(GgmlType t) {
  switch (t) {
    case GgmlType::F32: case GgmlType::F16: case GgmlType::Q4_0: case GgmlType::Q8_0:
    case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K: case GgmlType::Q5_K:
    case GgmlType::Q6_K: case GgmlType::IQ2_XXS: case GgmlType::IQ2_XS: case GgmlType::IQ3_XXS:
    case GgmlType::IQ1_S: case GgmlType::IQ3_S: case GgmlType::IQ2_S: case GgmlType::IQ4_XS:
    case GgmlType::IQ1_M: case GgmlType::BF16: case GgmlType::NVFP4:
      return true;
    default:
      return false;
  }
}

GgmlType prepared_static_type(GgmlType type, StaticUse use) {
  switch (type) {
    // Q2_0 and IQ4_NL are always read as Q8_0; IQ1_M stays itself only as a matrix, and NVFP4
    // becomes Q8_0 only as the head.
    case GgmlType::Q2_0: case GgmlType::IQ4_NL: return GgmlType::Q8_0;
    case GgmlType::IQ1_M: return use == StaticUse::Matrix ? type : GgmlType::Q8_0;
    case GgmlType::NVFP4: return use == StaticUse::Head ? GgmlType::Q8_0 : type;
    default: return type;
  }
}

void plan_static_tensors(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const auto& tensors = model.tensors;
  const size_t count = tensors.size();
  StaticWeights& w = rt.weights;
  DevicePlan& d = rt.device;

  // 1. Static set, exempt set, convolutions, overrides.
  std::vector<uint8_t>& member = d.static_tensors;
  // The membership flags are rebuilt from scratch on each call.
  member.assign(count, 0);
  std::vector<uint8_t> exempt(count, 0);
  auto mark = [&member, count](int64_t i) {
    if (i >= 0 && static_cast<uint64_t>(i) < count) member[static_cast<size_t>(i)] = 1;
  };
  if (!w.embedding_on_host) mark(w.token_embedding);
  mark(w.final_norm);
  mark(w.lm_head);
  mark(w.rope_freqs);
  if (rt.family.is_qwen4exp) {
    mark(rt.family.hc_output_down);
    mark(rt.family.hc_output_up);
  }
  for (const LayerPlan& plan : rt.layers) {
    const size_t base = layer_ffn_base(rt, plan);
    for (size_t p = 0; p < plan.tensors.size(); ++p) {
      // When a layer's FFN runs on the host, the three tensors after its FFN base stay out of the
      // device set.
      if (plan.ffn_on_host && p >= base + 1 && p <= base + 3) continue;
      mark(plan.tensors[p]);
    }
  }
  const std::vector<int64_t> draft = rt.draft.present ? draft_tensors(rt) : std::vector<int64_t>{};
  // Draft tensors join the static set only when drafting is on, but they are exempt from BF16
  // conversion and kernel-checked whenever a draft block exists.
  if (rt.options.mtp_drafts != 0) {
    for (int64_t i : draft) mark(i);
  }
  std::vector<int64_t> convolutions;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = tensors[i].name;
    // Convolution and shared-expert gate weights are never BF16 conversion candidates.
    if (ends_with(name, "conv1d.weight") || ends_with(name, "ffn_gate_inp_shexp.weight")) exempt[i] = 1;
    if (ends_with(name, "conv1d.weight")) convolutions.push_back(static_cast<int64_t>(i));
  }
  for (int64_t i : draft) exempt[static_cast<size_t>(i)] = 1;
  auto& overrides = w.type_overrides;
  overrides.resize(count);
  // Overrides start as the stored types; each later step only overwrites entries.
  for (size_t i = 0; i < count; ++i) overrides[i] = static_cast<int32_t>(tensors[i].type);

  // 2. The draft block's tensors must have a matrix-vector kernel.
  if (rt.draft.present) {
    for (int64_t i : draft) require_mtp_tensor_kernel(rt, i);
  }

  // 3. IQ1_M head and embedding tables become Q8_0.
  uint64_t static_sum = 0;
  // The sum uses stored sizes, before any conversion.
  for (size_t i = 0; i < count; ++i) {
    if (member[i]) static_sum += tensors[i].size;
  }
  uint64_t iq1m_count = 0, iq1m_added = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t index = static_cast<int64_t>(i);
    if (!member[i] || tensors[i].type != GgmlType::IQ1_M) continue;
    if (prepared_static_type(tensors[i].type, static_use(rt, index)) != GgmlType::Q8_0) continue;
    const uint64_t n = element_total(tensors[i]);
    // IQ1_M tensors need whole 256-value blocks to convert.
    if (n == 0 || n % 256 != 0) {
      fail("IQ1_M tensor \"" + tensors[i].name + "\" is not a whole number of 256-value blocks and "
           "cannot be converted to Q8_0, which is the only form its kernel can read it in");
    }
    overrides[i] = q8();
    ++iq1m_count;
    iq1m_added += q8_bytes(tensors[i]) - tensors[i].size;
  }
  if (iq1m_count != 0) {
    // The warning appears only when the conversion grows the static weights by more than a
    // sixteenth of their stored total.
    if (iq1m_added > static_sum / 16) {
      std::fprintf(stderr,
                   "[tembrisol] warning: this checkpoint stores its head or embedding table as "
                   "IQ1_M, whose kernels cannot read that type. Converting to Q8_0 adds %llu MiB to "
                   "%llu MiB of static weights (4.86x on those tensors); if the GPU arena "
                   "allocation fails below, this is why.\n",
                   mib_of(iq1m_added), mib_of(static_sum));
    }
    w.static_bytes += iq1m_added;
    std::fprintf(stderr, "[tembrisol] IQ1_M requant: %llu tensors to Q8_0 (%llu MiB added)\n",
                 static_cast<unsigned long long>(iq1m_count), mib_of(iq1m_added));
  }

  // 4. An NVFP4 head becomes Q8_0.
  if (w.lm_head >= 0 && member[static_cast<size_t>(w.lm_head)] &&
      overrides[static_cast<size_t>(w.lm_head)] == static_cast<int32_t>(GgmlType::NVFP4)) {
    const TensorRecord& t = tensors[static_cast<size_t>(w.lm_head)];
    const uint64_t n = element_total(t);
    if (n == 0 || n % 64 != 0) {
      fail("NVFP4 tensor \"" + t.name + "\" is not a whole number of 64-value blocks and cannot be "
           "converted to Q8_0, which is the only form its consumer can read");
    }
    overrides[static_cast<size_t>(w.lm_head)] = q8();
    const uint64_t added = q8_bytes(t) - t.size;
    w.static_bytes += added;
    std::fprintf(stderr, "[tembrisol] NVFP4 head requant: %llu tensor to Q8_0 (%llu MiB added)\n",
                 1ull, mib_of(added));
  }

  // 5. Q2_0 and IQ4_NL static tensors become Q8_0.
  uint64_t converted = 0, added = 0;
  for (size_t i = 0; i < count; ++i) {
    // The per-layer token embedding is left in its stored type.
    if (!member[i] || static_cast<int64_t>(i) == rt.family.ple_token_embedding) continue;
    const bool q20 = overrides[i] == static_cast<int32_t>(GgmlType::Q2_0);
    const bool iq4nl = overrides[i] == static_cast<int32_t>(GgmlType::IQ4_NL);
    if (!q20 && !iq4nl) continue;
    // Q2_0 converts in 64-value blocks, IQ4_NL in 32-value blocks.
    const uint64_t block = q20 ? 64 : 32;
    const uint64_t n = element_total(tensors[i]);
    if (n == 0 || n % block != 0) {
      fail(std::string(q20 ? "Q2_0" : "IQ4_NL") + " tensor \"" + tensors[i].name +
           "\" is not a whole number of " + std::to_string(block) +
           "-value blocks and cannot be converted to Q8_0, which is the only form its consumer can "
           "read");
    }
    overrides[i] = q8();
    ++converted;
    added += q8_bytes(tensors[i]) - tensors[i].size;
  }
  if (converted != 0) {
    w.static_bytes += added;
    std::fprintf(stderr, "[tembrisol] Q2_0/IQ4_NL dense requant: %llu tensors to Q8_0 (%llu MiB added)\n",
                 static_cast<unsigned long long>(converted), mib_of(added));
  }

  // 6. Dense BF16: re-quantised to Q8_0 by policy, or automatically when the
  // weights would not fit the budget.
  const uint32_t policy = bf16_policy(rt.options);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t n = element_total(tensors[i]);
    // Candidates are static, not exempt, stored as BF16 and whole 32-value blocks.
    if (member[i] && !exempt[i] && tensors[i].type == GgmlType::BF16 && n != 0 && n % 32 == 0) {
      candidates.push_back(i);
    }
  }
  // Policy 1 converts every candidate and policy 2 none; policy 0 decides from the budget below.
  bool requant = policy == 1 && !candidates.empty();
  if (policy == 0 && !candidates.empty()) {
    uint64_t estimate = 0;
    for (size_t i = 0; i < count; ++i) {
      // The estimate uses the current overrides, so BF16 tensors are still counted at full size,
      // each rounded to 256 bytes.
      if (member[i]) estimate += round_up_256(effective_tensor_bytes(rt, static_cast<int64_t>(i)));
    }
    // Without a set budget the device is probed: 20 GiB free of 24 GiB total keeps a reserve of
    // max(2 GiB, 3 GiB), leaving 17 GiB. If no device can be probed the budget stays 0, which
    // forces conversion.
    uint64_t budget = rt.options.gpu_budget_bytes;
    if (budget == 0) {
      const DeviceFigures device = probe_device(rt.options.device);
      if (device.available) {
        const uint64_t reserve = std::max<uint64_t>(2 * kGiB, device.total_bytes / 8);
        budget = device.free_bytes > reserve ? device.free_bytes - reserve : 0;
      }
    }
    // Slot state and workspace are read as they stand, so they must already be sized for the
    // estimate to count them; expert weights are added unless the experts run on the CPU.
    const uint64_t need = estimate + rt.slots.slot_state_total + d.workspace_bytes +
                          (rt.moe_mode != kMoeCpu ? w.expert_bytes : 0);
    requant = budget == 0 || budget < need;
    if (!requant) {
      std::fprintf(stderr,
                   "[tembrisol] dense requant auto: kept %llu bf16 tensors (estimated %llu MiB need "
                   "within %llu MiB GPU budget)\n",
                   static_cast<unsigned long long>(candidates.size()), mib_of(need), mib_of(budget));
    }
  }
  if (requant) {
    for (size_t i : candidates) {
      overrides[i] = q8();
      ++d.requant_count;
      // The freed bytes are the stored size minus the Q8_0 size, added to counters kept on d.
      d.requant_freed_bytes += tensors[i].size - q8_bytes(tensors[i]);
    }
  }

  // 7-8.
  w.lm_head_type = static_cast<uint32_t>(effective_tensor_type(rt, w.lm_head));
  if (d.requant_count != 0) {
    // The subtraction is clamped, so static_bytes cannot wrap below zero.
    w.static_bytes -= std::min(w.static_bytes, d.requant_freed_bytes);
    std::fprintf(stderr, "[tembrisol] dense requant %s: %llu bf16 tensors to Q8_0 (%llu MiB freed)\n",
                 rt.options.dense_requant == 1 ? "q8" : "auto",
                 static_cast<unsigned long long>(d.requant_count), mib_of(d.requant_freed_bytes));
  }

  // 9. Convolution weights are read as f32.
  for (int64_t i : convolutions) overrides[static_cast<size_t>(i)] = f32();

  // 10. The arena holds every static tensor not used in place.
  d.arena_bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t index = static_cast<int64_t>(i);
    // Tensors served from a mapping take no arena space; the others are each rounded to 256 bytes.
    if (member[i] && mapped_tensor_alias(rt, index) == nullptr) {
      d.arena_bytes += round_up_256(effective_tensor_bytes(rt, index));
    }
  }
}

void upload_static_tensors(NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  DevicePlan& d = rt.device;
  auto& pointers = rt.weights.device_tensors;
  // Every tensor outside the static set keeps a null device pointer.
  pointers.assign(model.tensors.size(), nullptr);
  std::vector<float> values;
  std::vector<uint8_t> encoded;
  uint64_t offset = 0;
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    if (i >= d.static_tensors.size() || !d.static_tensors[i]) continue;
    const int64_t index = static_cast<int64_t>(i);
    const TensorRecord& t = model.tensors[i];
    // A mapped tensor is pointed at in place and gets no arena offset.
    if (const void* alias = mapped_tensor_alias(rt, index)) {
      pointers[i] = const_cast<void*>(alias);
      ++d.inplace_tensors;
      d.inplace_bytes += t.size;
      continue;
    }
    const uint64_t bytes = effective_tensor_bytes(rt, index);
    void* target = static_cast<uint8_t*>(d.static_arena) + offset;
    pointers[i] = target;
    // Same 256-byte rounding and order as arena_bytes, so the offsets stay within the planned
    // arena.
    offset += round_up_256(bytes);
    const uint8_t* data = tensor_data(model, t);
    const int32_t type = effective_tensor_type(rt, index);
    if (type == q8() && t.type != GgmlType::Q8_0) {
      // The value count comes from the Q8_0 size: 4352 bytes are 128 blocks, or 4096 values.
      const uint64_t n = bytes / 34 * 32;
      values.resize(n);
      // BF16 sources are widened straight from their 16-bit patterns; other types are decoded
      // value by value.
      if (t.type == GgmlType::BF16) {
        for (uint64_t k = 0; k < n; ++k) {
          uint16_t bits;
          std::memcpy(&bits, data + 2 * k, 2);
          values[k] = bf16_to_f32(bits);
        }
      } else {
        for (uint64_t k = 0; k < n; ++k) values[k] = qwen_tensor_value(data, t.type, k);
      }
      // The encoding buffer is reused across tensors and zeroed before each one.
      encoded.assign(bytes, 0);
      quantize_to_q80(values.data(), n, encoded.data());
      if (tembrisol_gpu_upload_sync(target, encoded.data(), bytes) != 0) {
        fail("failed to upload requantized native Qwen static tensor");
      }
    } else if (type == f32() && t.type != GgmlType::F32) {
      // Widening to f32 takes 4 bytes per value, so the value count is bytes / 4.
      const uint64_t n = bytes / 4;
      values.resize(n);
      for (uint64_t k = 0; k < n; ++k) values[k] = qwen_tensor_value(data, t.type, k);
      if (tembrisol_gpu_upload_sync(target, values.data(), bytes) != 0) {
        fail("failed to upload widened native Qwen static tensor");
      }
    } else if (bytes != 0 && tembrisol_gpu_upload_sync(target, data, bytes) != 0) {
      fail("failed to upload native Qwen static tensor");
    }
  }
  // The summary is printed only when at least one tensor is served in place.
  if (d.inplace_tensors != 0) {
    // A checkpoint folder's weights are its quantized pack, not a GGUF file.
    const bool folder = is_checkpoint_folder(model);
    std::fprintf(stderr,
                 "[tembrisol] %llu static tensors (%llu MiB) served from the %s; device "
                 "arena is %llu MiB\n",
                 static_cast<unsigned long long>(d.inplace_tensors), mib_of(d.inplace_bytes),
                 folder ? "quantized pack" : "GGUF mapping", mib_of(d.arena_bytes));
  }
}

}  // namespace tembrisol::v2
