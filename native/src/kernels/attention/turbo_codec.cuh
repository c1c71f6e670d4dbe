// The TurboQuant KV codec: rows rotated by R = H S (a sign flip per
// coordinate, then the orthonormal Walsh-Hadamard transform over the row),
// cut into blocks of 32 and coded as 3- or 4-bit indices into a Gaussian
// codebook with one f16 scale per block. Keys rotate under sign stream 0,
// values under stream 1. Since R is orthonormal, scores take a rotated query
// against the stored keys, and a weighted sum of stored values is rotated
// back once (R^-1 = S H).

#define TURBO_MAX_DIM 512
#define TURBO_SLOT_LINEAR 0
#define TURBO_SLOT_RING 1
#define TURBO_SLOT_INDEXED 2

__constant__ float kTurboCb3[8] = {TEMBRISOL_TURBO_CB3_LEVELS};
__constant__ float kTurboCb4[16] = {TEMBRISOL_TURBO_CB4_LEVELS};

template <int BITS>
__device__ __forceinline__ float turbo_cb(int i) {
  return BITS == 3 ? kTurboCb3[i] : kTurboCb4[i];
}

template <int BITS>
__device__ __forceinline__ int turbo_block_bytes() {
  return 2 + 4 * BITS;
}

__device__ __forceinline__ float turbo_sign_d(int index, unsigned int stream) {
  return (turbo_sign_hash((unsigned int)index, stream) & 1u) ? -1.0f : 1.0f;
}

// Code v at code position `slot` of zeroed code bytes p, least significant
// bit first; a code straddles two bytes when it crosses a byte boundary.
__device__ __forceinline__ void turbo_pack_d(unsigned char* p, int slot, int bits, int v) {
  const int bit = slot * bits;
  const int byte = bit >> 3;
  const int sh = bit & 7;
  p[byte] |= (unsigned char)((v << sh) & 0xff);
  if (sh + bits > 8) p[byte + 1] |= (unsigned char)(v >> (8 - sh));
}

__device__ __forceinline__ int turbo_unpack_d(const unsigned char* p, int slot, int bits) {
  const int bit = slot * bits;
  const int byte = bit >> 3;
  const int sh = bit & 7;
  int v = p[byte] >> sh;
  if (sh + bits > 8) v |= p[byte + 1] << (8 - sh);
  return v & ((1 << bits) - 1);
}

// Element e of a turbo row, in the rotated domain.
template <int BITS>
__device__ __forceinline__ float kv_ld_turbo(const unsigned char* row, int e) {
  const unsigned char* block = row + (e >> 5) * turbo_block_bytes<BITS>();
  return half_at(block) * turbo_cb<BITS>(turbo_unpack_d(block + 2, e & 31, BITS));
}

// In-place orthonormal Walsh-Hadamard transform of dim floats (a power of
// two) in shared memory, by the whole block; ends with a block barrier.
__device__ __forceinline__ void turbo_fwht_shared(float* v, int dim) {
  const int pairs = dim >> 1;
  for (int span = 1; span < dim; span <<= 1) {
    for (int i = threadIdx.x; i < pairs; i += blockDim.x) {
      const int a = (i / span) * 2 * span + i % span;
      const int b = a + span;
      const float x = v[a];
      const float y = v[b];
      v[a] = x + y;
      v[b] = x - y;
    }
    __syncthreads();
  }
  const float norm = rsqrtf((float)dim);
  for (int d = threadIdx.x; d < dim; d += blockDim.x) v[d] *= norm;
  __syncthreads();
}

// Index of the codebook level nearest to x; the lowest index wins a tie.
template <int BITS>
__device__ __forceinline__ int turbo_nearest_level(float x) {
  int best = 0;
  float best_distance = fabsf(x - turbo_cb<BITS>(0));
  for (int l = 1; l < (1 << BITS); ++l) {
    const float distance = fabsf(x - turbo_cb<BITS>(l));
    if (distance < best_distance) {
      best_distance = distance;
      best = l;
    }
  }
  return best;
}

// One TurboKvBlock from 32 rotated floats. The codes are chosen on the
// RMS-normalised values; the stored scale is the least-squares fit of the
// chosen levels to the block. A block without energy (or with a NaN) stays
// all zero bytes, which decodes to zeros. The level choice is made twice
// rather than kept in a 32-entry array, which keeps it out of local memory.
template <int BITS>
__device__ __forceinline__ void turbo_encode_block_d(const float* v, unsigned char* dst) {
  for (int i = 0; i < turbo_block_bytes<BITS>(); ++i) dst[i] = 0;
  float energy = 0.0f;
  for (int i = 0; i < 32; ++i) energy += v[i] * v[i];
  const float rms = sqrtf(energy / 32.0f);
  if (!(rms > 0.0f)) return;
  const float inverse = 1.0f / rms;
  float num = 0.0f;
  float den = 0.0f;
  for (int i = 0; i < 32; ++i) {
    const float level = turbo_cb<BITS>(turbo_nearest_level<BITS>(v[i] * inverse));
    num += v[i] * level;
    den += level * level;
  }
  *reinterpret_cast<unsigned short*>(dst) = __half_as_ushort(__float2half(num / den));
  for (int i = 0; i < 32; ++i) turbo_pack_d(dst + 2, i, BITS, turbo_nearest_level<BITS>(v[i] * inverse));
}

// Whether a turbo row of dim values fits the codec: a power of two from 32 to
// TURBO_MAX_DIM (the shared rows are that long, and the transform pairs only
// a power of two). Turbo kernels given any other width write nothing.
__device__ __forceinline__ bool turbo_dim_valid(int dim) {
  return dim >= 32 && dim <= TURBO_MAX_DIM && (dim & (dim - 1)) == 0;
}
