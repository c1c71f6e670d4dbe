// Creation of a Qwen-family runtime: model acceptance, option checks in a
// fixed order, the family binder, the automatic KV cache type and the
// engine's creation-time knobs. Nothing here touches a device.
#include "runtime/runtime_create.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "errors/arguments.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "runtime/binders/binders.h"
#include "runtime/binders/configuration_checks.h"
#include "runtime/binders/tensor_type_rules.h"
#include "runtime/forward/gemma4_decode.h"
#include "runtime/runtime_release.h"
#include "runtime/state_geometry.h"
#include "vision/vision_grid.h"

namespace tembrisol::v2 {

namespace {

// Throws the refusal's text as a std::runtime_error, so the first check that fails ends creation.
// Once the runtime is held by a RuntimeHandle, that handle's deleter releases it as the exception
// unwinds.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A string shorter than the prefix compares unequal, so it does not match. For example, "qwen3"
// starts with "qwen", but "qwe" does not.
bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Where a model of a family with runtime exports of its own goes instead.
std::string other_family_export(const std::string& arch) {
  if (arch == "bailingmoe3") return "; Bailing MoE v3 models run through tembrisol_v2_bailing_create";
  if (arch == "deepseek4") return "; DeepSeek4 models run through tembrisol_v2_deepseek4_runtime_create";
  if (arch == "dflash") return "; DSpark sidecars run through tembrisol_v2_dspark_runtime_create";
  if (arch == "zimage-dit" || arch == "qwenimage21-dit" || arch == "autoencoder-kl" || arch == "qwenimage21-vae") {
    return "; image towers run through tembrisol_v2_diffusion_create";
  }
  if (arch == "clip") return "; a vision projector is attached to its model with tembrisol_v2_model_attach_vision";
  return "";
}

// Sets the family flags from exact architecture strings. A plain Qwen model sets none of them and
// is accepted through the "qwen" prefix. The order of checks matters: the checkpoint-folder
// refusal must come before the prefix test, because "qwen3" and "qwen3vl" would otherwise pass as
// Qwen. Key types are checked before the completeness test reads the config values.
void accept_model(const TembrisolV2Model& model, RuntimeFamily& family) {
  const std::string& arch = model.config.architecture;
  family.is_gemma4 = arch == "gemma4";
  family.is_laguna = arch == "laguna";
  family.is_muse_glimmer = arch == "muse-glimmer";
  family.is_qwen4exp = arch == "qwen4exp";
  family.is_k2_horizon = arch == "v2-avoziri";
  if ((arch == "qwen3" || arch == "qwen3vl") && is_checkpoint_folder(model)) {
    fail("a plain Qwen3 safetensors checkpoint is loaded as a diffusion text encoder only; the "
         "Qwen decode runtime does not run it (its attention has no query gate)");
  }
  // "qwen4exp" passes here through the prefix and also sets its own flag above. Every other
  // architecture must match one of the flagged names exactly.
  if (!starts_with(arch, "qwen") && !family.is_gemma4 && !family.is_laguna &&
      !family.is_muse_glimmer && !family.is_k2_horizon) {
    fail("native runtime supports Qwen, Gemma 4, Laguna, Muse Glimmer and V2-Avoziri models: this model's "
         "architecture is \"" + arch + "\"" + other_family_export(arch));
  }
  // A key the file stores with another type reads as its default, which the
  // checks below would blame.
  check_key_types(model, family_name(family));
  const ArchConfig& c = model.config;
  // A model counts as dense when layer 0 has a gate tensor. Without one, both expert counts must
  // be nonzero. For example, an embedding length of 4096 and 32 blocks with no gate tensor, 128
  // experts and a used count of 0 fails with the third reason.
  const bool dense = has_tensor(model, "blk.0.ffn_gate.weight");
  if (c.embedding_length == 0 || c.block_count == 0 ||
      !(dense || (c.expert_count != 0 && c.expert_used_count != 0))) {
    // The nested conditional names only the first missing item, in the same order as the test
    // above.
    fail(std::string("Qwen runtime config is incomplete: ") +
         (c.embedding_length == 0 ? "the embedding length is 0"
          : c.block_count == 0    ? "the block count is 0"
                                  : "neither a dense FFN (blk.0.ffn_gate.weight) nor expert_count and expert_used_count") );
  }
}

// A creation setting from the environment: a whole number from 0 to `last`,
// else creation is refused with the range (`too_many`, when given, is the
// refusal of a whole number above it).
uint32_t creation_setting(const char* name, long long last, const char* too_many = nullptr) {
  const char* text = env_value(name);
  const std::optional<long long> value = whole_number(text);
  if (value && *value > last && too_many != nullptr) fail(too_many);
  if (!value || *value < 0 || *value > last) {
    fail(std::string(name) + "=\"" + text + "\" is not a whole number from 0 to " + std::to_string(last));
  }
  return static_cast<uint32_t>(*value);
}

// TEMBRISOL_LOOKUP_DRAFTS and its n-gram bounds, read only when it is set.
void read_lookup_knobs(NativeRuntime& rt) {
  if (env_value("TEMBRISOL_LOOKUP_DRAFTS") == nullptr) return;
  const uint32_t drafts =
      creation_setting("TEMBRISOL_LOOKUP_DRAFTS", 7,
                       "TEMBRISOL_LOOKUP_DRAFTS supports at most 7 drafts (8 rows keep the dense projections "
                       "on the batched matvec)");
  if (drafts != 0 && rt.options.mtp_drafts != 0) {
    std::fprintf(stderr,
                 "[tembrisol] TEMBRISOL_LOOKUP_DRAFTS ignored: the draft block is drafting "
                 "(--mtp-drafts)\n");
  } else {
    rt.lookup.drafts = drafts;
  }
  if (env_value("TEMBRISOL_LOOKUP_NGRAM_MIN") != nullptr) {
    // UINT32_MAX as the upper bound leaves only negative values and non-numbers to be refused. A
    // minimum of 0 is raised to 1.
    rt.lookup.ngram_min = std::max(1u, creation_setting("TEMBRISOL_LOOKUP_NGRAM_MIN", UINT32_MAX));
  }
  if (env_value("TEMBRISOL_LOOKUP_NGRAM_MAX") != nullptr) {
    rt.lookup.ngram_max = std::max(creation_setting("TEMBRISOL_LOOKUP_NGRAM_MAX", UINT32_MAX), rt.lookup.ngram_min);
  }
}

// Runs after read_lookup_knobs so that the Gemma 4 lookup refusal sees the stored draft count. It
// also runs after the CPU backend forces the expert mode, so Gemma 4's GPU-mode refusal only
// applies to a GPU backend.
void check_family_options(NativeRuntime& rt) {
  const RuntimeFamily& f = rt.family;
  const RuntimeOptions& o = rt.options;
  const ArchConfig& c = rt.model->config;
  if (f.is_gemma4) {
    if (o.mtp_drafts != 0) fail("native Gemma 4 MTP is not implemented");
    if (rt.moe_mode == kMoeGpu) fail("native Gemma 4 supports --moe-device cpu or hybrid");
    // Refused here rather than at the first round, which would fail the task.
    if (rt.lookup.drafts != 0) {
      fail("native Gemma 4 lookup drafts are not implemented: TEMBRISOL_LOOKUP_DRAFTS verifies drafts in the rows "
           "forward, which does not run Gemma 4");
    }
  }
  if (o.mtp_drafts != 0) {
    if (f.is_laguna) fail("native Laguna MTP is not implemented");
    if (f.is_muse_glimmer) fail("native Muse Glimmer MTP is not implemented");
    if (f.is_k2_horizon) fail("native V2-Avoziri MTP is not implemented");
  }
  if (c.value_expert_count != 0) {
    // The MoVA used count is range-checked before the family test, so an out-of-range count is
    // reported even on a model that is not V2-Avoziri.
    if (c.value_expert_used_count < 1 || c.value_expert_used_count > c.value_expert_count) {
      fail("MoVA value_expert_used_count must be between 1 and value_expert_count: " +
           std::to_string(c.value_expert_used_count) + " of " + std::to_string(c.value_expert_count));
    }
    if (!f.is_k2_horizon) fail("native MoVA value experts are implemented for V2-Avoziri only");
    if (c.expert_gating_func == 1) fail("native V2-Avoziri MoVA supports sigmoid value routing only");
  }
  if (f.is_gemma4) {
    if (c.embedding_length_per_layer_input != 0) {
      fail("native Gemma 4 per-layer embeddings are not implemented");
    }
    if (c.shared_kv_layers != 0) fail("native Gemma 4 shared-KV tail layers are not implemented");
  }
}

// The unsigned options are checked against their upper bound only. The order of the tests decides
// which refusal a request with several bad options receives.
void check_option_ranges(NativeRuntime& rt) {
  const RuntimeOptions& o = rt.options;
  const ArchConfig& c = rt.model->config;
  if (c.expert_count != 0 && o.expert_top_k > c.expert_used_count) {
    fail("native Qwen expert_top_k cannot exceed the model's trained expert_used_count: " +
         std::to_string(o.expert_top_k) + " > " + std::to_string(c.expert_used_count));
  }
  if (o.expert_paging > 2) fail("native Qwen expert paging mode is invalid: " + std::to_string(o.expert_paging) + " (0, 1 or 2)");
  // Written so that NaN fails too.
  if (!(o.expert_top_p >= 0.0f && o.expert_top_p <= 1.0f)) {
    fail("native Qwen expert_top_p must be within [0, 1]: " + float_text(o.expert_top_p));
  }
  if (o.prefill_cache_seed > 256) {
    fail("native Qwen prefill_cache_seed supports at most 256 experts per layer: " + std::to_string(o.prefill_cache_seed));
  }
  if (o.cpu_prefetch_auto > 1) fail("native Qwen cpu_prefetch_auto must be boolean: " + std::to_string(o.cpu_prefetch_auto));
  if (o.cpu_prefetch != 0 && o.cpu_prefetch_auto != 0) {
    fail("native Qwen CPU prefetch modes are mutually exclusive");
  }
  if (o.next_layer_prefetch > 64) {
    fail("native Qwen next-layer prefetch supports at most 64 experts: " + std::to_string(o.next_layer_prefetch));
  }
  if (o.hybrid_prefill_cpu > 1) fail("native Qwen hybrid prefill policy is invalid: hybrid_prefill_cpu is " + std::to_string(o.hybrid_prefill_cpu) + " (0 or 1)");
  if (o.expert_residency > 1) fail("native Qwen expert residency policy is invalid: expert_residency is " + std::to_string(o.expert_residency) + " (0 or 1)");
  if (o.prefill_cache_seed_auto > 1) fail("native Qwen prefill cache seed auto policy is invalid: prefill_cache_seed_auto is " + std::to_string(o.prefill_cache_seed_auto) + " (0 or 1)");
  if (o.strict_resident > 1) fail("native Qwen strict resident policy is invalid: strict_resident is " + std::to_string(o.strict_resident) + " (0 or 1)");
  if (o.dense_requant > 2) fail("native Qwen dense requant policy is invalid: dense_requant is " + std::to_string(o.dense_requant) + " (0, 1 or 2)");
  if (o.strict_resident != 0 && rt.moe_mode != kMoeGpu) {
    fail("native Qwen strict resident policy requires streamed GPU execution");
  }
  // -1 means automatic; anything below it would read as an unsigned MiB count
  // of about 4 PiB. A budget is host memory the spill may fill, so one past
  // the machine's would let it run the process out of memory.
  const int64_t machine_mib = static_cast<int64_t>(std::min<uint64_t>(physical_memory() >> 20, INT32_MAX));
  if (o.prompt_cache_mib < -1 || o.prompt_cache_mib > machine_mib) {
    fail("native Qwen prompt_cache_mib must be -1 (automatic) or a MiB count from 0 to " +
         std::to_string(machine_mib) + " (the machine's memory): " + std::to_string(o.prompt_cache_mib));
  }
  // 0 keeps the default team and counts above the processors take them all;
  // a negative count means nothing.
  if (o.cpu_threads < 0) {
    fail("native Qwen cpu_threads must be 0 (the default team) or a thread count of 1 or more: " +
         std::to_string(o.cpu_threads));
  }
  if (o.next_layer_prefetch != 0) {
    if (rt.family.is_gemma4) fail("native Gemma 4 next-layer prefetch is not implemented");
    if (drafting_enabled(rt)) fail("native Qwen next-layer prefetch does not support MTP yet");
  }
  // Value 6 (auto) is accepted here and replaced by resolve_auto_kv_type after the layers are
  // bound.
  if (o.cache_type_k > 6) {
    fail("native Qwen cache_type_k must be 0 (f32), 1 (f16), 2 (bf16), 3 (q8_0), 4 (turbo3), 5 "
         "(turbo4), or 6 (auto): " + std::to_string(o.cache_type_k));
  }
  if (o.cache_type_v > 6) {
    fail("native Qwen cache_type_v must be 0 (f32), 1 (f16), 2 (bf16), 3 (q8_0), 4 (turbo3), 5 "
         "(turbo4), or 6 (auto): " + std::to_string(o.cache_type_v));
  }
  // A reservation past the largest prompt image serves no image; refused
  // here, it would reach prepare as a memory need that names no option.
  if (o.image_max_tokens > kMaxImageTokens) {
    fail("native Qwen " + image_tokens_range_text("image_max_tokens", o.image_max_tokens,
                                                  "0 reserves no vision workspace and the first image sizes it"));
  }
}

// x & (x - 1) clears the lowest set bit, so the result is zero only for a single power of two. For
// example, 128 passes, 96 fails (96 & 95 = 64), and 1024 fails the range check.
bool is_power_of_two_head(uint32_t head_dim) {
  return head_dim >= 32 && head_dim <= 512 && (head_dim & (head_dim - 1)) == 0;
}

// An explicit option is taken as a MiB count; check_option_ranges has already limited it to
// -1..machine memory. For -1, shifting right by 23 equals one eighth of the bytes expressed in
// MiB. For example, 32 GiB available gives 4096 MiB, while 128 GiB reaches the 8 GiB cap and gives
// 8192.
uint64_t host_spill_budget_mib(int32_t option, uint64_t available) {
  if (option != -1) return static_cast<uint64_t>(static_cast<uint32_t>(option));
  return available / 8 < (8ull << 30) ? available >> 23 : 8192;
}

// A value count of UINT64_MAX / 4 or more saturates to UINT64_MAX without calling kv_cache_bytes.
// check_context_memory treats that value as a total too large to count.
uint64_t kv_type_bytes(uint64_t values, uint32_t type) {
  return values >= UINT64_MAX / 4 ? UINT64_MAX : kv_cache_bytes(values, static_cast<KvCacheType>(type));
}

// The KV caches of one slot of `tokens` tokens, as prepare will size them.
uint64_t slot_kv_bytes(const NativeRuntime& rt, uint64_t tokens) {
  const uint64_t slack = std::max<uint64_t>(rt.prefill.prefill_rows, 9);
  uint64_t bytes = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (!plan.is_attention) continue;
    const uint64_t capacity = plan.attention_window != 0 && rt.options.full_window_cache == 0
                                  ? std::min<uint64_t>(uint64_t{plan.attention_window} + slack, tokens)
                                  : tokens;
    const uint64_t values = bytes_product({plan.kv_head_count, capacity, plan.head_dim});
    bytes = bytes_sum({bytes, kv_type_bytes(values, rt.options.cache_type_k),
                       kv_type_bytes(values, rt.options.cache_type_v)});
  }
  return bytes;
}

// The slots' KV caches for the context asked for, before prepare sizes them:
// on the CPU backend they live in the machine's memory; on a GPU the plan
// holds them to the device's, once their count fits in 64 bits.
void check_context_memory(const NativeRuntime& rt) {
  const RuntimeOptions& o = rt.options;
  const uint64_t slots = rt.slots.slot_count;
  const uint64_t side = o.scratch_context != 0 ? o.scratch_context : o.context;
  // Needs rt.layers, prefill_rows and slot_count, which create_native_runtime sets before calling
  // this.
  const uint64_t bytes = bytes_sum({slot_kv_bytes(rt, o.context), bytes_product({slots - 1, slot_kv_bytes(rt, side)})});
  if (!backend_is_cpu() && bytes != UINT64_MAX) return;
  check_memory_need("native Qwen runtime",
                    "the KV cache of " + std::to_string(slots) + (slots == 1 ? " slot" : " slots") + " of " +
                        std::to_string(o.context) + " tokens",
                    bytes, physical_memory());
}

}  // namespace

// Any attention layer whose head width is not a power of two in [32, 512] forces f16. For example,
// context 65536 on a routed-expert model with 128-wide heads gives Turbo4, but context exactly
// 32768 gives F16 because the test is strictly greater.
uint32_t resolve_auto_kv_type(const NativeRuntime& rt) {
  bool heads_fit = true;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.is_attention && !is_power_of_two_head(plan.head_dim)) heads_fit = false;
  }
  const bool turbo = rt.options.context > 32768 && has_routed_experts(rt) && heads_fit;
  return static_cast<uint32_t>(turbo ? KvCacheType::Turbo4 : KvCacheType::F16);
}

// Uses the same formula as the -1 case of host_spill_budget_mib, converted from MiB to bytes.
uint64_t automatic_host_spill_budget(uint64_t available_bytes) {
  return host_spill_budget_mib(-1, available_bytes) * 1048576ull;
}

RuntimeHandle create_native_runtime(const TembrisolV2Model* model, const RuntimeOptions* options) {
  if (model == nullptr) fail("model and runtime output are required: the model is null");
  RuntimeFamily family;
  accept_model(*model, family);

  // The holder is created only after accept_model, so a rejected model allocates nothing. Every
  // later throw frees the runtime through RuntimeDeleter.
  RuntimeHandle holder(new NativeRuntime());
  NativeRuntime& rt = *holder;
  rt.model = model;
  rt.family = family;
  // A null pointer leaves the options as constructed with the NativeRuntime. `o` refers into
  // rt.options, so the adjustments below (moe_device, context, cache types) are what the runtime
  // keeps.
  if (options != nullptr) std::memcpy(&rt.options, options, sizeof(RuntimeOptions));
  RuntimeOptions& o = rt.options;

  if (o.device < 0) fail("Qwen runtime device must be non-negative: " + std::to_string(o.device));
  if (o.moe_device > 2) fail("Qwen runtime MoE device is invalid: " + std::to_string(o.moe_device) + " (0, 1 or 2)");
  rt.moe_mode = o.moe_device;
  // The expert mode is forced to CPU before the option checks. Because of this, the
  // strict-resident check, which requires GPU streaming, refuses on the CPU backend.
  if (backend_is_cpu() && rt.moe_mode != kMoeCpu) {
    // A dense model has no experts to place: nothing to tell.
    if (has_routed_experts(rt)) {
      std::fprintf(stderr,
                   "[tembrisol] expert placement forced to CPU: the CPU backend has no device to "
                   "page experts to\n");
    }
    rt.moe_mode = kMoeCpu;
    o.moe_device = kMoeCpu;
  }
  // Bounded before read_lookup_knobs, which compares the lookup drafts against this count.
  if (o.mtp_drafts > 8) fail("native Qwen MTP supports at most 8 drafts: " + std::to_string(o.mtp_drafts));
  read_lookup_knobs(rt);
  check_family_options(rt);
  check_option_ranges(rt);

  const ArchConfig& c = model->config;
  // The default is set after the range checks and before check_context_memory, which sizes the
  // caches from the resolved context.
  if (o.context == 0) o.context = c.context_length != 0 ? c.context_length : 4096;

  check_model_configuration(*model, family_name(rt.family));
  // The steps below read rt.layers, rt.draft and rt.value_experts, which nothing earlier in this
  // function sets.
  select_binder(rt.family)(rt);
  // Every bound tensor in a type its readers take: refused here, naming it,
  // not read as other words or failing at the first step after a prepare.
  // Gemma 4's kernels read Q4_0 matrices and f32 vectors only.
  if (rt.family.is_gemma4) {
    check_gemma4_weight_types(rt);
  } else {
    check_bound_tensor_types(rt);
  }

  // K and V are resolved separately with the same rule, so both automatic caches get the same
  // type.
  if (o.cache_type_k == static_cast<uint32_t>(KvCacheType::Auto)) o.cache_type_k = resolve_auto_kv_type(rt);
  if (o.cache_type_v == static_cast<uint32_t>(KvCacheType::Auto)) o.cache_type_v = resolve_auto_kv_type(rt);

  // One expert-by-expert matrix for each pair of adjacent layers. For example, 48 layers and 128
  // experts give 47 × 16384 = 770048 counters.
  if (o.next_layer_prefetch != 0 && rt.layers.size() >= 2) {
    const uint64_t e = c.expert_count;
    rt.expert_cache.coactivation.assign((rt.layers.size() - 1) * e * e, 0);
    if (rt.value_experts.layers != 0) {
      const uint64_t v = c.value_expert_count;
      rt.value_experts.coactivation.assign((rt.layers.size() - 1) * v * v, 0);
    }
  }
  if (o.mtp_drafts != 0 && !rt.draft.present) {
    fail("native Qwen MTP was requested but the model has no draft block");
  }

  const bool dense = has_tensor(*model, "blk.0.ffn_gate.weight");
  // 256 rows for Gemma 4, Laguna or dense models, and 1024 otherwise. The environment may override
  // this up to 4096 (clamped). This must be set before check_context_memory, whose window slack
  // reads it.
  rt.prefill.prefill_rows = rt.family.is_gemma4 || rt.family.is_laguna || dense ? 256 : 1024;
  const WholeRule rows_rule{
      .last = 4096, .clamp = true, .otherwise = "the default " + std::to_string(rt.prefill.prefill_rows)};
  if (const auto rows = env_whole("TEMBRISOL_PREFILL_ROWS", rows_rule)) {
    rt.prefill.prefill_rows = static_cast<uint32_t>(*rows);
  }
  rt.prefill.snapshot_interval = o.snapshot_interval;
  // The snapshot count defaults to 4 and is capped at 256.
  const uint32_t snapshots = o.snapshots == 0 ? 4 : std::min<uint32_t>(o.snapshots, 256);
  rt.prefill.snapshots.assign(snapshots, PrefixSnapshot{});
  // A parallel count of 0 means one slot. Counts above kMaxBatchSequences are clamped down to it.
  rt.slots.slot_count = std::clamp<uint32_t>(o.parallel == 0 ? 1 : o.parallel, 1, kMaxBatchSequences);

  if (o.scratch_context != 0) {
    if (o.scratch_context > o.context) {
      fail("native Qwen scratch context (" + std::to_string(o.scratch_context) +
           ") exceeds the context window (" + std::to_string(o.context) + ")");
    }
    if (rt.slots.slot_count < 2) {
      fail("native Qwen scratch context needs --parallel 2 or more; with a single slot there are "
           "no side slots to shrink");
    }
    if (drafting_enabled(rt)) {
      fail("native Qwen scratch context is unavailable under MTP drafting, which runs one slot");
    }
  }
  check_context_memory(rt);

  // Available memory is queried only in automatic mode, so an explicit budget ignores it.
  const bool automatic = o.prompt_cache_mib == -1;
  const uint64_t available = automatic ? available_physical_memory() : 0;
  rt.host_spill_budget = host_spill_budget_mib(o.prompt_cache_mib, available) * 1048576ull;
  if (rt.host_spill_budget != 0) {
    std::fprintf(stderr, "[tembrisol] prompt cache budget %.1f GiB%s\n",
                 static_cast<double>(rt.host_spill_budget) / 1073741824.0,
                 automatic ? " (auto)" : "");
  }
  rt.phase.kernels_compiled = 0;
  rt.phase.prepared = 0;
  return holder;
}

// A null pointer is accepted and ignored. Otherwise the runtime's resources are released before
// the object is freed.
void RuntimeDeleter::operator()(NativeRuntime* rt) const noexcept {
  if (rt == nullptr) return;
  release_native_runtime(*rt);
  delete rt;
}

}  // namespace tembrisol::v2
