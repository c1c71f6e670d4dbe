// Attention preparation of the Laguna, Muse Glimmer and V2-Avoziri families:
// the tail of the query and key projections (per-head RMS norm with learned
// weights and rotary embedding, or the rotation alone), the attention output
// gates, and the Muse Glimmer logit softcap. Queries and keys share each
// kernel with their own head counts and norm weights.
//
// A pair's plain angle is position / theta^(2 pair / rotary_dim), a division
// by the accurate power, with accurate cosine and sine: with the YaRN
// correction off (ext_factor 0, freq_scale 1, mscale 1) the Laguna rotation is
// the Qwen kernels' rotation bit for bit. A rotary width past the head is cut
// to the head, so no pair ever reaches past it.

__device__ __forceinline__ int family_rotated_channels(int rotary_dim, int head_dim) {
  return rotary_dim < 0 ? 0 : (rotary_dim < head_dim ? rotary_dim : head_dim);
}

__device__ __forceinline__ float family_plain_angle(int pair, int rotary_dim, int position, float theta) {
  return (float)position / powf(theta, 2.0f * (float)pair / (float)rotary_dim);
}

// 1 for pairs at or below `low` (extrapolated: plain RoPE keeps the trained
// high-frequency resolution), 0 for pairs past `high` (interpolated by the
// whole context scaling), a blend between.
__device__ __forceinline__ float laguna_yarn_ramp(float low, float high, int pair) {
  const float y = ((float)pair - low) / fmaxf(0.001f, high - low);
  return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

__device__ __forceinline__ void laguna_rope_angle(int pair, int rotary_dim, int position, float theta,
                                                  float freq_scale, float ext_factor, float mscale, float corr_low,
                                                  float corr_high, float* cos_out, float* sin_out) {
  const float extrapolated = family_plain_angle(pair, rotary_dim, position, theta);
  float angle = freq_scale * extrapolated;
  // Written so that a NaN factor takes the mixing branch, as a non-zero one.
  if (!(ext_factor == 0.0f)) {
    const float mix = laguna_yarn_ramp(corr_low, corr_high, pair) * ext_factor;
    angle = angle * (1.0f - mix) + extrapolated * mix;
  }
  *cos_out = cosf(angle) * mscale;
  *sin_out = sinf(angle) * mscale;
}

// 1 / rms of the block's head into every thread (block sum, then a barrier).
__device__ __forceinline__ float family_head_inverse_rms(const float* __restrict__ x, int head_dim, float epsilon) {
  TEMBRISOL_SHARED(float, family_inverse_rms);
  float sum = 0.0f;
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) sum += x[i] * x[i];
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) family_inverse_rms = rsqrtf(sum / (float)head_dim + epsilon);
  __syncthreads();
  return family_inverse_rms;
}

// Block = head: normalise with the learned weights, then rotate the leading
// channels in the half-split pairing (channel i with i + rotary / 2) by the
// YaRN-corrected angle; channels past the rotation pass normalised. Each
// thread recomputes its partner's normalised value from the input, so the
// output must not alias it.
extern "C" __global__ void laguna_head_norm_rope(const float* __restrict__ projected,
                                                 const float* __restrict__ norm_weights, float* __restrict__ output,
                                                 int heads, int head_dim, int rotary_dim, int position, float theta,
                                                 float epsilon, float freq_scale, float ext_factor, float mscale,
                                                 float corr_low, float corr_high) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* x = projected + (long long)head * head_dim;
  float* out = output + (long long)head * head_dim;
  const float inverse = family_head_inverse_rms(x, head_dim, epsilon);
  const int rotary = family_rotated_channels(rotary_dim, head_dim);
  const int half = rotary / 2;
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) {
    float value = x[i] * inverse * norm_weights[i];
    if (i < rotary) {
      const bool first = i < half;
      const int pair = first ? i : i - half;
      const int partner = first ? i + half : i - half;
      const float other = x[partner] * inverse * norm_weights[partner];
      float c, s;
      laguna_rope_angle(pair, rotary, position, theta, freq_scale, ext_factor, mscale, corr_low, corr_high, &c, &s);
      value = first ? value * c - other * s : value * c + other * s;
    }
    out[i] = value;
  }
}

// As laguna_head_norm_rope with the adjacent pairing (channels 2j and 2j + 1
// turn by pair j's plain angle), which the checkpoints' query and key weights
// are converted for. rotary_dim 0 leaves the head normalised only (the
// full-attention layers); an odd last channel has no partner and passes.
extern "C" __global__ void muse_head_norm_rope(const float* __restrict__ projected,
                                               const float* __restrict__ norm_weights, float* __restrict__ output,
                                               int heads, int head_dim, int rotary_dim, int position, float theta,
                                               float epsilon) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* x = projected + (long long)head * head_dim;
  float* out = output + (long long)head * head_dim;
  const float inverse = family_head_inverse_rms(x, head_dim, epsilon);
  const int rotary = family_rotated_channels(rotary_dim, head_dim);
  const int paired = rotary & ~1;
  for (int i = threadIdx.x; i < head_dim; i += blockDim.x) {
    float value = x[i] * inverse * norm_weights[i];
    if (i < paired) {
      const int partner = i ^ 1;
      const float other = x[partner] * inverse * norm_weights[partner];
      const float angle = family_plain_angle(i >> 1, rotary, position, theta);
      const float c = cosf(angle);
      const float s = sinf(angle);
      value = (i & 1) != 0 ? value * c + other * s : value * c - other * s;
    }
    out[i] = value;
  }
}

// Block = head: the half-split rotation alone, no norm and no weights;
// channels past the rotated pairs are copied.
extern "C" __global__ void k2_half_split_rope(const float* __restrict__ projected, float* __restrict__ output,
                                              int heads, int head_dim, int rotary_dim, int position, float theta) {
  const int head = blockIdx.x;
  if (head >= heads) return;
  const float* x = projected + (long long)head * head_dim;
  float* out = output + (long long)head * head_dim;
  const int rotary = family_rotated_channels(rotary_dim, head_dim);
  const int half = rotary / 2;
  for (int j = threadIdx.x; j < half; j += blockDim.x) {
    const float angle = family_plain_angle(j, rotary, position, theta);
    const float c = cosf(angle);
    const float s = sinf(angle);
    const float a = x[j];
    const float b = x[j + half];
    out[j] = a * c - b * s;
    out[j + half] = b * c + a * s;
  }
  for (int i = 2 * half + (int)threadIdx.x; i < head_dim; i += blockDim.x) out[i] = x[i];
}

// softplus(g), linear past 20 where log1p(exp(g)) equals g in f32 and the
// exponential would overflow further on.
__device__ __forceinline__ float laguna_gate_scale(float g) { return g > 20.0f ? g : log1pf(expf(g)); }

// One softplus gate per head, applied before the output projection.
extern "C" __global__ void laguna_attention_gate(const float* __restrict__ attended, const float* __restrict__ gates,
                                                 float* __restrict__ output, int heads, int head_dim) {
  const long long n = (long long)heads * head_dim;
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += step) {
    output[i] = attended[i] * laguna_gate_scale(gates[i / head_dim]);
  }
}

// The same over a tile of rows: element i reads the gate of its (row, head).
extern "C" __global__ void laguna_attention_gate_rows(const float* __restrict__ attended,
                                                      const float* __restrict__ gates, float* __restrict__ output,
                                                      int rows, int heads, int head_dim) {
  const long long n = (long long)rows * heads * head_dim;
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < n; i += step) {
    output[i] = attended[i] * laguna_gate_scale(gates[i / head_dim]);
  }
}

// g(x) = softplus(x ln 2) / ln 2 per element: 1 at 0, x for large x.
extern "C" __global__ void k2_attention_gate(const float* __restrict__ attended, const float* __restrict__ gates,
                                             float* __restrict__ output, int elements) {
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < elements; i += step) {
    const float t = gates[i] * 0.6931471805599453f;
    const float sp = t > 20.0f ? t : (t < -20.0f ? expf(t) : log1pf(expf(t)));
    output[i] = attended[i] * (sp * 1.4426950408889634f);
  }
}

// Output multiplier, then softcap * tanh(y / softcap) when the cap is
// positive. Both are monotonic: only sampling needs them.
extern "C" __global__ void muse_logit_softcap(float* __restrict__ logits, int vocabulary, float scale,
                                              float softcap) {
  const long long step = (long long)blockDim.x * gridDim.x;
  for (long long i = (long long)blockIdx.x * blockDim.x + threadIdx.x; i < vocabulary; i += step) {
    const float y = logits[i] * scale;
    logits[i] = softcap > 0.0f ? softcap * tanhf(y / softcap) : y;
  }
}
