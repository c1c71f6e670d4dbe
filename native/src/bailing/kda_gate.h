// The KDA forget gate of a Bailing model, in one place: the host recurrence
// computes its decays with bailing_kda_decay, and the device kernels take the
// two values of bailing_kda_gate as launch arguments.
//
// With z = gate input + dt_bias of a channel and a = exp(A_log) of its head:
// - unbounded form: log-decay = -a x softplus(z);
// - bounded ("safe") form, which published checkpoints of this family are
//   trained with and announce by the GGUF key kda.safe_gate:
//   log-decay = lower_bound x sigmoid(a x z), so the decay never falls below
//   exp(lower_bound).
#pragma once

#include <cmath>
#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

struct BailingKdaGate {
  uint8_t bounded = 0;
  float lower_bound = -5.0f;
};

inline BailingKdaGate bailing_kda_gate(const BailingGeometry& g) noexcept {
  return {g.kda_safe_gate, g.kda_gate_lower_bound};
}

inline float bailing_softplus(float z) noexcept { return z > 20.0f ? z : std::log1p(std::exp(z)); }

// The per-step decay factor of one channel.
inline float bailing_kda_decay(float z, float a, BailingKdaGate gate) noexcept {
  if (gate.bounded) return std::exp(gate.lower_bound * (1.0f / (1.0f + std::exp(-(a * z)))));
  return std::exp(-a * bailing_softplus(z));
}

}  // namespace tembrisol::v2
