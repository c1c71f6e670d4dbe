// Gives back what a runtime took while it was prepared and served, and
// leaves it preparable again. Never throws; every handle goes back to null.
#include "runtime/runtime_release.h"

#include <initializer_list>

#include "runtime/experts/expert_history.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// These helpers null each handle they give back, so a second release passes null instead of a
// stale handle.
void free_device(void*& p) {
  tembrisol_gpu_free(p);
  p = nullptr;
}
void free_host(void*& p) {
  tembrisol_gpu_host_free(p);
  p = nullptr;
}
void destroy_event(void*& e) {
  tembrisol_gpu_event_destroy(e);
  e = nullptr;
}
// Graph handles are stored as integers, where 0 means none. Only non-zero handles are destroyed.
void destroy_graph(uint64_t& g) {
  if (g != 0) tembrisol_gpu_graph_destroy(reinterpret_cast<void*>(static_cast<uintptr_t>(g)));
  g = 0;
}
template <size_t N>
void destroy_events(std::array<void*, N>& events) {
  for (void*& e : events) destroy_event(e);
}

// Clearing the tried flags along with the graphs lets a later prepare build them again.
void release_graphs(LayerPlan& plan) {
  destroy_graph(plan.shared_ffn_graph);
  plan.shared_ffn_graph_tried = 0;
  for (uint64_t& g : plan.delta_graphs) destroy_graph(g);
  plan.delta_graphs.clear();
  plan.delta_graph_tried.clear();
  destroy_graph(plan.dense_ffn_graph);
  plan.dense_ffn_graph_tried = 0;
  destroy_graph(plan.gemma_ffn_graph);
  plan.gemma_ffn_graph_tried = 0;
}

void stop_registration(NativeRuntime& rt) {
  HostRegistration& r = rt.registration;
  if (r.thread.joinable()) {
    // The thread polls the byte between ranges and undoes a partial run.
    r.cancel_requested.store(1);
    r.thread.join();
  }
}

// The device blocks of encoded images go with the device; a task that stays
// queued is checked and encodes its images again at its next admission.
void release_task_images(EngineTask& task) {
  for (void*& embedding : task.image_embeddings) free_device(embedding);
  task.image_embeddings.clear();
  task.image_embedding_bytes.clear();
  // Clearing the checked flag makes the task's images be encoded again at its next admission.
  task.images_checked = 0;
}

void release_steps(NativeRuntime& rt) {
  free_vision_tower(rt.vision);
  {
    // The engine mutex is held while queued and active tasks give up their device image blocks.
    std::lock_guard<std::mutex> lock(rt.engine.mutex);
    for (EngineTask& task : rt.engine.active) release_task_images(task);
    for (EngineTask& task : rt.engine.pending) release_task_images(task);
  }
  // The learned expert usage is saved first; a prepare that failed has
  // learned nothing worth writing.
  if (rt.phase.prepared) {
    // A failed save is swallowed so that release still goes through.
    try {
      save_expert_histories(rt);
    } catch (...) {
    }
  }
  // The registration thread stops before its ranges are unregistered below.
  stop_registration(rt);

  StreamsAndEvents& s = rt.streams;
  // Both streams are synced so work still queued finishes before its buffers are freed.
  if (s.main_stream != nullptr) tembrisol_gpu_stream_sync(s.main_stream);
  if (s.prefetch_stream != nullptr) tembrisol_gpu_stream_sync(s.prefetch_stream);

  HostRegistration& reg = rt.registration;
  // Ranges are unregistered only while a model is attached. Direct paging is turned off along with
  // them.
  if (reg.ranges_registered && rt.model != nullptr) {
    for (const HostRegistration::Range& range : reg.registered_ranges) {
      tembrisol_gpu_host_unregister(range.start);
    }
    reg.registered_ranges.clear();
    reg.ranges_registered = 0;
    rt.phase.direct_paging = 0;
  }

  DevicePlan& d = rt.device;
  free_host(d.host_workspace);
  free_host(d.dense_host_scratch);
  ValueExperts& v = rt.value_experts;
  free_host(v.host_scratch);
  free_host(v.staging);
  free_device(v.device_scratch);
  free_device(v.cache);
  destroy_event(v.event);
  v.slots.clear();
  v.slot_map.clear();
  v.bundle_bytes = 0;
  v.device_scratch_bytes = 0;
  v.host_scratch_bytes = 0;
  v.cache_bytes = 0;

  free_device(rt.host_ffn.staging);
  rt.host_ffn.buffers.clear();
  rt.host_ffn.reencoded_bytes = 0;
  rt.host_ffn.staging_bytes = 0;

  EmbeddingStaging& e = rt.embedding_staging;
  destroy_event(e.event);
  free_host(e.host_rows);
  free_device(e.rows);
  free_device(e.row_index);
  free_device(d.turbo_kv_staging);
  d.turbo_kv_half_bytes = 0;
  rt.weights.embedding_on_host = 0;

  for (PrefixSnapshot& snapshot : rt.prefill.snapshots) {
    tembrisol_gpu_free(snapshot.buffer);
    snapshot.reset();
  }
  rt.prefill.snapshot_bytes = 0;

  ExpertPlan& x = rt.expert_plan;
  free_device(x.cache);
  free_device(x.cache_mirror);
  free_device(x.staging);
  free_device(x.stream_arena);
  free_host(x.stream_arena_host);
  free_device(x.stream_workspace);
  ImatrixState& im = rt.imatrix;
  free_device(im.arena);
  im.offsets.clear();
  im.host_sums.clear();
  im.calls.clear();

  SlotState& slots = rt.slots;
  for (SequenceSlot& slot : slots.sequence_slots) {
    for (PrefixSnapshot& snapshot : slot.snapshots) tembrisol_gpu_free(snapshot.buffer);
    tembrisol_gpu_free(slot.state);
  }
  slots.sequence_slots.clear();
  slots.active_slot = 0;
  slots.slot_state = nullptr;

  rt.host_spill.clear();
  rt.host_spill_used = 0;

  // The draft plan's graphs go the same way as the layers' graphs.
  for (LayerPlan& plan : rt.layers) release_graphs(plan);
  release_graphs(rt.draft.plan);

  free_device(d.workspace);
  // Freeing the static arena to null is what lets prepare_native_runtime run in full again.
  free_device(d.static_arena);

  for (void*& event : s.multi_decode_events) destroy_event(event);
  s.multi_decode_events.clear();
  for (void*& event : slots.slot_events) destroy_event(event);
  slots.slot_events.clear();
  slots.slot_owners.clear();
  destroy_event(s.staging_event);
  destroy_event(s.prefetch_event);
  destroy_event(v.prefetch_event);
  v.prefetch_pending = 0;
  v.prefetch_layer = -1;
  destroy_event(s.mova_scratch_event);
  destroy_event(s.route_event);
  destroy_events(s.pipeline_route_events);
  destroy_events(s.mirror_events);
  destroy_events(s.prefill_profile_events);
  for (auto& events : s.layer_profile_events) destroy_events(events);
  s.layer_profile_events.clear();
  destroy_events(s.runtime_profile_events);
  s.cuda_profile = 0;
  s.graphs_enabled = 0;
  s.graph_builds = 0;
  s.graph_replays = 0;
  s.graph_fallbacks = 0;

  // The streams go last, after every buffer and event that used them.
  for (void** stream : {&s.prefetch_stream, &s.capture_stream, &s.main_stream}) {
    if (*stream != nullptr) tembrisol_gpu_stream_destroy(*stream);
    *stream = nullptr;
  }
  s.prefill_profile = 0;
  rt.phase.prefetch_pending = 0;
  rt.phase.prefetch_layer = -1;

  // Sizes, layouts and plan fields go back to zero, so the next prepare plans from scratch. The
  // batch width goes back to 1.
  rt.weights.device_tensors.clear();
  d.workspace_bytes = 0;
  d.arena_bytes = 0;
  d.vision_workspace_bytes = 0;
  d.host_workspace_bytes = 0;
  d.static_tensors.clear();
  d.inplace_tensors = 0;
  d.inplace_bytes = 0;

  d.decode_layout = WorkspaceLayout{};
  d.rows_layout = WorkspaceLayout{};
  d.host_sequence_layout = WorkspaceLayout{};
  d.host_rows_layout = WorkspaceLayout{};
  d.value_expert_layout = WorkspaceLayout{};
  d.value_expert_host_layout = WorkspaceLayout{};

  slots.slot_state_bytes = 0;
  slots.slot_state_total = 0;
  rt.prefill.max_step_rows = 0;
  x.bundle_bytes = 0;
  x.staging_bytes = 0;
  x.slot_bytes = 0;
  x.stream_arena_bytes = 0;
  x.stream_workspace_bytes = 0;
  x.stream_half_bytes = 0;
  x.stream_auto = 0;
  x.cache_bytes = 0;
  x.nvfp4_mirror = 0;
  x.whole_layer_bases.clear();
  x.whole_layer_bytes = 0;
  x.budget = 0;
  x.budget_explicit = 0;
  x.plan_total = 0;
  d.decode_batch_width = 1;
  ExpertCache& cache = rt.expert_cache;
  cache.slots.clear();
  cache.usage.clear();
  cache.slot_map.clear();
  v.usage.clear();
  v.history_path.clear();

  // The state blocks are gone (a later prepare zeroes new ones): the live
  // sequence and what the decode published for the sampler go with them.
  rt.sequence = ActiveSequence{};
  rt.decode_outputs.final_hidden = nullptr;
  rt.decode_outputs.logits = nullptr;
  tembrisol_gpu_free(rt.speculative.sampling_rows);
  rt.speculative.sampling_rows = nullptr;
  rt.speculative.mtp_position = 0;
  rt.speculative.carry_valid = 0;

  // Cleared last, once everything the prepared flag stood for has been given back.
  rt.phase.prepared = 0;
}

}  // namespace

// Catches everything, so release can be called from catch blocks and from failing preparation
// steps without throwing.
void release_native_runtime(NativeRuntime& rt) noexcept {
  try {
    release_steps(rt);
  } catch (...) {
    // Release never fails its caller; what could not be given back stays
    // with the process.
  }
}

}  // namespace tembrisol::v2
