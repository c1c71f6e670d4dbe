// Native CPU forms of the split-K decode attention over 16-bit, q8_0 and
// TurboQuant caches (the fused tile kernels of every width and their
// merges) and of the one-token stores into those caches.
//
// A tile kernel publishes, per query head and tile of 1,024 attended
// positions, the online-softmax state {maximum, denominator, value sums}
// that the merge of its width turns into the head's output. Here the work
// item is a KV head and a run of 256 positions: its rows are decoded to
// floats 32 at a time and read once for every query head of the group; the
// scores of the 32 positions update each head's state once; the items of a
// tile then fold into its record in position order. Nothing depends on the
// thread that runs an item. With AVX2 the weights take a vector exponential
// (relative error below 3e-9). Turbo rows stay in the rotated domain: keys meet
// the query rotated once per launch (sign stream 0, then the orthonormal
// Walsh-Hadamard transform) and the turbo merge turns the value sums back
// (the transform, then the signs of stream 1), as the corpus kernels do.
//
// The prompt's side: the stores of a batch of rows, the widening of a
// q8_0 or turbo window to f16 rows for the prefill attention, and the turbo
// rotation of query and output rows in place.
//
// The stores write the codes the corpus stores write, bit for bit: the
// conversions round to nearest even, q8_0 takes max |x| / 127 and rounds
// x / scale, TurboQuant rotates the row and picks each block's nearest
// levels and least-squares scale in the same order of arithmetic.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_kv_rows.h"
#include "kernels/attention/kv_layout.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

constexpr int kTileTokens = kAttentionFusedTileTokens;
constexpr int kRunTokens = 256;  // positions of one work item (a quarter of a tile)
constexpr int kChunk = 32;       // rows decoded at a time
constexpr float kLowest = -3.402823466e+38f;

bool avx2_level() {
  static const bool on = (cpu_features() & kCpuAvx2) != 0;
  return on;
}

// ---- The state updates of one chunk: scores of `count` rows for the group's
// queries, and the weighted sums of the value rows.

float dot_scalar(const float* a, const float* b, int n) {
  float s[4] = {0, 0, 0, 0};
  for (int d = 0; d < n; d += 4) {
    for (int l = 0; l < 4; ++l) s[l] += a[d + l] * b[d + l];
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

TEMBRISOL_AVX2 float dot_avx2(const float* a, const float* b, int n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  for (int d = 0; d < n; d += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d), _mm256_loadu_ps(b + d), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d + 8), _mm256_loadu_ps(b + d + 8), s1);
  }
  return hsum8(_mm256_add_ps(s0, s1));
}

// acc[d] = acc[d] * keep + sum over rows i of p[i] x rows[i][d].
void weigh_scalar(float* acc, float keep, const float* rows, const float* p, int count, int n) {
  for (int d = 0; d < n; ++d) acc[d] *= keep;
  for (int i = 0; i < count; ++i) {
    for (int d = 0; d < n; ++d) acc[d] += p[i] * rows[static_cast<std::int64_t>(i) * n + d];
  }
}

TEMBRISOL_AVX2 void weigh_avx2(float* acc, float keep, const float* rows, const float* p, int count, int n) {
  const __m256 k = _mm256_set1_ps(keep);
  for (int d = 0; d < n; d += 8) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(acc + d), k);
    for (int i = 0; i < count; ++i) {
      a = _mm256_fmadd_ps(_mm256_set1_ps(p[i]), _mm256_loadu_ps(rows + static_cast<std::int64_t>(i) * n + d), a);
    }
    _mm256_storeu_ps(acc + d, a);
  }
}

// e^(w[i] - maximum) in place for i < count, and their sum in index order.
// The 256-bit form: x = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor
// series to r^7 (relative error below 3e-9), times 2^n; below -87 (where
// e^x is under the smallest normal float) a weight is 0.
float exp_block_scalar(float* w, int count, float maximum) {
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    w[i] = std::exp(w[i] - maximum);
    sum += w[i];
  }
  return sum;
}

TEMBRISOL_AVX2 float exp_block_avx2(float* w, int count, float maximum) {
  alignas(32) float lanes[kChunk];
  const __m256 peak = _mm256_set1_ps(maximum);
  const __m256 floor = _mm256_set1_ps(-87.0f);
  for (int i = 0; i < count; i += 8) {
    const int here = std::min(8, count - i);
    alignas(32) float x[8] = {-100.0f, -100.0f, -100.0f, -100.0f, -100.0f, -100.0f, -100.0f, -100.0f};
    std::memcpy(x, w + i, sizeof(float) * static_cast<std::size_t>(here));
    const __m256 v = _mm256_sub_ps(_mm256_load_ps(x), peak);
    const __m256 clamped = _mm256_max_ps(v, floor);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), clamped);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 q = _mm256_set1_ps(1.0f / 5040.0f);
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f / 720.0f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f / 120.0f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f / 24.0f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f / 6.0f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(0.5f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f));
    q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f));
    const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 e = _mm256_mul_ps(q, _mm256_castsi256_ps(exponent));
    _mm256_store_ps(lanes + i, _mm256_and_ps(e, _mm256_cmp_ps(v, floor, _CMP_GE_OQ)));
  }
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    w[i] = lanes[i];
    sum += w[i];
  }
  return sum;
}

struct TileShape {
  const float* query = nullptr;  // heads x head_dim, rotated for turbo
  const std::uint8_t* keys = nullptr;
  const std::uint8_t* values = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0, tokens = 0, capacity = 0, first = 0;
  float scale = 0.0f;
};

// The state {maximum, denominator, sums} of every query head of KV head
// `kv_head` over positions [begin, end), into states[g] (head_dim + 2
// floats each). Per chunk of rows: the key rows decoded, every head's
// scores, new maximum, rescale factor and weights; then the value rows
// decoded and weighed into each head's sums.
void run_item(KvKind kind, const TileShape& t, int kv_head, int begin, int end, float* states) {
  const int D = t.head_dim, group = t.heads / t.kv_heads;
  const std::int64_t bytes = kv_row_bytes(kind, D);
  const bool wide = avx2_level();
  thread_local std::vector<float> rows, weights, keep;
  rows.resize(static_cast<std::size_t>(kChunk) * D);
  weights.resize(static_cast<std::size_t>(group) * kChunk);
  keep.resize(static_cast<std::size_t>(group));
  for (int g = 0; g < group; ++g) {
    float* state = states + static_cast<std::int64_t>(g) * (D + 2);
    state[0] = kLowest;
    state[1] = 0.0f;
    std::fill(state + 2, state + 2 + D, 0.0f);
  }
  const auto decode_chunk = [&](const std::uint8_t* cache, int at, int count) {
    for (int i = 0; i < count; ++i) {
      int slot = t.first + at + i;
      if (slot >= t.capacity) slot -= t.capacity;
      kv_decode_row(kind, cache + (static_cast<std::int64_t>(kv_head) * t.capacity + slot) * bytes, D,
                 rows.data() + static_cast<std::int64_t>(i) * D);
    }
  };
  for (int at = begin; at < end; at += kChunk) {
    const int count = std::min(kChunk, end - at);
    decode_chunk(t.keys, at, count);
    for (int g = 0; g < group; ++g) {
      float* state = states + static_cast<std::int64_t>(g) * (D + 2);
      const float* q = t.query + static_cast<std::int64_t>(kv_head * group + g) * D;
      float* w = weights.data() + static_cast<std::int64_t>(g) * kChunk;
      float maximum = state[0];
      for (int i = 0; i < count; ++i) {
        const float* k = rows.data() + static_cast<std::int64_t>(i) * D;
        w[i] = (wide ? dot_avx2(q, k, D) : dot_scalar(q, k, D)) * t.scale;
        maximum = std::fmax(maximum, w[i]);
      }
      keep[static_cast<std::size_t>(g)] = state[0] == kLowest ? 0.0f : std::exp(state[0] - maximum);
      const float sum = wide ? exp_block_avx2(w, count, maximum) : exp_block_scalar(w, count, maximum);
      state[0] = maximum;
      state[1] = state[1] * keep[static_cast<std::size_t>(g)] + sum;
    }
    decode_chunk(t.values, at, count);
    for (int g = 0; g < group; ++g) {
      float* acc = states + static_cast<std::int64_t>(g) * (D + 2) + 2;
      const float* w = weights.data() + static_cast<std::int64_t>(g) * kChunk;
      if (wide) {
        weigh_avx2(acc, keep[static_cast<std::size_t>(g)], rows.data(), w, count, D);
      } else {
        weigh_scalar(acc, keep[static_cast<std::size_t>(g)], rows.data(), w, count, D);
      }
    }
  }
}

// Parameters of a tile launch and its checks (the corpus's: a launch that
// would read outside the cache or write outside its records writes nothing).
template <int W>
void fused_tiles(KvKind kind, void** args) {
  TileShape t;
  const auto* query = launch_arg<const float*>(args, 0);
  t.keys = static_cast<const std::uint8_t*>(launch_arg<const void*>(args, 1));
  t.values = static_cast<const std::uint8_t*>(launch_arg<const void*>(args, 2));
  auto* partial = launch_arg<float*>(args, 3);
  t.heads = launch_arg<int>(args, 4);
  t.kv_heads = launch_arg<int>(args, 5);
  t.head_dim = launch_arg<int>(args, 6);
  t.tokens = launch_arg<int>(args, 7);
  t.capacity = launch_arg<int>(args, 8);
  t.first = launch_arg<int>(args, 9);
  t.scale = launch_arg<float>(args, 10);
  const int D = t.head_dim;
  if (t.kv_heads <= 0 || t.heads < t.kv_heads || t.heads % t.kv_heads != 0) return;
  if (D <= 0 || D > W || D % 32 != 0 || t.first < 0 || t.first >= t.capacity || t.tokens <= 0 ||
      t.tokens > t.capacity) {
    return;
  }
  if (kv_turbo(kind) && !kv_turbo_dim(D)) return;
  std::vector<float> rotated;
  t.query = query;
  if (kv_turbo(kind)) {
    rotated.assign(query, query + static_cast<std::int64_t>(t.heads) * D);
    for (int h = 0; h < t.heads; ++h) {
      float* q = rotated.data() + static_cast<std::int64_t>(h) * D;
      for (int d = 0; d < D; ++d) q[d] *= kv_turbo_sign(d, 0u);
      kv_fwht(q, D);
    }
    t.query = rotated.data();
  }
  const int group = t.heads / t.kv_heads;
  const int runs = (t.tokens + kRunTokens - 1) / kRunTokens;
  const int tiles = (t.tokens + kTileTokens - 1) / kTileTokens;
  const std::int64_t state_floats = D + 2;
  // states[(head x runs + run) x (D + 2)]
  std::vector<float> states(static_cast<std::size_t>(t.heads) * runs * state_floats);
  const std::int64_t items = static_cast<std::int64_t>(t.kv_heads) * runs;
  const bool pool = worth_the_pool(static_cast<std::int64_t>(t.kv_heads) * t.tokens * D);
  for_each_chunk(items, [&](std::int64_t first_item, std::int64_t last_item) {
    thread_local std::vector<float> local;
    local.resize(static_cast<std::size_t>(group) * state_floats);
    for (std::int64_t item = first_item; item < last_item; ++item) {
      const int kv_head = static_cast<int>(item / runs), run = static_cast<int>(item % runs);
      const int begin = run * kRunTokens, end = std::min(t.tokens, begin + kRunTokens);
      run_item(kind, t, kv_head, begin, end, local.data());
      for (int g = 0; g < group; ++g) {
        const int head = kv_head * group + g;
        std::memcpy(states.data() + (static_cast<std::int64_t>(head) * runs + run) * state_floats,
                    local.data() + static_cast<std::int64_t>(g) * state_floats, sizeof(float) * state_floats);
      }
    }
  }, pool);
  // Each tile's runs fold into its record in position order.
  for (int head = 0; head < t.heads; ++head) {
    for (int tile = 0; tile < tiles; ++tile) {
      const int first_run = tile * (kTileTokens / kRunTokens);
      const int last_run = std::min(runs, first_run + kTileTokens / kRunTokens);
      float* record = partial + (static_cast<std::int64_t>(head) * tiles + tile) * (W + 2);
      float maximum = kLowest;
      for (int r = first_run; r < last_run; ++r) {
        maximum = std::fmax(maximum, states[(static_cast<std::size_t>(head) * runs + r) * state_floats]);
      }
      float denominator = 0.0f;
      std::fill(record + 2, record + 2 + D, 0.0f);
      for (int r = first_run; r < last_run; ++r) {
        const float* s = states.data() + (static_cast<std::int64_t>(head) * runs + r) * state_floats;
        const float factor = std::exp(s[0] - maximum);
        denominator += s[1] * factor;
        for (int d = 0; d < D; ++d) record[2 + d] += s[2 + d] * factor;
      }
      record[0] = maximum;
      record[1] = denominator;
    }
  }
}

// The merge of a head's tile records; turbo merges rotate the result back.
template <int W>
void fused_merge(bool turbo_rows, void** args) {
  const auto* partial = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int heads = launch_arg<int>(args, 2);
  const int D = launch_arg<int>(args, 3);
  const int tiles = launch_arg<int>(args, 4);
  if (heads <= 0 || D <= 0 || D > W || tiles <= 0 || tiles > kAttentionMaxTiles) return;
  if (turbo_rows && !kv_turbo_dim(D)) return;
  for_each_chunk(heads, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> factor(static_cast<std::size_t>(tiles)), sums(static_cast<std::size_t>(D));
    for (std::int64_t head = begin; head < end; ++head) {
      const float* records = partial + head * tiles * (W + 2);
      float maximum = records[0];
      for (int t = 1; t < tiles; ++t) maximum = std::fmax(maximum, records[static_cast<std::int64_t>(t) * (W + 2)]);
      float denominator = 0.0f;
      for (int t = 0; t < tiles; ++t) {
        factor[static_cast<std::size_t>(t)] = std::exp(records[static_cast<std::int64_t>(t) * (W + 2)] - maximum);
        denominator += records[static_cast<std::int64_t>(t) * (W + 2) + 1] * factor[static_cast<std::size_t>(t)];
      }
      const float inverse = 1.0f / denominator;
      for (int d = 0; d < D; ++d) {
        float sum = 0.0f;
        for (int t = 0; t < tiles; ++t) {
          sum += records[static_cast<std::int64_t>(t) * (W + 2) + 2 + d] * factor[static_cast<std::size_t>(t)];
        }
        sums[static_cast<std::size_t>(d)] = sum * inverse;
      }
      float* out = output + head * D;
      if (turbo_rows) {
        kv_fwht(sums.data(), D);
        for (int d = 0; d < D; ++d) out[d] = sums[static_cast<std::size_t>(d)] * kv_turbo_sign(d, 1u);
      } else {
        std::memcpy(out, sums.data(), sizeof(float) * static_cast<std::size_t>(D));
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * tiles * D));
}

// ---- Stores.

std::uint16_t bf16_bits(float v) { return f32_to_bf16_bits(v); }

void q8_encode_block(const float* x, std::uint8_t* dst) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  const float scale = amax / 127.0f;
  const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
  const std::uint16_t bits = f32_to_half_bits(scale);
  std::memcpy(dst, &bits, 2);
  for (int i = 0; i < 32; ++i) {
    const float scaled = x[i] * inverse;
    int q = scaled == scaled ? static_cast<int>(std::nearbyint(scaled)) : 0;
    q = q > 127 ? 127 : (q < -127 ? -127 : q);
    dst[2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  }
}

int nearest_level(const float* levels, int count, float x) {
  int best = 0;
  float best_distance = std::fabs(x - levels[0]);
  for (int l = 1; l < count; ++l) {
    const float distance = std::fabs(x - levels[l]);
    if (distance < best_distance) {
      best_distance = distance;
      best = l;
    }
  }
  return best;
}

void turbo_encode_block(const float* v, int bits, std::uint8_t* dst) {
  const float* levels = kv_turbo_levels(bits);
  const int count = 1 << bits;
  std::memset(dst, 0, static_cast<std::size_t>(kv_turbo_block_bytes(bits)));
  float energy = 0.0f;
  for (int i = 0; i < 32; ++i) energy += v[i] * v[i];
  const float rms = std::sqrt(energy / 32.0f);
  if (!(rms > 0.0f)) return;
  const float inverse = 1.0f / rms;
  float num = 0.0f, den = 0.0f;
  for (int i = 0; i < 32; ++i) {
    const float level = levels[nearest_level(levels, count, v[i] * inverse)];
    num += v[i] * level;
    den += level * level;
  }
  const std::uint16_t scale = f32_to_half_bits(num / den);
  std::memcpy(dst, &scale, 2);
  for (int i = 0; i < 32; ++i) {
    const int code = nearest_level(levels, count, v[i] * inverse);
    const int bit = i * bits, byte = bit >> 3, shift = bit & 7;
    dst[2 + byte] = static_cast<std::uint8_t>(dst[2 + byte] | ((code << shift) & 0xff));
    if (shift + bits > 8) dst[2 + byte + 1] = static_cast<std::uint8_t>(dst[2 + byte + 1] | (code >> (8 - shift)));
  }
}

enum class StoreKind { F16, BF16, Q8, Turbo3K, Turbo3V, Turbo4K, Turbo4V };

// One row per KV head (heads of them) at `slot`, the head's source at
// current + h x D.
void store_row(StoreKind kind, const float* current, std::uint8_t* cache, int heads, int D, int slot, int capacity) {
  const bool turbo_store = kind >= StoreKind::Turbo3K;
  std::vector<float> rotated(turbo_store ? static_cast<std::size_t>(D) : 0);
  for (int h = 0; h < heads; ++h) {
    const float* src = current + static_cast<std::int64_t>(h) * D;
    const std::int64_t row = static_cast<std::int64_t>(h) * capacity + slot;
    switch (kind) {
      case StoreKind::F16:
      case StoreKind::BF16: {
        auto* out = reinterpret_cast<std::uint16_t*>(cache) + row * D;
        for (int d = 0; d < D; ++d) out[d] = kind == StoreKind::F16 ? f32_to_half_bits(src[d]) : bf16_bits(src[d]);
        break;
      }
      case StoreKind::Q8: {
        std::uint8_t* out = cache + row * (D / kKvBlockValues) * kKvQ8BlockBytes;
        for (int b = 0; b < D / kKvBlockValues; ++b) q8_encode_block(src + 32 * b, out + b * kKvQ8BlockBytes);
        break;
      }
      default: {
        const int bits = kind == StoreKind::Turbo3K || kind == StoreKind::Turbo3V ? 3 : 4;
        const unsigned stream = kind == StoreKind::Turbo3K || kind == StoreKind::Turbo4K ? 0u : 1u;
        for (int d = 0; d < D; ++d) rotated[static_cast<std::size_t>(d)] = src[d] * kv_turbo_sign(d, stream);
        kv_fwht(rotated.data(), D);
        std::uint8_t* out = cache + row * (D / kKvBlockValues) * kv_turbo_block_bytes(bits);
        for (int b = 0; b < D / kKvBlockValues; ++b) {
          turbo_encode_block(rotated.data() + 32 * b, bits, out + b * kv_turbo_block_bytes(bits));
        }
      }
    }
  }
}

// One token's rows (one per KV head, grid x) at `slot`; nothing outside the
// cache or (turbo) at a width the codec cannot hold.
void store(StoreKind kind, const LaunchGeometry* geometry, void** args) {
  const auto* current = launch_arg<const float*>(args, 0);
  auto* cache = static_cast<std::uint8_t*>(launch_arg<void*>(args, 1));
  const int kv_heads = launch_arg<int>(args, 2);
  const int D = launch_arg<int>(args, 3);
  const int slot = launch_arg<int>(args, 4);
  const int capacity = launch_arg<int>(args, 5);
  if (slot < 0 || slot >= capacity || D <= 0) return;
  if (kind >= StoreKind::Turbo3K && !kv_turbo_dim(D)) return;
  const int heads = geometry != nullptr ? std::min(kv_heads, geometry->grid_x) : kv_heads;
  store_row(kind, current, cache, heads, D, slot, capacity);
}

// A batch of rows (grid y of them, source rows row_stride floats apart) at
// slots (position + y) mod capacity; nothing with a capacity below 1 or a
// negative position.
void store_rows(StoreKind kind, const LaunchGeometry* geometry, void** args) {
  const auto* current = launch_arg<const float*>(args, 0);
  auto* cache = static_cast<std::uint8_t*>(launch_arg<void*>(args, 1));
  const int kv_heads = launch_arg<int>(args, 2);
  const int D = launch_arg<int>(args, 3);
  const int position = launch_arg<int>(args, 4);
  const int capacity = launch_arg<int>(args, 5);
  const std::int64_t row_stride = launch_arg<int>(args, 6);
  if (capacity <= 0 || position < 0 || D <= 0 || geometry == nullptr) return;
  if (kind >= StoreKind::Turbo3K && !kv_turbo_dim(D)) return;
  const int heads = std::min(kv_heads, geometry->grid_x);
  const std::int64_t rows = geometry->grid_y;
  if (heads <= 0 || rows <= 0) return;
  const bool heavy = kind >= StoreKind::Turbo3K || kind == StoreKind::Q8;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const int slot = static_cast<int>((static_cast<std::int64_t>(position) + y) % capacity);
      store_row(kind, current + y * row_stride, cache, heads, D, slot, capacity);
    }
  }, worth_the_pool(rows * heads * D * (heavy ? 8 : 1)));
}

// The live window widened to f16 rows [KV head][token][head_dim] (token 0 is
// slot `first`); nothing for a window outside the cache.
void dequant_f16(KvKind kind, const LaunchGeometry* geometry, void** args) {
  const auto* cache = launch_arg<const std::uint8_t*>(args, 0);
  auto* out = static_cast<std::uint16_t*>(launch_arg<void*>(args, 1));
  const int kv_heads = launch_arg<int>(args, 2);
  const int D = launch_arg<int>(args, 3);
  const int tokens = launch_arg<int>(args, 4);
  const int capacity = launch_arg<int>(args, 5);
  const int first = launch_arg<int>(args, 6);
  if (D <= 0 || D % kKvBlockValues != 0 || first < 0 || first >= capacity || tokens > capacity || tokens <= 0) return;
  const int heads = geometry != nullptr ? std::min(kv_heads, geometry->grid_x) : kv_heads;
  const int count = geometry != nullptr ? static_cast<int>(std::min<std::int64_t>(tokens, 8LL * geometry->grid_y)) : tokens;
  if (heads <= 0 || count <= 0) return;
  const std::int64_t bytes = kv_row_bytes(kind, D);
  for_each_chunk(static_cast<std::int64_t>(heads) * count, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> row(static_cast<std::size_t>(D));
    for (std::int64_t item = begin; item < end; ++item) {
      const int g = static_cast<int>(item / count), t = static_cast<int>(item % count);
      int slot = first + t;
      if (slot >= capacity) slot -= capacity;
      kv_decode_row(kind, cache + (static_cast<std::int64_t>(g) * capacity + slot) * bytes, D, row.data());
      std::uint16_t* target = out + (static_cast<std::int64_t>(g) * tokens + t) * D;
      for (int d = 0; d < D; ++d) target[d] = f32_to_half_bits(row[static_cast<std::size_t>(d)]);
    }
  }, worth_the_pool(static_cast<std::int64_t>(heads) * count * D));
}

// Rows of `data` in place through R = H S (rotate) or R^-1 = S H.
void rotation(bool rotate, const LaunchGeometry* geometry, void** args) {
  auto* data = launch_arg<float*>(args, 0);
  const int rows = launch_arg<int>(args, 1);
  const int dim = launch_arg<int>(args, 2);
  const unsigned stream = static_cast<unsigned>(launch_arg<int>(args, 3));
  if (!kv_turbo_dim(dim)) return;
  const std::int64_t count = geometry != nullptr ? std::min<std::int64_t>(rows, geometry->grid_x) : rows;
  if (count <= 0) return;
  for_each_chunk(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      float* row = data + r * dim;
      if (rotate) {
        for (int d = 0; d < dim; ++d) row[d] *= kv_turbo_sign(d, stream);
        kv_fwht(row, dim);
      } else {
        kv_fwht(row, dim);
        for (int d = 0; d < dim; ++d) row[d] *= kv_turbo_sign(d, stream);
      }
    }
  }, worth_the_pool(count * dim * 8));
}

}  // namespace

void native_kv_attention_fused_f16_tiles(const LaunchGeometry*, void** a) { fused_tiles<128>(KvKind::F16, a); }
void native_kv_attention_fused_f16_tiles256(const LaunchGeometry*, void** a) { fused_tiles<256>(KvKind::F16, a); }
void native_kv_attention_fused_f16_tiles512(const LaunchGeometry*, void** a) { fused_tiles<512>(KvKind::F16, a); }
void native_kv_attention_fused_bf16_tiles(const LaunchGeometry*, void** a) { fused_tiles<128>(KvKind::BF16, a); }
void native_kv_attention_fused_bf16_tiles256(const LaunchGeometry*, void** a) { fused_tiles<256>(KvKind::BF16, a); }
void native_kv_attention_fused_bf16_tiles512(const LaunchGeometry*, void** a) { fused_tiles<512>(KvKind::BF16, a); }
void native_kv_attention_fused_q8_tiles(const LaunchGeometry*, void** a) { fused_tiles<128>(KvKind::Q8, a); }
void native_kv_attention_fused_q8_tiles256(const LaunchGeometry*, void** a) { fused_tiles<256>(KvKind::Q8, a); }
void native_kv_attention_fused_q8_tiles512(const LaunchGeometry*, void** a) { fused_tiles<512>(KvKind::Q8, a); }
void native_kv_attention_fused_turbo3_tiles(const LaunchGeometry*, void** a) { fused_tiles<128>(KvKind::Turbo3, a); }
void native_kv_attention_fused_turbo3_tiles256(const LaunchGeometry*, void** a) { fused_tiles<256>(KvKind::Turbo3, a); }
void native_kv_attention_fused_turbo3_tiles512(const LaunchGeometry*, void** a) { fused_tiles<512>(KvKind::Turbo3, a); }
void native_kv_attention_fused_turbo4_tiles(const LaunchGeometry*, void** a) { fused_tiles<128>(KvKind::Turbo4, a); }
void native_kv_attention_fused_turbo4_tiles256(const LaunchGeometry*, void** a) { fused_tiles<256>(KvKind::Turbo4, a); }
void native_kv_attention_fused_turbo4_tiles512(const LaunchGeometry*, void** a) { fused_tiles<512>(KvKind::Turbo4, a); }
void native_kv_attention_fused_merge(const LaunchGeometry*, void** a) { fused_merge<128>(false, a); }
void native_kv_attention_fused_merge256(const LaunchGeometry*, void** a) { fused_merge<256>(false, a); }
void native_kv_attention_fused_merge512(const LaunchGeometry*, void** a) { fused_merge<512>(false, a); }
void native_kv_attention_fused_turbo_merge(const LaunchGeometry*, void** a) { fused_merge<128>(true, a); }
void native_kv_attention_fused_turbo_merge256(const LaunchGeometry*, void** a) { fused_merge<256>(true, a); }
void native_kv_attention_fused_turbo_merge512(const LaunchGeometry*, void** a) { fused_merge<512>(true, a); }
void native_kv_store_f16(const LaunchGeometry* g, void** a) { store(StoreKind::F16, g, a); }
void native_kv_store_bf16(const LaunchGeometry* g, void** a) { store(StoreKind::BF16, g, a); }
void native_kv_store_q8(const LaunchGeometry* g, void** a) { store(StoreKind::Q8, g, a); }
void native_kv_store_turbo3_k(const LaunchGeometry* g, void** a) { store(StoreKind::Turbo3K, g, a); }
void native_kv_store_turbo3_v(const LaunchGeometry* g, void** a) { store(StoreKind::Turbo3V, g, a); }
void native_kv_store_turbo4_k(const LaunchGeometry* g, void** a) { store(StoreKind::Turbo4K, g, a); }
void native_kv_store_turbo4_v(const LaunchGeometry* g, void** a) { store(StoreKind::Turbo4V, g, a); }
void native_kv_store_f16_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::F16, g, a); }
void native_kv_store_bf16_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::BF16, g, a); }
void native_kv_store_q8_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::Q8, g, a); }
void native_kv_store_turbo3_k_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::Turbo3K, g, a); }
void native_kv_store_turbo3_v_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::Turbo3V, g, a); }
void native_kv_store_turbo4_k_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::Turbo4K, g, a); }
void native_kv_store_turbo4_v_rows(const LaunchGeometry* g, void** a) { store_rows(StoreKind::Turbo4V, g, a); }
void native_kv_dequant_q8_f16(const LaunchGeometry* g, void** a) { dequant_f16(KvKind::Q8, g, a); }
void native_kv_dequant_turbo3_f16(const LaunchGeometry* g, void** a) { dequant_f16(KvKind::Turbo3, g, a); }
void native_kv_dequant_turbo4_f16(const LaunchGeometry* g, void** a) { dequant_f16(KvKind::Turbo4, g, a); }
void native_turbo_rotate_rows(const LaunchGeometry* g, void** a) { rotation(true, g, a); }
void native_turbo_unrotate_rows(const LaunchGeometry* g, void** a) { rotation(false, g, a); }

}  // namespace tembrisol::v2
