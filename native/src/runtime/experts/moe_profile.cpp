/*
 * Keeps the three MoE profile records as function-local statics, turns each into printable text,
 * and prints the decode and single-token records only while TEMBRISOL_MOE_PROFILE is on. The
 * records are forced into existence during static initialization, before the two exit reporters,
 * so the records are destroyed after the reporters and still exist when the reporters print. The
 * decode record prints from note_moe_profile_token whenever the caller's processed count is a
 * multiple of 50, and again at exit. The batched record prints at exit whenever it counted a call.
 * The single-token record prints only on dump_token_moe_profile.
 */
#include "runtime/experts/moe_profile.h"
#include "platform/elapsed_time.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tembrisol::v2 {

namespace {

// The format attribute lets the compiler check each call's arguments against its format string.
std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* format, ...) {
  // One formatted line is at most 511 characters; longer output is cut, because vsnprintf returns
  // the full length it wanted and the copy is limited to the buffer minus its terminator.
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // An encoding error (negative) or an empty result both give an empty string.
  if (n <= 0) return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// Converts nanosecond totals to milliseconds, for example 2,500,000 ns to 2.5 ms.
double ms_of(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Exit reports: constructed in this order at load, so the decode record
// (destroyed first) prints before the batched record.
struct CpuMoeExitReport {
  // Prints only when the batched record counted at least one call, since the format returns ""
  // otherwise; it does not check the switch itself.
  ~CpuMoeExitReport() {
    const std::string text = format_cpu_moe_profile(cpu_moe_profile());
    if (!text.empty()) std::fputs(text.c_str(), stderr);
  }
};
struct DecodeExitReport {
  // Goes through report_moe_profile, so it prints only with the switch on and at least one decode
  // token.
  ~DecodeExitReport() { report_moe_profile(); }
};

}  // namespace

bool moe_profile_enabled() {
  // The lambda runs once per process, on the first call, so changing the variable later has no
  // effect. Only the first character is checked: "1" and "10" turn it on, while "0" and an empty
  // value leave it off.
  static const bool on = [] {
    const char* v = std::getenv("TEMBRISOL_MOE_PROFILE");
    return v != nullptr && v[0] == '1';
  }();
  return on;
}

double moe_profile_now_ms() {
  // Returns 0 with the profile off, so a caller's end minus start is 0 and adds nothing to the
  // totals.
  if (!moe_profile_enabled()) return 0.0;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Unlike moe_profile_now_ms this always reads the clock, so callers gate it on the switch
// themselves.
uint64_t moe_profile_now_ns() { return steady_now_ns(); }

MoeDecodeProfile& moe_decode_profile() {
  static MoeDecodeProfile profile;
  return profile;
}

CpuMoeProfile& cpu_moe_profile() {
  static CpuMoeProfile profile;
  return profile;
}

TokenMoeProfile& token_moe_profile() {
  static TokenMoeProfile profile;
  return profile;
}

namespace {
// Records first, then their reports, so the records outlive the reports.
const bool g_records_made = (moe_decode_profile(), cpu_moe_profile(), token_moe_profile(), true);
// Namespace-scope objects of one translation unit are destroyed in reverse order of definition, so
// g_decode_exit_report runs its destructor first.
CpuMoeExitReport g_cpu_moe_exit_report;
DecodeExitReport g_decode_exit_report;
}  // namespace

// Returns "" before the first decode token, which also keeps the divisions by t away from zero.
// Each phase total is shown per token and as a share of the sum of the seven phases. For example,
// 100 tokens with 50 ms of residency lookup out of 200 ms attributed gives 0.500 ms/token and
// 25.0%.
std::string format_moe_decode_profile(const MoeDecodeProfile& p) {
  if (p.decode_tokens == 0) return {};
  const double t = static_cast<double>(p.decode_tokens);
  const struct {
    const char* label;
    double total;
  } phases[] = {{"residency lookup", p.residency_lookup_ms},     {"access bookkeeping", p.access_bookkeeping_ms},
                {"role scales (mmap)", p.role_scales_ms},        {"admission victim scan", p.admission_scan_ms},
                {"bundle staging memcpy", p.bundle_staging_ms},  {"pointer table build", p.pointer_tables_ms},
                {"kernel launch + uploads", p.launch_uploads_ms}};
  double all = 0;
  for (const auto& phase : phases) all += phase.total;
  std::string text = printf_text("\n[moe-profile] %llu decode tokens, host-serial MoE work per token:\n",
                                 static_cast<unsigned long long>(p.decode_tokens));
  for (const auto& phase : phases) {
    text += printf_text("  %-26s %7.3f ms/token  %5.1f%%\n", phase.label, phase.total / t,
                        all > 0 ? phase.total * 100.0 / all : 0.0);
  }
  text += printf_text("  %-26s %7.3f ms/token\n", "TOTAL attributed", all / t);
  // The prefill line appears only once a group was counted. Its last figure is the average rows
  // per group, for example 640 rows over 10 groups giving 64.0.
  if (p.prefill_groups != 0) {
    text += printf_text("  [prefill stream] uploads %.2f s, group compute %.2f s over %llu groups (%.1f tokens each)\n",
                        p.prefill_upload_ms / 1000.0, p.prefill_group_ms / 1000.0,
                        static_cast<unsigned long long>(p.prefill_groups),
                        static_cast<double>(p.prefill_group_rows) / static_cast<double>(p.prefill_groups));
  }
  // The staged bytes are shown as MiB per decode token, so 2097152 bytes over 1 token prints 2.0.
  text += printf_text("  (%.1f lookups, %.1f admissions, %.1f MiB staged per token)\n\n",
                      static_cast<double>(p.expert_lookups) / t, static_cast<double>(p.expert_admissions) / t,
                      static_cast<double>(p.staged_bytes) / t / 1048576.0);
  return text;
}

// Prints process totals in milliseconds, not per-call averages; each atomic is loaded separately,
// so a line read while workers still add can mix moments.
std::string format_cpu_moe_profile(const CpuMoeProfile& p) {
  const uint64_t calls = p.calls.load();
  if (calls == 0) return {};
  return printf_text(
      "[moe] calls=%llu gate{dequant=%.1fms gemm=%.1fms act=%.1fms} down{dequant=%.1fms gemm=%.1fms "
      "store=%.1fms} setup=%.1fms combine=%.1fms tasks{gate=%llu down=%llu}\n",
      static_cast<unsigned long long>(calls), ms_of(p.gate_dequant_ns.load()), ms_of(p.gate_gemm_ns.load()),
      ms_of(p.gate_act_ns.load()), ms_of(p.down_dequant_ns.load()), ms_of(p.down_gemm_ns.load()),
      ms_of(p.down_store_ns.load()), ms_of(p.setup_ns.load()), ms_of(p.combine_ns.load()),
      static_cast<unsigned long long>(p.gate_tasks.load()), static_cast<unsigned long long>(p.down_tasks.load()));
}

// Returns "" when the three phase totals sum to zero, even if calls were counted. Shares are of
// that sum, for example 30, 10 and 60 ms giving 30.0%, 10.0% and 60.0%.
std::string format_token_moe_profile(const TokenMoeProfile& p) {
  const double gate = ms_of(p.gate_up_ns.load());
  const double act = ms_of(p.activation_ns.load());
  const double down = ms_of(p.down_ns.load());
  const double total = gate + act + down;
  if (total <= 0) return {};
  return printf_text(
      "\n[tembrisol-moe] %llu calls, %.1f ms total\n  gate+up+swiglu %8.1f ms  %5.1f%%\n  activation q8  %8.1f ms  "
      "%5.1f%%\n  down           %8.1f ms  %5.1f%%\n",
      static_cast<unsigned long long>(p.calls.load()), total, gate, gate * 100.0 / total, act, act * 100.0 / total,
      down, down * 100.0 / total);
}

void report_moe_profile() {
  if (!moe_profile_enabled()) return;
  const std::string text = format_moe_decode_profile(moe_decode_profile());
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

void dump_token_moe_profile() {
  if (!moe_profile_enabled()) return;
  const std::string text = format_token_moe_profile(token_moe_profile());
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

// decode_tokens counts the calls made with the switch on, while the report is keyed on the
// caller's processed_tokens, so a processed count of 0 also triggers a report.
void note_moe_profile_token(uint64_t processed_tokens) {
  if (!moe_profile_enabled()) return;
  moe_decode_profile().decode_tokens += 1;
  if (processed_tokens % 50 == 0) report_moe_profile();
}

}  // namespace tembrisol::v2
