// The learned expert usage kept across processes: one file per usage table
// next to the model ("<model path>.expert-history", and "<that>.mova" for
// value experts, or TEMBRISOL_EXPERT_HISTORY), keyed by a fingerprint of the
// model so that statistics never cross into another model or quantization.
//
// Layout, little-endian, 44 + 12 x n bytes: "QNDHIST1", version 1 (u32),
// fingerprint (u64), layers (u32), experts per layer (u32), clock (u64),
// n = layers x experts (u64), then n entries {count u32, tick u64}. Counts
// are halved when loaded, so statistics fade at every process start. A save
// writes a temporary file of its own beside the path and renames it over the
// old file, so saves racing on one path each install one whole table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

struct HistoryTable {
  std::vector<ExpertUsage>* usage = nullptr;
  uint32_t layers = 0;
  uint32_t experts = 0;
  const char* label = "expert";
};

// The start value and prime of the fingerprint's FNV-style hash (the
// prefill checksum trace hashes routes with them too); any fixed start value
// works as long as every writer and reader uses it.
inline constexpr uint64_t kFingerprintStart = 0x54454d4252495331ull;  // "TEMBRIS1"
inline constexpr uint64_t kFingerprintPrime = 1099511628211ull;

uint64_t model_fingerprint(const TembrisolV2Model& model);

// Restored entries (non-zero counts), 0 on any refusal (a notice names
// incompatible, truncated and oversized files; a missing file is silent).
// On success the table is replaced and clock raised to the stored clock and
// the largest stored tick.
uint64_t load_expert_history_file(const std::string& path, uint64_t fingerprint, uint64_t& clock,
                                  const HistoryTable& table);
// False when the path or table is empty or any write, close or rename
// failed; the old file then stays as it was and the temporary is removed.
bool save_expert_history_file(const std::string& path, uint64_t fingerprint, uint64_t clock, const HistoryTable& table);

// Prepare: resolves both paths, computes the fingerprint, loads the routed
// table then the value-expert table; returns the value entries restored.
uint64_t load_expert_histories(NativeRuntime& rt);
// Saves both tables; true when the value-expert save succeeded.
bool save_expert_histories(NativeRuntime& rt);

}  // namespace tembrisol::v2
