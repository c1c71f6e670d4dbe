// Warp-level tensor-core steps on 16-bit operands (f16 or bf16) with f32
// accumulation, and the staging of KV cache rows into operand tiles. The PTX
// forms exist from compute capability 7.5 (matrix loads and transposes) and
// 8.0 (the multiply-accumulate); below that, and in the CPU build, the loads
// give zero words, the transpose keeps its word and the product leaves D
// alone: kernels built on these steps are only defined for 8.0 and above, and
// the fallbacks exist so that the same text compiles as host code. All 32
// lanes of a warp call each step together.
//
// Fragments (group = lane >> 2, quad = lane & 3), two operands per 32-bit
// word, the lower-indexed element in bits 0-15:
//   A 16 x 16 row-major: a[0] rows group, columns 2 quad, +1; a[1] rows
//     group + 8; a[2] columns + 8; a[3] rows group + 8, columns + 8;
//   B 16 x 8 column-major: b[0] rows 2 quad, +1 of column group; b[1] rows
//     2 quad + 8, +9;
//   D 16 x 8 f32: d[0], d[1] row group, columns 2 quad, +1; d[2], d[3] row
//     group + 8.
// A test may define TEMBRISOL_KV_MMA_EMULATION and its own kv_mma_emulated_*
// steps to run the kernels above these on the CPU.

#define KV_MMA_STRIDE 72  // operand elements per staged row (64 used)

// Generic pointer to its 32-bit shared-memory window address.
__device__ __forceinline__ unsigned int kv_mma_shared_address(const void* pointer) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
  return (unsigned int)__cvta_generic_to_shared(pointer);
#else
  (void)pointer;
  return 0u;
#endif
}

// Four 8 x 8 matrices of 16-bit elements from shared memory: lanes 8 m ..
// 8 m + 7 give the addresses of rows 0..7 of matrix m (16 aligned bytes
// each); word m of lane l is elements 2 (l & 3), +1 of row l >> 2 of matrix m.
__device__ __forceinline__ void kv_mma_ldmatrix(unsigned int (&d)[4], const void* row) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(kv_mma_shared_address(row)));
#elif defined(TEMBRISOL_KV_MMA_EMULATION)
  kv_mma_emulated_ldmatrix(d, row, false);
#else
  (void)row;
  d[0] = d[1] = d[2] = d[3] = 0u;
#endif
}

// The same, each matrix arriving transposed.
__device__ __forceinline__ void kv_mma_ldmatrix_trans(unsigned int (&d)[4], const void* row) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(kv_mma_shared_address(row)));
#elif defined(TEMBRISOL_KV_MMA_EMULATION)
  kv_mma_emulated_ldmatrix(d, row, true);
#else
  (void)row;
  d[0] = d[1] = d[2] = d[3] = 0u;
#endif
}

// Transpose of the 8 x 8 matrix of 16-bit elements held one word per lane
// (row lane >> 2, elements 2 (lane & 3), +1).
__device__ __forceinline__ unsigned int kv_mma_movmatrix(unsigned int word) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 750
  unsigned int result;
  asm volatile("movmatrix.sync.aligned.m8n8.trans.b16 %0, %1;\n" : "=r"(result) : "r"(word));
  return result;
#elif defined(TEMBRISOL_KV_MMA_EMULATION)
  return kv_mma_emulated_movmatrix(word);
#else
  return word;
#endif
}

// D += A B over 16 values of K; the null pointer argument picks the operand
// type.
__device__ __forceinline__ void kv_mma_m16n8k16(float (&d)[4], const unsigned int (&a)[4], const unsigned int (&b)[2],
                                                const __half*) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
      "{%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#elif defined(TEMBRISOL_KV_MMA_EMULATION)
  kv_mma_emulated_m16n8k16(d, a, b, false);
#else
  (void)d;
  (void)a;
  (void)b;
#endif
}

__device__ __forceinline__ void kv_mma_m16n8k16(float (&d)[4], const unsigned int (&a)[4], const unsigned int (&b)[2],
                                                const __nv_bfloat16*) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
      "{%0, %1, %2, %3};\n"
      : "+f"(d[0]), "+f"(d[1]), "+f"(d[2]), "+f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]));
#elif defined(TEMBRISOL_KV_MMA_EMULATION)
  kv_mma_emulated_m16n8k16(d, a, b, true);
#else
  (void)d;
  (void)a;
  (void)b;
#endif
}

// One f32 narrowed to the operand type, as its 16 bits.
__device__ __forceinline__ unsigned int kv_mma_bits(float value, const __half*) {
  return __half_as_ushort(__float2half(value));
}
__device__ __forceinline__ unsigned int kv_mma_bits(float value, const __nv_bfloat16*) {
  return __bfloat16_as_ushort(__float2bfloat16(value));
}

// Two f32 as one operand word: low in bits 0-15, high in bits 16-31, each
// rounded to nearest even.
template <typename Operand>
__device__ __forceinline__ unsigned int kv_mma_pack(float low, float high) {
  const Operand* tag = nullptr;
  return kv_mma_bits(low, tag) | (kv_mma_bits(high, tag) << 16);
}

// Eight consecutive elements d .. d + 7 (d a multiple of 8) of a cache row
// into eight operands at a 16-byte aligned destination. f16 and bf16 rows
// are copied as they are; a q8_0 row's eight values lie in one block and
// become f16 operands of scale x value.
__device__ __forceinline__ void kv_mma_load8(const __half* cache, long long row, int d, int head_dim,
                                             __half* destination) {
  *reinterpret_cast<uint4*>(destination) = *reinterpret_cast<const uint4*>(cache + row * head_dim + d);
}
__device__ __forceinline__ void kv_mma_load8(const __nv_bfloat16* cache, long long row, int d, int head_dim,
                                             __nv_bfloat16* destination) {
  *reinterpret_cast<uint4*>(destination) = *reinterpret_cast<const uint4*>(cache + row * head_dim + d);
}
__device__ __forceinline__ void kv_mma_load8(const unsigned char* cache, long long row, int d, int head_dim,
                                             __half* destination) {
  const unsigned char* block = kv_q8_row(cache, row, head_dim) + (d >> 5) * kKvQ8BlockBytes;
  const float scale = half_at(block);
  const signed char* values = reinterpret_cast<const signed char*>(block + 2 + (d & 31));
  uint4 words;
  words.x = kv_mma_pack<__half>(scale * (float)values[0], scale * (float)values[1]);
  words.y = kv_mma_pack<__half>(scale * (float)values[2], scale * (float)values[3]);
  words.z = kv_mma_pack<__half>(scale * (float)values[4], scale * (float)values[5]);
  words.w = kv_mma_pack<__half>(scale * (float)values[6], scale * (float)values[7]);
  *reinterpret_cast<uint4*>(destination) = words;
}

// One warp's window of 16 positions by 64 dimensions from `dimension` on
// into its staging area (16 rows of KV_MMA_STRIDE operands). Lane l moves
// items l, l + 32, l + 64, l + 96: row item / 8, columns (item mod 8) x 8 ..
// + 7. Rows at or past `live` are zeros; row r reads position base + r at
// slot first + base + r, less capacity once.
template <typename KT, typename Operand>
__device__ __forceinline__ void kv_mma_stage(const KT* cache, Operand* destination, int kv_head, int capacity,
                                             int first, int base, int live, int dimension, int head_dim, int lane) {
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    const int item = lane + 32 * k;
    const int r = item >> 3;
    const int column = (item & 7) * 8;
    Operand* target = destination + r * KV_MMA_STRIDE + column;
    if (r >= live) {
      *reinterpret_cast<uint4*>(target) = make_uint4(0u, 0u, 0u, 0u);
    } else {
      int slot = first + base + r;
      if (slot >= capacity) slot -= capacity;
      kv_mma_load8(cache, kv_row_index(kv_head, capacity, slot), dimension + column, head_dim, target);
    }
  }
}
