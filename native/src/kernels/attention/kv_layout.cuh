// Layout facts of the KV caches and of the split-K attention records, shared
// by the corpus kernels and host code: the runtime sizes and addresses caches
// with them, and the host TurboQuant decoder uses the same codebooks and sign
// hash. Only integer arithmetic, unnamed enums and macros, so this one text
// compiles under NVRTC, in the CPU build of the corpus and as host C++
// (kernels/attention/kv_layout.h).
//
// A cache holds kv_heads x capacity rows; the row of (KV head g, slot s) is
// g x capacity + s, its bytes start at that index times kv_row_bytes, formed
// in 64 bits. q8_0 rows are head_dim / 32 blocks of an f16 scale and 32
// signed bytes; turbo rows are head_dim / 32 blocks of an f16 scale and 32
// codes of 3 or 4 bits.

#ifndef TEMBRISOL_HOST_DEVICE
#if defined(__CUDACC_RTC__) || defined(__CUDACC__) || defined(TEMBRISOL_CPU_BUILD)
#define TEMBRISOL_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define TEMBRISOL_HOST_DEVICE inline
#endif
#endif

// Cache element types (KvCacheType codes).
enum : int {
  kKvTypeF32 = 0,
  kKvTypeF16 = 1,
  kKvTypeBf16 = 2,
  kKvTypeQ8 = 3,
  kKvTypeTurbo3 = 4,
  kKvTypeTurbo4 = 5,
};

enum : int {
  kKvBlockValues = 32,       // elements per q8_0 or turbo block
  kKvQ8BlockBytes = 34,      // f16 scale, 32 signed bytes
  kKvTurbo3BlockBytes = 14,  // f16 scale, 32 three-bit codes
  kKvTurbo4BlockBytes = 18,  // f16 scale, 32 four-bit codes
  kKvTurboMaxDim = 512,      // widest turbo row (one shared row of floats)
};

// How a kernel finds the slot of attended position t.
enum : int {
  kKvSlotLinear = 0,   // slot t
  kKvSlotRing = 1,     // slot (first + t) mod capacity
  kKvSlotIndexed = 2,  // slot slots[t]
};

// Split-K decode attention: positions per tile of the per-head fused tiles,
// and the most tile records per head that a merge combines. A record is the
// running maximum, the denominator and `width` value sums (width + 2 floats).
enum : int {
  kAttentionFusedTileTokens = 1024,
  kAttentionMaxTiles = 512,
};

// Bytes of one row of head_dim elements; -1 for an unknown type or a
// head_dim that the type cannot hold (blocked types need a multiple of 32).
TEMBRISOL_HOST_DEVICE long long kv_row_bytes(int cache_type, int head_dim) {
  if (head_dim <= 0) return -1;
  switch (cache_type) {
    case kKvTypeF32: return 4LL * head_dim;
    case kKvTypeF16:
    case kKvTypeBf16: return 2LL * head_dim;
    default: break;
  }
  if (head_dim % kKvBlockValues != 0) return -1;
  const long long blocks = head_dim / kKvBlockValues;
  switch (cache_type) {
    case kKvTypeQ8: return blocks * kKvQ8BlockBytes;
    case kKvTypeTurbo3: return blocks * kKvTurbo3BlockBytes;
    case kKvTypeTurbo4: return blocks * kKvTurbo4BlockBytes;
    default: return -1;
  }
}

// Row index of (KV head, slot), 64-bit.
TEMBRISOL_HOST_DEVICE long long kv_row_index(int kv_head, int capacity, int slot) {
  return (long long)kv_head * capacity + slot;
}

// Float index of the record of (head, tile) in a partial buffer written with
// `width`-wide records.
TEMBRISOL_HOST_DEVICE long long attention_record_offset(int head, int tile, int tile_count, int width) {
  return ((long long)head * tile_count + tile) * (width + 2);
}

TEMBRISOL_HOST_DEVICE int attention_tile_count(int tokens, int tokens_per_tile) {
  return (tokens + tokens_per_tile - 1) / tokens_per_tile;
}

// TurboQuant codebooks: the Lloyd-Max quantizers of the unit Gaussian with 8
// and 16 levels, ascending. The device tables and the host decoder are both
// initialised from these lists.
#define TEMBRISOL_TURBO_CB3_LEVELS                                                       \
  -2.15194570f, -1.34390928f, -0.75600528f, -0.24509418f, 0.24509418f, 0.75600528f,     \
      1.34390928f, 2.15194570f
#define TEMBRISOL_TURBO_CB4_LEVELS                                                       \
  -2.73258956f, -2.06901721f, -1.61804637f, -1.25623118f, -0.94234045f, -0.65675911f,   \
      -0.38804829f, -0.12839503f, 0.12839503f, 0.38804829f, 0.65675911f, 0.94234045f,   \
      1.25623118f, 1.61804637f, 2.06901721f, 2.73258956f

// The sign hash of the TurboQuant rotation: coordinate `index` of sign stream
// `stream` (0 keys, 1 values) is negative when the result is odd.
TEMBRISOL_HOST_DEVICE unsigned int turbo_sign_hash(unsigned int index, unsigned int stream) {
  unsigned int h = index * 0x9e3779b9u + stream * 0x85ebca6bu + 0x165667b1u;
  h ^= h >> 15;
  h *= 0x2545f491u;
  h ^= h >> 13;
  return h;
}
