// The opt-in profile of host-side mixture-of-experts work
// (TEMBRISOL_MOE_PROFILE starting with "1"): the decode record, which splits
// each decoded token's host-serial MoE work into phases and adds the prefill
// streaming totals; the batched CPU MoE record of the row-tile kernels; and
// the single-token CPU MoE record of the Q8 path. Nothing is collected while
// the switch is off. The decode record prints every 50 decoded tokens and at
// exit, the batched record at exit, the single-token record on
// tembrisol_moe_profile_dump.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tembrisol::v2 {

// Written by the engine thread only.
struct MoeDecodeProfile {
  double residency_lookup_ms = 0;
  double access_bookkeeping_ms = 0;
  double role_scales_ms = 0;
  double admission_scan_ms = 0;
  double bundle_staging_ms = 0;
  double pointer_tables_ms = 0;
  double launch_uploads_ms = 0;
  double prefill_upload_ms = 0;
  double prefill_group_ms = 0;
  uint64_t prefill_groups = 0;
  uint64_t prefill_group_rows = 0;
  uint64_t decode_tokens = 0;
  uint64_t expert_lookups = 0;
  uint64_t expert_admissions = 0;
  uint64_t staged_bytes = 0;
};

// Updated by OpenMP workers with atomic additions; nanoseconds.
struct CpuMoeProfile {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> gate_dequant_ns{0};
  std::atomic<uint64_t> gate_gemm_ns{0};
  std::atomic<uint64_t> gate_act_ns{0};
  std::atomic<uint64_t> down_dequant_ns{0};
  std::atomic<uint64_t> down_gemm_ns{0};
  std::atomic<uint64_t> down_store_ns{0};
  std::atomic<uint64_t> setup_ns{0};
  std::atomic<uint64_t> combine_ns{0};
  std::atomic<uint64_t> gate_tasks{0};
  std::atomic<uint64_t> down_tasks{0};
};

// The single-token CPU MoE's Q8 path: calls and three phase totals.
struct TokenMoeProfile {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> gate_up_ns{0};
  std::atomic<uint64_t> activation_ns{0};
  std::atomic<uint64_t> down_ns{0};
};

// TEMBRISOL_MOE_PROFILE set and starting with "1"; read once.
bool moe_profile_enabled();
// The steady clock in milliseconds while the profile is on, else 0.
double moe_profile_now_ms();
// Steady-clock nanoseconds (for the atomic totals).
uint64_t moe_profile_now_ns();

MoeDecodeProfile& moe_decode_profile();
CpuMoeProfile& cpu_moe_profile();
TokenMoeProfile& token_moe_profile();

// The printed forms ("" when there is nothing to print).
std::string format_moe_decode_profile(const MoeDecodeProfile& p);
std::string format_cpu_moe_profile(const CpuMoeProfile& p);
std::string format_token_moe_profile(const TokenMoeProfile& p);

// Prints the decode record when the profile is on.
void report_moe_profile();
// Prints the single-token record when the profile is on (the export's body).
void dump_token_moe_profile();

// After each decoded token, with the profile on: counts the token and
// reports every 50 processed tokens.
void note_moe_profile_token(uint64_t processed_tokens);

}  // namespace tembrisol::v2
