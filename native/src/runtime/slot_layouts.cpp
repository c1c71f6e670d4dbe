/*
 * Keeps one or two stored copies of the state geometry on rt.slots.slot_layouts: index 0 for the
 * main context and, when a smaller scratch context is set, index 1 for every slot other than slot
 * 0. set_context_tokens runs the geometry once per capacity, snapshots the plans with
 * build_slot_layout, and leaves the plans holding the main geometry. select_slot_state copies a
 * stored layout back into the layer plans, the draft plan and the speculative offsets, so code
 * that reads offsets from the plans sees that layout. kv_state_spans walks the selected plans to
 * list the byte ranges in use; slot_state_spans wraps it for any layout and restores the active
 * one; record_kv_usage_peak sums those ranges over all slots.
 */
#include "runtime/slot_layouts.h"

#include <algorithm>

#include "runtime/native_runtime.h"
#include "runtime/state_geometry.h"

namespace tembrisol::v2 {

namespace {

// Same sizes as kv_cache_bytes: the block codes round down to whole 32-value blocks, so 100 Q8_0
// values give 3 blocks, or 102 bytes; codes not listed take 2 bytes per value.
uint64_t span_bytes(uint64_t values, KvCacheType type) {
  switch (type) {
    case KvCacheType::Turbo3: return values / 32 * 14;
    case KvCacheType::Turbo4: return values / 32 * 18;
    case KvCacheType::Q8_0: return values / 32 * 34;
    case KvCacheType::F32: return 4 * values;
    default: return 2 * values;
  }
}

// Product of all dimensions; a tensor with no dimensions counts as 1 element.
uint64_t element_total(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return n;
}

// A missing dimension reads as 0, so any size built from it becomes 0 instead of reading past
// dims.
uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

// Rewrites every plan's capacity and offsets for this token count; widest_rows can only grow.
void run_geometry(NativeRuntime& rt, uint64_t tokens) {
  layer_state_geometry(rt, tokens, cache_type_k(rt), cache_type_v(rt), rt.device.widest_rows);
}

// Falls back to layout 0 when there are no slots or active_slot is out of range.
uint64_t active_layout(const NativeRuntime& rt) {
  const auto& slots = rt.slots.sequence_slots;
  return slots.empty() || rt.slots.active_slot >= slots.size() ? 0 : slots[rt.slots.active_slot].layout;
}

}  // namespace

// A snapshot of whatever offsets the plans hold now, so it is only meaningful right after a
// geometry run or a select; tokens is stored as given and not checked against the plans.
SlotLayout build_slot_layout(const NativeRuntime& rt, uint64_t tokens) {
  SlotLayout layout;
  layout.tokens = tokens;
  layout.state_bytes = rt.slots.slot_state_bytes;
  layout.layers.reserve(rt.layers.size());
  for (const LayerPlan& plan : rt.layers) layout.layers.push_back(plan.state_offsets());
  layout.draft = rt.draft.plan.state_offsets();
  const SpeculativeOffsets& s = rt.slots.speculative;
  layout.draft_hidden_a_offset = s.draft_hidden_a_offset;
  layout.draft_hidden_b_offset = s.draft_hidden_b_offset;
  layout.draft_hidden_rows_offset = s.draft_hidden_rows_offset;
  layout.state_copy_offset = s.state_copy_offset;
  layout.state_copy_bytes = s.state_copy_bytes;
  return layout;
}

void set_context_tokens(NativeRuntime& rt, uint64_t tokens) {
  SlotState& slots = rt.slots;
  rt.options.context = tokens;
  run_geometry(rt, tokens);
  slots.slot_layouts.clear();
  slots.slot_layouts.push_back(build_slot_layout(rt, tokens));
  const uint64_t scratch = rt.options.scratch_context;
  // A scratch layout exists only when scratch is nonzero and below the main capacity: context
  // 32768 with scratch 4096 gives two layouts, while scratch 65536 gives one.
  if (scratch != 0 && scratch < tokens) {
    run_geometry(rt, scratch);
    slots.slot_layouts.push_back(build_slot_layout(rt, scratch));
    // The plans hold the main geometry when this returns.
    run_geometry(rt, tokens);
  }
  // After the last geometry run the plans and this byte count both describe the main layout.
  slots.slot_state_bytes = slots.slot_layouts[0].state_bytes;
  // With drafting enabled only one block is counted; otherwise there is one block per slot, and at
  // least one.
  const uint64_t blocks = drafting_enabled(rt) ? 1 : std::max<uint32_t>(slots.slot_count, 1);
  slots.slot_state_total = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    // Block 0 uses the main layout and every later block the scratch one when it exists: 4 slots
    // with a 1 MiB main block and a 256 KiB scratch block total 1.75 MiB.
    const size_t j = i > 0 && slots.slot_layouts.size() >= 2 ? 1 : 0;
    slots.slot_state_total += slots.slot_layouts[j].state_bytes;
  }
}

void select_slot_state(NativeRuntime& rt, uint64_t index) {
  SlotState& slots = rt.slots;
  // An out-of-range index leaves the plans, current_layout and slot_state_bytes as they were.
  if (index >= slots.slot_layouts.size()) return;
  const SlotLayout& layout = slots.slot_layouts[index];
  // Only the layers present in both the plans and the layout are rewritten; any extra plan keeps
  // its offsets.
  const size_t n = std::min(rt.layers.size(), layout.layers.size());
  for (size_t i = 0; i < n; ++i) rt.layers[i].set_state_offsets(layout.layers[i]);
  rt.draft.plan.set_state_offsets(layout.draft);
  SpeculativeOffsets& s = slots.speculative;
  s.draft_hidden_a_offset = layout.draft_hidden_a_offset;
  s.draft_hidden_b_offset = layout.draft_hidden_b_offset;
  s.draft_hidden_rows_offset = layout.draft_hidden_rows_offset;
  s.state_copy_offset = layout.state_copy_offset;
  s.state_copy_bytes = layout.state_copy_bytes;
  slots.current_layout = index;
  slots.slot_state_bytes = layout.state_bytes;
}

uint64_t slot_layout_index(const NativeRuntime& rt, uint64_t slot) {
  // The slot index alone decides the layout; the slot's own layout field is not read here.
  return slot != 0 && rt.slots.slot_layouts.size() >= 2 ? 1 : 0;
}

uint64_t slot_context_tokens(const NativeRuntime& rt, uint64_t slot) {
  const SlotState& slots = rt.slots;
  // An unknown slot, or a slot whose layout index has no stored layout, reports the main context.
  if (slot >= slots.sequence_slots.size()) return rt.options.context;
  const uint64_t layout = slots.sequence_slots[slot].layout;
  if (layout >= slots.slot_layouts.size()) return rt.options.context;
  return slots.slot_layouts[layout].tokens;
}

std::vector<DeviceSpan> kv_state_spans(const NativeRuntime& rt, uint64_t tokens, bool kv_only) {
  const TembrisolV2Model& model = *rt.model;
  std::vector<DeviceSpan> spans;
  for (size_t i = 0; i < rt.layers.size(); ++i) {
    const LayerPlan& plan = rt.layers[i];
    if (plan.is_attention) {
      require_tensor_index(model, layer_tensor_name(static_cast<int64_t>(i), "attn_k.weight"));
      // Each KV head has its own region of head_dim × kv_capacity values, and only the first live
      // positions of it are reported. With head_dim 128, capacity 4096, 100 tokens and 2-byte
      // values, each head gives a 25600-byte span, and successive heads start 1 MiB apart.
      const uint64_t live = std::min(plan.kv_capacity, tokens);
      const uint64_t n = static_cast<uint64_t>(plan.head_dim) * live;
      const uint64_t stride = static_cast<uint64_t>(plan.head_dim) * plan.kv_capacity;
      const std::pair<uint64_t, KvCacheType> caches[] = {{plan.state_k, cache_type_k(rt)},
                                                          {plan.state_v, cache_type_v(rt)}};
      for (const auto& [base, type] : caches) {
        const uint64_t bytes = span_bytes(n, type);
        // No span is emitted for zero bytes, which happens with zero tokens or with a block code
        // holding fewer than 32 values.
        if (bytes == 0) continue;
        for (uint64_t h = 0; h < plan.kv_head_count; ++h) {
          spans.push_back({base + h * span_bytes(stride, type), bytes});
        }
      }
      if (plan.qsa_compress_ratio != 0 && plan.role(LayerRole::IndexerQProj) >= 0) {
        const uint64_t key = model.config.indexer_key_length;
        // Only whole compressed blocks count: 1000 live positions at ratio 64 give 15 key blocks;
        // the per-block buffer has a fixed size and is left out under kv_only.
        const uint64_t blocks = live / plan.qsa_compress_ratio;
        if (blocks != 0) spans.push_back({plan.state_qsa_keys, key * blocks * 4});
        if (!kv_only) spans.push_back({plan.state_qsa_block, key * plan.qsa_compress_ratio * 4});
      }
      // Under kv_only the per-layer-embedding state below is skipped as well.
      if (kv_only) continue;
    } else {
      if (kv_only) continue;
      const TensorRecord& conv = model.tensors[static_cast<size_t>(plan.tensors[6])];
      const TensorRecord& decay = model.tensors[static_cast<size_t>(plan.tensors[8])];
      const TensorRecord& norm = model.tensors[static_cast<size_t>(plan.tensors[9])];
      // Recurrent layers hold fixed-size state: the element count of the tensor at position 6 in
      // 4-byte floats, and d × d × the first dimension of position 8, again in 4-byte floats.
      spans.push_back({plan.state_k, element_total(conv) * 4});
      const uint64_t d = dim(norm, 0);
      spans.push_back({plan.state_v, d * d * dim(decay, 0) * 4});
    }
    if (plan.role(LayerRole::PleConv) >= 0) {
      const TensorRecord& t = model.tensors[static_cast<size_t>(plan.role(LayerRole::PleConv))];
      const uint64_t d0 = dim(t, 0);
      const uint64_t g = std::max<uint64_t>(model.config.ple_ngram_size, 1);
      // (first dimension − 1) × n-gram size × second dimension floats, with an empty first
      // dimension giving 0; this is the formula the geometry uses for this state.
      spans.push_back({plan.state_ple_conv, (d0 == 0 ? 0 : d0 - 1) * g * dim(t, 1) * 4});
    }
  }
  return spans;
}

std::vector<DeviceSpan> slot_state_spans(NativeRuntime& rt, uint64_t layout, uint64_t tokens,
                                         bool kv_only) {
  const uint64_t active = active_layout(rt);
  // The layout already in the plans needs no switching.
  if (layout == active) return kv_state_spans(rt, tokens, kv_only);
  select_slot_state(rt, layout);
  try {
    std::vector<DeviceSpan> spans = kv_state_spans(rt, tokens, kv_only);
    select_slot_state(rt, active);
    return spans;
  } catch (...) {
    select_slot_state(rt, active);
    throw;
  }
}

void record_kv_usage_peak(NativeRuntime& rt) {
  SlotState& slots = rt.slots;
  // Nothing is sampled until slots exist and a layout has been built.
  if (slots.sequence_slots.empty() || slots.slot_state_bytes == 0) return;
  RuntimeCounters::KvUsage& usage = rt.counters.kv_usage;
  uint64_t sum = 0, token_total = 0;
  for (size_t i = 0; i < slots.sequence_slots.size(); ++i) {
    const SequenceSlot& slot = slots.sequence_slots[i];
    // For the active slot the count comes from rt.sequence rather than its slot record.
    const uint64_t t = i == slots.active_slot ? rt.sequence.cached_tokens : slot.cached_tokens;
    usage.max_slot_tokens = std::max(usage.max_slot_tokens, t);
    // Each call may switch the plans to the slot's layout and back again.
    for (const DeviceSpan& span : slot_state_spans(rt, slot.layout, t, false)) sum += span.bytes;
    token_total += t;
  }
  usage.samples += 1;
  // peak_tokens is the total token count at the sample that set the byte peak, not the largest
  // total seen.
  if (sum > usage.peak_bytes) {
    usage.peak_bytes = sum;
    usage.peak_tokens = token_total;
  }
}

}  // namespace tembrisol::v2
