// The expert cache's bookkeeping: admission into a layer's slot range, the
// victim order, pins, seeds, strict and lenient comparison, the freeze
// latch, the usage clock and its decay, slots referenced in the current step,
// keys published only after a fill, the hybrid road's split of a step; and
// the learned history file: round trip, refusals, atomic replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "experts/expert_test_util.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_history.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/runtime_release.h"
#include "support/file_size_limit.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// A two-layer model of 4 experts, created for GPU placement (creation
// touches no device), with S cache slots and admission on.
struct CacheRuntime {
  OwnedModel model;
  OwnedRuntime rt;
  explicit CacheRuntime(uint64_t slots) {
    BackendScope gpu(0);
    TinyModelSpec s = tiny_qwen35_moe();
    s.layers = {TinyLayer::Delta, TinyLayer::Attention};
    s.full_attention_interval = 0;
    model.model = nullptr;
    EXPECT_EQ(tembrisol_v2_model_open(write_tiny_model(s, "cache.gguf").c_str(), &model.model), 0);
    EXPECT_EQ(create_runtime(model.model, &zero_options_ref(), rt), "");
    NativeRuntime& r = *rt;
    r.expert_cache.slots.assign(slots, tv::ExpertCacheSlot{});
    r.expert_cache.usage.assign(2 * 4, tv::ExpertUsage{});
    r.phase.decode_phase = 1;
  }
  static const RuntimeOptions& zero_options_ref() {
    static const RuntimeOptions o = zero_options();
    return o;
  }
  NativeRuntime& operator*() { return *rt; }
};

// Fills a slot as a forward pass does.
int64_t admit_and_fill(NativeRuntime& rt, uint32_t layer, uint32_t expert, bool compare = false) {
  const int64_t slot = tv::admit_expert(rt, layer, expert, compare, true);
  if (slot >= 0) tv::publish_expert_slot(rt, static_cast<uint64_t>(slot), layer, expert);
  return slot;
}

TEST(ExpertCache, FreeSlotsFillInOrderWithinTheLayersRange) {
  CacheRuntime c(8);
  NativeRuntime& rt = *c;
  // Layer 1 owns slots 4 .. 7.
  for (uint32_t e = 0; e < 4; ++e) EXPECT_EQ(admit_and_fill(rt, 1, e), 4 + e);
  EXPECT_EQ(rt.counters.experts.admissions, 4u);
  EXPECT_EQ(rt.counters.experts.evictions, 0u);
  EXPECT_EQ(tv::find_expert_slot(rt, 1, 2), 6);
  EXPECT_EQ(tv::find_expert_slot(rt, 0, 2), -1);
  rt.expert_cache.slots.assign(1, tv::ExpertCacheSlot{});  // layer 0 gets none of one slot
  std::string text;
  try {
    tv::admit_expert(rt, 0, 1, false, false);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "native Qwen layer has no expert cache slots");
}

TEST(ExpertCache, VictimOrder) {
  struct SlotState {
    uint32_t count;
    uint64_t tick;
    uint8_t seeded;
    uint32_t pins;
  };
  struct Case {
    const char* what;
    SlotState slots[4];
    int64_t victim;
  } cases[] = {
      {"lowest count", {{5, 1, 0, 0}, {3, 9, 0, 0}, {4, 2, 0, 0}, {6, 0, 0, 0}}, 1},
      {"equal counts: smaller tick", {{3, 5, 0, 0}, {3, 2, 0, 0}, {3, 4, 0, 0}, {9, 1, 0, 0}}, 1},
      {"complete ties: earliest slot", {{3, 2, 0, 0}, {3, 2, 0, 0}, {4, 1, 0, 0}, {3, 2, 0, 0}}, 0},
      {"seeded spared for an unprotected slot", {{0, 1, 1, 0}, {100, 9, 0, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}}, 1},
      {"pinned spared", {{0, 0, 0, 2}, {50, 5, 0, 0}, {1, 1, 0, 1}, {60, 6, 0, 0}}, 1},
      {"all protected: a seeded slot goes", {{9, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 0, 1}, {8, 1, 1, 0}}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CacheRuntime c(4);  // layer 0: slots 0 and 1; layer 1: 2 and 3
    NativeRuntime& rt = *c;
    rt.expert_cache.slots.assign(8, tv::ExpertCacheSlot{});  // layer 0: slots 0 .. 3
    for (uint32_t i = 0; i < 4; ++i) {
      tv::ExpertCacheSlot& s = rt.expert_cache.slots[i];
      s.key = tv::expert_key(0, i);
      s.resident = 1;
      s.tick = k.slots[i].tick;
      s.seeded = k.slots[i].seeded;
      s.pin_count = k.slots[i].pins;
      rt.expert_cache.usage[i].count = k.slots[i].count;
      rt.expert_cache.slot_map[s.key] = i;
    }
    tv::begin_expert_step(rt);
    EXPECT_EQ(tv::admit_expert(rt, 0, 0, false, false), k.victim);
    EXPECT_EQ(rt.counters.experts.evictions, 1u);
  }
}

TEST(ExpertCache, RefusalsComparisonAndCounting) {
  CacheRuntime c(4);
  NativeRuntime& rt = *c;
  for (uint32_t e = 0; e < 2; ++e) admit_and_fill(rt, 0, e);
  rt.expert_cache.usage[0].count = 5;
  rt.expert_cache.usage[1].count = 6;
  rt.expert_cache.usage[2].count = 4;  // the candidate (after its access)
  tv::begin_expert_step(rt);

  // Every slot of the range pinned: refused.
  rt.expert_cache.slots[0].pin_count = rt.expert_cache.slots[1].pin_count = 1;
  EXPECT_EQ(tv::admit_expert(rt, 0, 2, false, false), -1);
  EXPECT_EQ(rt.counters.experts.refused, 1u);
  rt.expert_cache.slots[0].pin_count = rt.expert_cache.slots[1].pin_count = 0;

  // Compare: the candidate's count, advanced by the recorded access, against
  // the victim's (slot 0, count 5). Equal counts: strict refuses, lenient
  // evicts.
  EXPECT_EQ(tv::admit_expert(rt, 0, 2, true, true), -1);  // 5 vs 5, strict
  EXPECT_EQ(rt.expert_cache.usage[2].count, 5u);
  rt.switches.strict_admission = 0;
  EXPECT_EQ(tv::admit_expert(rt, 0, 2, true, false), 0);
  EXPECT_EQ(rt.counters.experts.evicted_unused, 1u);  // never used since its fill
  EXPECT_EQ(tv::find_expert_slot(rt, 0, 0), -1);

  // Frozen residency with the record flag clear: nothing counted, the clock
  // stands still.
  tv::begin_expert_step(rt);
  const uint64_t clock = rt.expert_cache.clock;
  rt.phase.residency_latched = 1;
  EXPECT_EQ(tv::admit_expert(rt, 0, 3, true, false), -1);
  EXPECT_EQ(rt.expert_cache.clock, clock);
  EXPECT_EQ(rt.counters.experts.admissions_while_latched, 1u);
  rt.phase.residency_latched = 0;

  // Experts on the CPU, or admission off: the access counts whatever the
  // record flag says.
  rt.moe_mode = 1;
  EXPECT_EQ(tv::admit_expert(rt, 0, 3, true, false), -1);
  EXPECT_EQ(rt.expert_cache.usage[3].count, 1u);
  rt.moe_mode = 0;
  rt.phase.decode_phase = 0;
  EXPECT_EQ(tv::admit_expert(rt, 0, 3, true, false), -1);
  EXPECT_EQ(rt.expert_cache.usage[3].count, 2u);
  EXPECT_EQ(rt.counters.experts.skipped, 2u);
}

TEST(ExpertCache, UsageClockDecays) {
  CacheRuntime c(4);
  NativeRuntime& rt = *c;
  rt.expert_cache.usage[0].count = 7;
  rt.expert_cache.usage[1].count = 2;
  rt.expert_cache.usage[2].count = 1;
  rt.expert_cache.clock = 32767;
  tv::ExpertUsage& u = tv::note_expert_access(rt, 1, 3);
  EXPECT_EQ(u.tick, 32768u);
  EXPECT_EQ(rt.expert_cache.usage[0].count, 4u);
  EXPECT_EQ(rt.expert_cache.usage[1].count, 1u);
  EXPECT_EQ(rt.expert_cache.usage[2].count, 1u);
  EXPECT_EQ(rt.expert_cache.usage[7].count, 1u);
}

// A slot hit or handed out in the current step is never evicted in it: two
// misses of one step never share a slot, and pointers taken earlier in the
// step stay valid. The next step may evict it again.
TEST(ExpertCache, SlotsReferencedInTheStepAreNeverVictims) {
  CacheRuntime c(4);
  NativeRuntime& rt = *c;
  tv::begin_expert_step(rt);
  EXPECT_EQ(admit_and_fill(rt, 0, 0), 0);
  EXPECT_EQ(admit_and_fill(rt, 0, 1), 1);
  // Both slots hold least-used experts, but both are in this step's use.
  rt.expert_cache.usage[2].count = 100;
  EXPECT_EQ(tv::admit_expert(rt, 0, 2, false, false), -1);
  tv::begin_expert_step(rt);
  tv::mark_expert_slot_referenced(rt, 0);  // a hit on slot 0
  EXPECT_EQ(tv::admit_expert(rt, 0, 2, false, false), 1);
  // A free slot handed out but not yet filled is not handed out twice.
  CacheRuntime d(4);
  tv::begin_expert_step(*d);
  EXPECT_EQ(tv::admit_expert(*d, 0, 0, false, false), 0);
  EXPECT_EQ(tv::admit_expert(*d, 0, 1, false, false), 1);
  EXPECT_EQ(tv::admit_expert(*d, 0, 2, false, false), -1);
}

TEST(ExpertCache, WholeLayerPlacementAndValueTable) {
  CacheRuntime c(8);
  NativeRuntime& rt = *c;
  rt.expert_plan.whole_layer_bases = {-1, 4};
  EXPECT_EQ(tv::admit_expert(rt, 1, 3, true, true), 7);
  EXPECT_EQ(tv::admit_expert(rt, 0, 3, true, true), -1);
  EXPECT_EQ(rt.counters.experts.refused, 1u);
  EXPECT_EQ(rt.counters.experts.evictions, 0u);
  rt.expert_plan.whole_layer_bases = {-1, 6};
  std::string text;
  try {
    tv::admit_expert(rt, 1, 3, false, false);
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "native Laguna whole-layer expert slot is out of range");
  EXPECT_EQ(tv::admit_value_expert(rt, 0, 1), -1);
  EXPECT_EQ(rt.counters.value_experts.rejections, 0u);
}

// The hybrid road's split of a step on a runtime with an expert cache: hits
// become device entries (with their scales), misses host entries (weight x
// down scale) and, when admitted, queued slot uploads whose keys are not
// published until the uploads went out.
TEST(ExpertCache, HybridStepSplitsHitsAndMisses) {
  BackendScope cpu(1);
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.gate = spec.up = spec.down = tv::GgmlType::F32;
  spec.gate_scale = {1.0f, 2.0f, 1.0f, 1.0f};
  spec.down_scale = {0.5f, 1.0f, 3.0f, 1.0f};
  ExpertRuntime er(spec, "hybrid.gguf");
  NativeRuntime& rt = er.runtime();
  rt.moe_mode = 2;
  rt.phase.decode_phase = 1;
  rt.expert_cache.slots.assign(2, tv::ExpertCacheSlot{});
  rt.expert_cache.usage.assign(4, tv::ExpertUsage{});
  const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, er.plan());
  rt.expert_plan.slot_bytes = tv::round_up_256(x.bundle_bytes());
  std::vector<uint8_t> cache(2 * rt.expert_plan.slot_bytes), staging(1 << 20);
  rt.expert_plan.cache = cache.data();
  struct Forget {
    NativeRuntime& rt;
    ~Forget() { rt.expert_plan.cache = nullptr; }  // not the runtime's to free
  } forget{rt};
  tv::TokenStaging s;
  s.host = s.device = staging.data();
  s.capacity = staging.size();
  s.end = 4096;
  tv::begin_expert_step(rt);
  tv::publish_expert_slot(rt, 1, 0, 1);  // expert 1 resident in slot 1
  const int32_t ids[] = {1, 2, 0};
  const float weights[] = {0.5f, 0.3f, 0.2f};
  tv::HybridPlan step = tv::plan_hybrid_step(rt, 0, ids, weights, 3, s);
  ASSERT_EQ(step.device.size(), 1u);
  EXPECT_EQ(step.device[0].gate, reinterpret_cast<uint64_t>(cache.data()) + rt.expert_plan.slot_bytes);
  EXPECT_EQ(step.device[0].up, step.device[0].gate + x.slice_bytes[0]);
  EXPECT_FLOAT_EQ(step.device[0].gate_scale, 2.0f);
  EXPECT_FLOAT_EQ(step.device[0].weight, 0.5f);
  EXPECT_EQ(step.host_ids, (std::vector<int32_t>{2, 0}));
  EXPECT_FLOAT_EQ(step.host_weights[0], 0.9f);
  EXPECT_FLOAT_EQ(step.host_weights[1], 0.1f);
  // Slot 0 is free and goes to expert 2; expert 0 finds no slot this step
  // (slot 1 is in use by the hit).
  ASSERT_EQ(step.uploads.size(), 1u);
  EXPECT_EQ(step.uploads[0].slot, 0u);
  EXPECT_EQ(step.uploads[0].bytes, x.bundle_bytes());
  EXPECT_EQ(std::memcmp(staging.data() + step.uploads[0].staging, x.slice(0, 2), x.slice_bytes[0]), 0);
  EXPECT_EQ(tv::find_expert_slot(rt, 0, 2), -1);
  EXPECT_EQ(rt.counters.experts.hits, 1u);
  EXPECT_EQ(rt.counters.experts.misses, 2u);
  tv::publish_expert_slot(rt, 0, 0, 2);
  EXPECT_EQ(tv::find_expert_slot(rt, 0, 2), 0);
  // A fill that failed leaves the slot free and out of the map.
  tv::abandon_expert_slot(rt, 0);
  EXPECT_EQ(tv::find_expert_slot(rt, 0, 2), -1);
  EXPECT_EQ(rt.expert_cache.slots[0].resident, 0);

  // The packed tables: pointer columns first, then the weights and scales.
  const std::vector<uint8_t> table = tv::pack_hybrid_table(step.device);
  ASSERT_EQ(table.size(), 40u);
  float packed[4];
  std::memcpy(packed, table.data() + 24, 16);
  EXPECT_FLOAT_EQ(packed[0], 0.5f);
  EXPECT_FLOAT_EQ(packed[1], 2.0f);
  EXPECT_EQ(tv::pack_gpu_columns(step.device).size(), 36u);
}

TEST(ExpertCache, FilterTopKTopP) {
  int32_t ids[] = {4, 7, 1};
  float weights[] = {0.2f, 0.5f, 0.3f};
  EXPECT_EQ(tv::filter_top_k_top_p(ids, weights, 3, 2, 1.0f), 2);
  // The first two take part (0.2, 0.5), sorted and renormalised.
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(ids[1], 4);
  EXPECT_NEAR(weights[0], 0.5f / 0.7f, 1e-6);
  int32_t ids2[] = {3, 5, 6};
  float weights2[] = {0.5f, 0.3f, 0.2f};
  EXPECT_EQ(tv::filter_top_k_top_p(ids2, weights2, 3, 2, 1.0f), 2);
  EXPECT_NEAR(weights2[0], 0.625f, 1e-6);
  EXPECT_NEAR(weights2[1], 0.375f, 1e-6);
  int32_t ids3[] = {3, 5, 6};
  float weights3[] = {0.5f, 0.3f, 0.2f};
  EXPECT_EQ(tv::filter_top_k_top_p(ids3, weights3, 3, 0, 0.75f), 2);
  EXPECT_EQ(tv::filter_top_k_top_p(ids3, weights3, 0, 0, 0.5f), 0);
}

// ---- history file ----------------------------------------------------------

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ExpertHistory, RoundTripAndRefusals) {
  const std::string path = temp_dir() + "/round.expert-history";
  std::remove(path.c_str());
  std::vector<tv::ExpertUsage> table(2 * 3);
  table[0] = {3, 10};
  table[1] = {4, 12};
  table[4] = {9, 500};  // a tick past the stored clock
  tv::HistoryTable t{&table, 2, 3, "expert"};
  ASSERT_TRUE(tv::save_expert_history_file(path, 77, 100, t));
  ASSERT_TRUE(tv::save_expert_history_file(path, 77, 100, t));  // replaced again
  EXPECT_EQ(file_bytes(path).size(), 44u + 12u * 6u);
  EXPECT_TRUE(file_bytes(path + ".tmp").empty());

  std::vector<tv::ExpertUsage> loaded(6);
  tv::HistoryTable l{&loaded, 2, 3, "expert"};
  uint64_t clock = 20;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tv::load_expert_history_file(path, 77, clock, l), 3u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("restored 3 learned expert entries from " + path),
            std::string::npos);
  EXPECT_EQ(loaded[0].count, 1u);  // 3 halves to 1
  EXPECT_EQ(loaded[1].count, 2u);
  EXPECT_EQ(loaded[2].count, 0u);
  EXPECT_EQ(loaded[4].count, 4u);
  EXPECT_EQ(loaded[4].tick, 500u);
  EXPECT_EQ(clock, 500u);

  const std::vector<uint8_t> good = file_bytes(path);
  struct Refusal {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t fingerprint;
    uint32_t layers;
    const char* notice;
  };
  std::vector<uint8_t> longer = good, shorter = good, magic = good;
  longer.push_back(0);
  shorter.pop_back();
  magic[0] = 'X';
  const Refusal refusals[] = {
      {"one byte more", longer, 77, 2, "ignoring oversized expert history"},
      {"one byte short", shorter, 77, 2, "ignoring truncated expert history"},
      {"foreign model", good, 78, 2, "ignoring incompatible expert history"},
      {"other layer count", good, 77, 3, "ignoring incompatible expert history"},
      {"wrong magic", magic, 77, 2, "ignoring incompatible expert history"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    write_bytes(path, r.bytes);
    std::vector<tv::ExpertUsage> target(r.layers * 3, tv::ExpertUsage{5, 5});
    uint64_t c = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tv::load_expert_history_file(path, r.fingerprint, c, {&target, r.layers, 3, "expert"}), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(r.notice), std::string::npos);
    EXPECT_EQ(target[0].count, 5u);
    EXPECT_EQ(c, 1u);
  }
  // A missing file is silent.
  std::remove(path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(tv::load_expert_history_file(path, 77, clock, l), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A save that cannot complete (here a write past the file-size limit) leaves
// the old file as it was and takes its temporary away.
TEST(ExpertHistory, FailedSaveKeepsTheOldFile) {
  const std::string dir = temp_dir() + "/kept";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string path = dir + "/kept.expert-history";
  std::vector<tv::ExpertUsage> table(4, tv::ExpertUsage{2, 3});
  ASSERT_TRUE(tv::save_expert_history_file(path, 1, 2, {&table, 2, 2, "expert"}));
  const std::vector<uint8_t> before = file_bytes(path);
  table[0].count = 9;
  {
    ScopedFileSizeLimit limit(50);  // the header and half an entry
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(tv::save_expert_history_file(path, 1, 2, {&table, 2, 2, "expert"}));
  }
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"kept.expert-history"});
  std::vector<tv::ExpertUsage> empty;
  EXPECT_FALSE(tv::save_expert_history_file(path, 1, 2, {&empty, 0, 0, "expert"}));
  EXPECT_FALSE(tv::save_expert_history_file("", 1, 2, {&table, 2, 2, "expert"}));
}

// Two runtimes of one model released at once save to the same path: the file
// is always one whole table of the two, and no temporary stays beside it.
TEST(ExpertHistory, RacingSavesInstallOneWholeTable) {
  const std::string dir = temp_dir() + "/race";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string path = dir + "/model.expert-history";
  // Three write blocks each, so that writes into one shared file would mix.
  const uint32_t layers = 48, experts = 256;
  std::vector<tv::ExpertUsage> first(layers * experts), second(layers * experts);
  for (uint32_t i = 0; i < first.size(); ++i) {
    first[i] = {i, 2ull * i};
    second[i] = {~i, 3ull * i + 1};
  }
  const tv::HistoryTable tables[2] = {{&first, layers, experts, "expert"}, {&second, layers, experts, "expert"}};
  std::vector<uint8_t> whole[2];
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(tv::save_expert_history_file(path, 5, 100 + t, tables[t]));
    whole[t] = file_bytes(path);
  }
  ASSERT_NE(whole[0], whole[1]);
  for (int round = 0; round < 200; ++round) {
    std::barrier start(2);
    bool saved[2] = {false, false};
    std::thread other([&] {
      start.arrive_and_wait();
      saved[1] = tv::save_expert_history_file(path, 5, 101, tables[1]);
    });
    start.arrive_and_wait();
    saved[0] = tv::save_expert_history_file(path, 5, 100, tables[0]);
    other.join();
    EXPECT_TRUE(saved[0] && saved[1]) << "round " << round;
    const std::vector<uint8_t> bytes = file_bytes(path);
    ASSERT_TRUE(bytes == whole[0] || bytes == whole[1]) << "round " << round << ": " << bytes.size() << " bytes";
  }
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"model.expert-history"});
}

// Prepare loads the history beside the model, release writes it back; the
// fingerprint tells another quantization of the same model apart.
TEST(ExpertHistory, PrepareLoadsAndReleaseSaves) {
  BackendScope cpu(1);
  TinyModelSpec s = tiny_qwen35_moe();
  s.layers = {TinyLayer::Attention};
  s.full_attention_interval = 1;
  const std::string model_path = write_tiny_model(s, "history.gguf");
  const std::string history = model_path + ".expert-history";
  std::remove(history.c_str());
  ScopedEnv env("TEMBRISOL_EXPERT_HISTORY", std::nullopt);
  {
    OwnedModel m(model_path);
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &CacheRuntime::zero_options_ref(), rt), "");
    ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
    rt->expert_cache.usage[2] = {6, 40};
    tv::release_native_runtime(*rt);
    ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
    EXPECT_EQ(rt->expert_cache.usage[2].count, 3u);
    EXPECT_EQ(rt->counters.experts.history_loads, 1u);
    EXPECT_GE(rt->expert_cache.clock, 40u);
  }
  EXPECT_FALSE(file_bytes(history).empty());
  // "OFF" is a path, not the switch.
  ScopedEnv off("TEMBRISOL_EXPERT_HISTORY", std::string("OFF"));
  OwnedModel m(model_path);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &CacheRuntime::zero_options_ref(), rt), "");
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0);
  EXPECT_EQ(rt->expert_cache.history_path, "OFF");
  EXPECT_TRUE(rt->value_experts.history_path.empty());
  rt->expert_cache.history_path.clear();  // nothing written into the working folder

  TinyModelSpec q = s;
  q.matrix_type = 8;
  OwnedModel other(write_tiny_model(q, "history_q8.gguf"));
  EXPECT_NE(tv::model_fingerprint(*m.model), tv::model_fingerprint(*other.model));
}

}  // namespace
}  // namespace tembrisol::test
