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
#include "kernels/attention/kv_layout.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

enum class KvKind { F16, BF16, Q8, Turbo3, Turbo4 };

constexpr int kTileTokens = kAttentionFusedTileTokens;
constexpr int kRunTokens = 256;  // positions of one work item (a quarter of a tile)
constexpr int kChunk = 32;       // rows decoded at a time
constexpr float kLowest = -3.402823466e+38f;

constexpr float kTurbo3Levels[8] = {TEMBRISOL_TURBO_CB3_LEVELS};
constexpr float kTurbo4Levels[16] = {TEMBRISOL_TURBO_CB4_LEVELS};

bool turbo(KvKind k) { return k == KvKind::Turbo3 || k == KvKind::Turbo4; }
int turbo_bits(KvKind k) { return k == KvKind::Turbo3 ? 3 : 4; }
int turbo_block_bytes(int bits) { return 2 + 4 * bits; }

// Bytes of one cached row.
std::int64_t row_bytes(KvKind k, int head_dim) {
  switch (k) {
    case KvKind::F16:
    case KvKind::BF16: return 2LL * head_dim;
    case KvKind::Q8: return static_cast<std::int64_t>(head_dim / kKvBlockValues) * kKvQ8BlockBytes;
    default: return static_cast<std::int64_t>(head_dim / kKvBlockValues) * turbo_block_bytes(turbo_bits(k));
  }
}

bool turbo_dim(int dim) { return dim >= 32 && dim <= 512 && (dim & (dim - 1)) == 0; }

float sign_of(int index, unsigned stream) {
  return (turbo_sign_hash(static_cast<unsigned>(index), stream) & 1u) != 0 ? -1.0f : 1.0f;
}

// The device transform's butterflies (span 1, 2, 4, ..), then x 1 / sqrt(n).
void fwht(float* v, int n) {
  for (int span = 1; span < n; span <<= 1) {
    for (int i = 0; i < n / 2; ++i) {
      const int a = (i / span) * 2 * span + i % span, b = a + span;
      const float x = v[a], y = v[b];
      v[a] = x + y;
      v[b] = x - y;
    }
  }
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (int d = 0; d < n; ++d) v[d] *= norm;
}

// Code `slot` of a turbo block's code bytes, least significant bit first.
int turbo_code(const std::uint8_t* p, int slot, int bits) {
  const int bit = slot * bits, byte = bit >> 3, shift = bit & 7;
  int v = p[byte] >> shift;
  if (shift + bits > 8) v |= p[byte + 1] << (8 - shift);
  return v & ((1 << bits) - 1);
}

// ---- Rows to floats.

void decode_row_scalar(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  switch (k) {
    case KvKind::F16:
      for (int d = 0; d < head_dim; ++d) out[d] = qwen_half_value(load_u16(row + 2 * d));
      return;
    case KvKind::BF16:
      for (int d = 0; d < head_dim; ++d) {
        const std::uint32_t bits = static_cast<std::uint32_t>(load_u16(row + 2 * d)) << 16;
        std::memcpy(out + d, &bits, 4);
      }
      return;
    case KvKind::Q8:
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kKvQ8BlockBytes;
        const float scale = qwen_half_value(load_u16(block));
        for (int e = 0; e < kKvBlockValues; ++e) {
          out[b * kKvBlockValues + e] = scale * static_cast<float>(static_cast<std::int8_t>(block[2 + e]));
        }
      }
      return;
    default: {
      const int bits = turbo_bits(k);
      const float* levels = bits == 3 ? kTurbo3Levels : kTurbo4Levels;
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * turbo_block_bytes(bits);
        const float scale = qwen_half_value(load_u16(block));
        for (int e = 0; e < kKvBlockValues; ++e) out[b * kKvBlockValues + e] = scale * levels[turbo_code(block + 2, e, bits)];
      }
    }
  }
}

TEMBRISOL_AVX2 void decode_row_avx2(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  switch (k) {
    case KvKind::F16:
      for (int d = 0; d < head_dim; d += 8) {
        _mm256_storeu_ps(out + d, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * d))));
      }
      return;
    case KvKind::BF16:
      for (int d = 0; d < head_dim; d += 8) {
        const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * d)));
        _mm256_storeu_ps(out + d, _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16)));
      }
      return;
    case KvKind::Q8:
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kKvQ8BlockBytes;
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        for (int e = 0; e < kKvBlockValues; e += 8) {
          const __m256i codes = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + e)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(codes)));
        }
      }
      return;
    case KvKind::Turbo4: {
      const __m256 low = _mm256_loadu_ps(kTurbo4Levels), high = _mm256_loadu_ps(kTurbo4Levels + 8);
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * turbo_block_bytes(4);
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        for (int e = 0; e < kKvBlockValues; e += 8) {
          std::uint32_t packed;
          std::memcpy(&packed, block + 2 + e / 2, 4);
          const std::uint64_t nibbles = _pdep_u64(packed, 0x0f0f0f0f0f0f0f0full);
          const __m256i index = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(nibbles)));
          const __m256 level = _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, index), _mm256_permutevar8x32_ps(high, index),
                                                _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, level));
        }
      }
      return;
    }
    default: {
      const __m256 table = _mm256_loadu_ps(kTurbo3Levels);
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * turbo_block_bytes(3);
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        // The 96 code bits as two words read inside the block; eight codes
        // are the 24 bits from bit 3e.
        std::uint64_t low;
        std::uint32_t high;
        std::memcpy(&low, block + 2, 8);
        std::memcpy(&high, block + 10, 4);
        const std::uint64_t fields[4] = {low, low >> 24, (low >> 48) | (static_cast<std::uint64_t>(high) << 16),
                                         static_cast<std::uint64_t>(high) >> 8};
        for (int e = 0; e < kKvBlockValues; e += 8) {
          const std::uint64_t codes = _pdep_u64(fields[e / 8] & 0xffffff, 0x0707070707070707ull);
          const __m256i index = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(codes)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, _mm256_permutevar8x32_ps(table, index)));
        }
      }
    }
  }
}

bool avx2_level() {
  static const bool on = (cpu_features() & kCpuAvx2) != 0;
  return on;
}

void decode_row(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  if (avx2_level()) {
    decode_row_avx2(k, row, head_dim, out);
  } else {
    decode_row_scalar(k, row, head_dim, out);
  }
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
  const std::int64_t bytes = row_bytes(kind, D);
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
      decode_row(kind, cache + (static_cast<std::int64_t>(kv_head) * t.capacity + slot) * bytes, D,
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
  if (turbo(kind) && !turbo_dim(D)) return;
  std::vector<float> rotated;
  t.query = query;
  if (turbo(kind)) {
    rotated.assign(query, query + static_cast<std::int64_t>(t.heads) * D);
    for (int h = 0; h < t.heads; ++h) {
      float* q = rotated.data() + static_cast<std::int64_t>(h) * D;
      for (int d = 0; d < D; ++d) q[d] *= sign_of(d, 0u);
      fwht(q, D);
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
  if (turbo_rows && !turbo_dim(D)) return;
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
        fwht(sums.data(), D);
        for (int d = 0; d < D; ++d) out[d] = sums[static_cast<std::size_t>(d)] * sign_of(d, 1u);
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
  const float* levels = bits == 3 ? kTurbo3Levels : kTurbo4Levels;
  const int count = 1 << bits;
  std::memset(dst, 0, static_cast<std::size_t>(turbo_block_bytes(bits)));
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
  const bool turbo_store = kind >= StoreKind::Turbo3K;
  if (turbo_store && !turbo_dim(D)) return;
  const int heads = geometry != nullptr ? std::min(kv_heads, geometry->grid_x) : kv_heads;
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
        for (int d = 0; d < D; ++d) rotated[static_cast<std::size_t>(d)] = src[d] * sign_of(d, stream);
        fwht(rotated.data(), D);
        std::uint8_t* out = cache + row * (D / kKvBlockValues) * turbo_block_bytes(bits);
        for (int b = 0; b < D / kKvBlockValues; ++b) {
          turbo_encode_block(rotated.data() + 32 * b, bits, out + b * turbo_block_bytes(bits));
        }
      }
    }
  }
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

}  // namespace tembrisol::v2
