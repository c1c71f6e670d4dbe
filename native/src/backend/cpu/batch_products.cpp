/*
 * Multiplies one weight matrix by a batch of activation vectors on the CPU backend by handing the
 * batch to the batch bodies (q8_matvec_batch, f32_matvec_batch and the like). Every entry point
 * first checks for a known kernel or weight type, a batch size that fits and a registered native
 * form for the named kernel. If any check fails it returns false without touching an output.
 * Otherwise it fills the per-vector descriptors, runs the body inside profiled and returns true.
 */
#include "backend/cpu/batch_products.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cpu_profile.h"

namespace tembrisol::v2 {

namespace {

// Whether a launch of `kernel` runs its registered native form.
bool native_form_runs(const char* kernel) { return resolve_cpu_kernel(kernel).native != nullptr; }

// Q8Vectors holds kMaxBatchVectors descriptors, so counts outside 1 .. kMaxBatchVectors are turned
// down here and the caller falls back to per-vector launches; a count of 0 also returns false.
bool batch_fits(int count) { return count >= 1 && count <= kMaxBatchVectors; }

// Runs a batch product, in the CPU launch profile as "<kernel> xN" when the
// profile is on.
template <typename Body>
void profiled(const char* kernel, int count, Body&& body) {
  if (!cpu_profile_enabled()) {
    body();
    return;
  }
  // The clock brackets only the body, so the name string below is built outside the measured time;
  // kernel "q8_swiglu_transposed_warp" with count 4 is recorded as "q8_swiglu_transposed_warp x4".
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const std::string name = std::string(kernel) + " x" + std::to_string(count);
  record_cpu_launch(name.c_str(), static_cast<std::uint64_t>(ns.count()), true);
}

// The batch's activations; each caller adds where its products go.
struct Q8Vectors {
  Q8BatchVector at[kMaxBatchVectors];
  // Only the first count entries are filled and the rest of at stays unset, so the bodies must
  // read no further than count; scales[v] is read as 16-bit words.
  Q8Vectors(const std::int8_t* const* codes, const void* const* scales, int count) {
    for (int v = 0; v < count; ++v) {
      at[v].codes = codes[v];
      at[v].scales = static_cast<const std::uint16_t*>(scales[v]);
    }
  }
};

}  // namespace

bool batch_q8_matvec(const char* kernel, int type, const void* weights, const std::int8_t* const* codes,
                     const void* const* scales, float* const* outputs, int count, int n, int m) {
  const TypeRows* rows = decode_type_rows(type);
  // All checks come before Q8Vectors is built, so a false answer leaves every output untouched.
  if (rows == nullptr || !batch_fits(count) || !native_form_runs(kernel)) return false;
  Q8Vectors vectors(codes, scales, count);
  for (int v = 0; v < count; ++v) vectors.at[v].output = outputs[v];
  profiled(kernel, count, [&] {
    q8_matvec_batch(*rows, static_cast<const std::uint8_t*>(weights), vectors.at, count, n, m);
  });
  return true;
}

bool batch_q8_matvec_group(const char* kernel, int type, const void* const* weights, const int* m,
                           float* const* const* outputs, int matrix_count, const std::int8_t* const* codes,
                           const void* const* scales, int count, int n) {
  const TypeRows* rows = decode_type_rows(type);
  if (rows == nullptr || !batch_fits(count) || matrix_count < 1 || !native_form_runs(kernel)) return false;
  Q8Vectors vectors(codes, scales, count);
  // One descriptor per matrix: weights[k], its row count m[k], and outputs[k], that matrix's array
  // of count output pointers.
  std::vector<Q8BatchMatrix> matrices(static_cast<std::size_t>(matrix_count));
  for (int k = 0; k < matrix_count; ++k) {
    matrices[static_cast<std::size_t>(k)] =
        Q8BatchMatrix{static_cast<const std::uint8_t*>(weights[k]), m[k], outputs[k]};
  }
  profiled(kernel, count, [&] { q8_matvec_batch_group(*rows, matrices.data(), matrix_count, vectors.at, count, n); });
  return true;
}

bool batch_q8_lm_head(const char* kernel, int type, const void* weights, const std::int8_t* const* codes,
                      const void* const* scales, unsigned long long* const* winners, int count, int n, int m) {
  const TypeRows* rows = decode_type_rows(type);
  if (rows == nullptr || !batch_fits(count) || !native_form_runs(kernel)) return false;
  Q8Vectors vectors(codes, scales, count);
  // Here each vector carries a winner word instead of an output row.
  for (int v = 0; v < count; ++v) vectors.at[v].winner = winners[v];
  profiled(kernel, count, [&] {
    q8_lm_head_batch(*rows, static_cast<const std::uint8_t*>(weights), vectors.at, count, n, m);
  });
  return true;
}

bool batch_float_matvec(const char* kernel, const void* weights, const float* const* inputs, float* const* outputs,
                        int count, int n, int m) {
  // The kernel name alone picks the body: f32 weights for the first name, Q8_0 weights for the
  // second; any other name returns false.
  const bool f32 = std::strcmp(kernel, "qwen_f32_matvec_warp") == 0;
  const bool q8 = std::strcmp(kernel, "q8_matvec_transposed_warp") == 0;
  if ((!f32 && !q8) || !batch_fits(count) || !native_form_runs(kernel)) return false;
  profiled(kernel, count, [&] {
    if (f32) {
      f32_matvec_batch(static_cast<const float*>(weights), inputs, outputs, count, n, m);
    } else {
      q8_float_matvec_batch(static_cast<const std::uint8_t*>(weights), inputs, outputs, count, n, m);
    }
  });
  return true;
}

bool batch_q8_swiglu(const void* gate, const void* up, const float* const* inputs, float* const* outputs, int count,
                     int n, int m) {
  constexpr const char* kKernel = "q8_swiglu_transposed_warp";
  if (!batch_fits(count) || !native_form_runs(kKernel)) return false;
  profiled(kKernel, count, [&] {
    q8_swiglu_batch(static_cast<const std::uint8_t*>(gate), static_cast<const std::uint8_t*>(up), inputs, outputs,
                    count, n, m);
  });
  return true;
}

bool batch_q8_float_lm_head(const void* weights, const float* const* inputs, unsigned long long* const* winners,
                            int count, int n, int m) {
  constexpr const char* kKernel = "q8_lm_head_argmax_warp";
  if (!batch_fits(count) || !native_form_runs(kKernel)) return false;
  profiled(kKernel, count, [&] {
    q8_float_lm_head_batch(static_cast<const std::uint8_t*>(weights), inputs, winners, count, n, m);
  });
  return true;
}

}  // namespace tembrisol::v2
