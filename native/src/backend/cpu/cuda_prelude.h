// The CPU build's replacements for the CUDA built-ins the kernel corpus uses.
//
// Each corpus translation unit includes this header, then the corpus files
// inside namespace tembrisol::v2::corpus. Everything a kernel may name is
// defined here with its GPU meaning; a built-in that is not here fails to
// compile instead of turning into something else. Thread positions, barriers
// and shared memory rest on the block executor; the conversions, integer SIMD
// helpers, atomics and the block sort are plain functions below.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "backend/cpu/block_executor.h"
#include "quant/iq_tables.h"  // the IQ codebooks: corpus bodies read the library's one copy
#include "quant/small_floats.h"

#ifndef TEMBRISOL_CPU_BUILD
#define TEMBRISOL_CPU_BUILD 1
#endif

// Qualifiers. Device functions and constant tables get internal linkage, so
// that every corpus translation unit has its own copy of the shared headers.
#define __global__
#define __device__ static
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __restrict__ __restrict
#define __constant__ const

// Bare __shared__ would compile to ordinary locals; the corpus declares shared
// memory through the macros below instead.
#pragma GCC poison __shared__

// Thread positions: fields of the OS thread's emulation context.
#define threadIdx (::tembrisol::v2::g_emulated_thread.thread_idx)
#define blockIdx (::tembrisol::v2::g_emulated_thread.block_idx)
#define blockDim (::tembrisol::v2::g_emulated_thread.block_dim)
#define gridDim (::tembrisol::v2::g_emulated_thread.grid_dim)
#define warpSize 32

// Static shared memory: storage of the OS thread, zeroed once per block when
// the first GPU thread reaches the declaration.
#define TEMBRISOL_SHARED(type, name)                          \
  static thread_local type name;                              \
  static thread_local ::std::uint64_t name##_zeroed_block = 0; \
  ::tembrisol::v2::zero_shared_per_block(&name, sizeof(name), name##_zeroed_block)
#define TEMBRISOL_SHARED_ARRAY(type, name, count)             \
  static thread_local type name[count];                       \
  static thread_local ::std::uint64_t name##_zeroed_block = 0; \
  ::tembrisol::v2::zero_shared_per_block(&name, sizeof(name), name##_zeroed_block)
// Dynamic shared memory: the executor's buffer, sized by the launch.
#define TEMBRISOL_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::tembrisol::v2::g_emulated_thread.executor->dynamic_shared)

namespace tembrisol::v2::corpus {

using uint3 = ::tembrisol::v2::EmulatedDim;

struct dim3 {
  unsigned int x = 1;
  unsigned int y = 1;
  unsigned int z = 1;
  constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

// Vector types of 16-byte loads (the corpus reads weights and activations
// through them; corpus units are compiled without strict aliasing, as such
// reinterpreting loads mean on the GPU).
struct alignas(16) int4 {
  int x, y, z, w;
};
struct alignas(16) uint4 {
  unsigned int x, y, z, w;
};
inline uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) { return uint4{x, y, z, w}; }

// --- barriers ------------------------------------------------------------

inline void __syncthreads() { ::tembrisol::v2::block_barrier(::tembrisol::v2::g_emulated_thread.executor); }
inline void __syncwarp(unsigned int mask = 0xffffffffu) {
  (void)mask;  // the whole warp of the caller takes part
  ::tembrisol::v2::warp_barrier(::tembrisol::v2::g_emulated_thread.executor);
}

// --- warp shuffles and votes over the emulated warp ------------------------

namespace detail {

inline std::uint32_t exchange_word(std::uint32_t word, unsigned int source) {
  return ::tembrisol::v2::warp_exchange(::tembrisol::v2::g_emulated_thread.executor, word, source);
}

inline unsigned int lane_id() { return ::tembrisol::v2::g_emulated_thread.thread_idx.x & 31u; }

inline std::uint32_t float_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
inline float bits_float(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// Bit i set when lane i of the caller's warp is live and voted true.
inline unsigned int warp_ballot(bool predicate) {
  return ::tembrisol::v2::warp_vote(::tembrisol::v2::g_emulated_thread.executor, predicate);
}

}  // namespace detail

inline int __shfl_sync(unsigned int, int v, int lane, int = 32) {
  return static_cast<int>(detail::exchange_word(static_cast<std::uint32_t>(v), static_cast<unsigned>(lane)));
}
inline unsigned int __shfl_sync(unsigned int, unsigned int v, int lane, int = 32) {
  return detail::exchange_word(v, static_cast<unsigned>(lane));
}
inline float __shfl_sync(unsigned int, float v, int lane, int = 32) {
  return detail::bits_float(detail::exchange_word(detail::float_bits(v), static_cast<unsigned>(lane)));
}
// A double crosses as its two 32-bit halves, as on the GPU.
inline double __shfl_sync(unsigned int, double v, int lane, int = 32) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const std::uint64_t low = detail::exchange_word(static_cast<std::uint32_t>(bits), static_cast<unsigned>(lane));
  const std::uint64_t high = detail::exchange_word(static_cast<std::uint32_t>(bits >> 32), static_cast<unsigned>(lane));
  bits = low | (high << 32);
  std::memcpy(&v, &bits, 8);
  return v;
}

namespace detail {
inline unsigned int down_lane(unsigned int delta) {
  const unsigned int l = lane_id();
  return l + delta < 32 ? l + delta : l;
}
inline unsigned int xor_lane(unsigned int mask) { return lane_id() ^ (mask & 31u); }
}  // namespace detail

inline int __shfl_down_sync(unsigned int mask, int v, unsigned int delta, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::down_lane(delta)));
}
inline unsigned int __shfl_down_sync(unsigned int mask, unsigned int v, unsigned int delta, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::down_lane(delta)));
}
inline float __shfl_down_sync(unsigned int mask, float v, unsigned int delta, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::down_lane(delta)));
}
inline int __shfl_xor_sync(unsigned int mask, int v, int lane_mask, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::xor_lane(static_cast<unsigned>(lane_mask))));
}
inline unsigned int __shfl_xor_sync(unsigned int mask, unsigned int v, int lane_mask, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::xor_lane(static_cast<unsigned>(lane_mask))));
}
inline float __shfl_xor_sync(unsigned int mask, float v, int lane_mask, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::xor_lane(static_cast<unsigned>(lane_mask))));
}
inline double __shfl_xor_sync(unsigned int mask, double v, int lane_mask, int = 32) {
  return __shfl_sync(mask, v, static_cast<int>(detail::xor_lane(static_cast<unsigned>(lane_mask))));
}

inline unsigned int __ballot_sync(unsigned int, int predicate) { return detail::warp_ballot(predicate != 0); }
inline int __any_sync(unsigned int, int predicate) { return detail::warp_ballot(predicate != 0) != 0; }
inline int __all_sync(unsigned int, int predicate) {
  // Every live lane must vote true: compare with the live lanes' own ballot.
  return detail::warp_ballot(predicate != 0) == detail::warp_ballot(true);
}

// --- atomics: locked compare-and-exchange on global memory ------------------

inline int atomicAdd(int* p, int v) {
  std::atomic_ref<int> a(*p);
  int c = a.load();
  while (!a.compare_exchange_weak(c, static_cast<int>(static_cast<unsigned>(c) + static_cast<unsigned>(v)))) {
  }
  return c;
}
inline unsigned int atomicAdd(unsigned int* p, unsigned int v) {
  std::atomic_ref<unsigned int> a(*p);
  unsigned int c = a.load();
  while (!a.compare_exchange_weak(c, c + v)) {
  }
  return c;
}
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) {
  std::atomic_ref<unsigned long long> a(*p);
  unsigned long long c = a.load();
  while (!a.compare_exchange_weak(c, c + v)) {
  }
  return c;
}
inline float atomicAdd(float* p, float v) {
  std::atomic_ref<std::uint32_t> a(*reinterpret_cast<std::uint32_t*>(p));
  std::uint32_t c = a.load();
  while (!a.compare_exchange_weak(c, detail::float_bits(detail::bits_float(c) + v))) {
  }
  return detail::bits_float(c);
}
inline unsigned int atomicMax(unsigned int* p, unsigned int v) {
  std::atomic_ref<unsigned int> a(*p);
  unsigned int c = a.load();
  while (c < v && !a.compare_exchange_weak(c, v)) {
  }
  return c;
}
inline unsigned long long atomicMax(unsigned long long* p, unsigned long long v) {
  std::atomic_ref<unsigned long long> a(*p);
  unsigned long long c = a.load();
  while (c < v && !a.compare_exchange_weak(c, v)) {
  }
  return c;
}
inline int atomicMax(int* p, int v) {
  std::atomic_ref<int> a(*p);
  int c = a.load();
  while (c < v && !a.compare_exchange_weak(c, v)) {
  }
  return c;
}

// --- half, bfloat16 and FP8 E4M3 ---------------------------------------------

// Storage types: the corpus converts to float before arithmetic, so they have
// no implicit conversions (an implicit use fails to compile).
struct __half {
  unsigned short __x;
};
struct __nv_bfloat16 {
  unsigned short __x;
};
struct __nv_fp8_e4m3 {
  unsigned char __x;
  __nv_fp8_e4m3() = default;
  explicit __nv_fp8_e4m3(float f) : __x(::tembrisol::v2::f32_to_e4m3(f)) {}
  explicit operator float() const { return ::tembrisol::v2::e4m3_to_f32(__x); }
};

inline float __half2float(__half h) { return ::tembrisol::v2::qwen_half_value(h.__x); }
inline __half __float2half(float f) { return __half{::tembrisol::v2::f32_to_half_bits(f)}; }
inline __half __float2half_rn(float f) { return __float2half(f); }
inline __half __ushort_as_half(unsigned short bits) { return __half{bits}; }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline float __bfloat162float(__nv_bfloat16 b) { return ::tembrisol::v2::bf16_to_f32(b.__x); }
inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16{::tembrisol::v2::f32_to_bf16_bits(f)}; }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short bits) { return __nv_bfloat16{bits}; }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 b) { return b.__x; }

inline unsigned int __float_as_uint(float f) { return detail::float_bits(f); }
inline float __uint_as_float(unsigned int u) { return detail::bits_float(u); }
inline int __float_as_int(float f) { return static_cast<int>(detail::float_bits(f)); }
inline float __int_as_float(int i) { return detail::bits_float(static_cast<std::uint32_t>(i)); }

// --- integer SIMD-in-word and bit helpers ----------------------------------

// 32-bit integer arithmetic wraps, as on the GPU. The four byte products are
// written out: the MMQ and tiled kernels spend their CPU time here.
namespace detail {
inline int signed_byte(int word, int k) { return static_cast<std::int8_t>(static_cast<unsigned int>(word) >> (8 * k)); }
inline unsigned int unsigned_byte(unsigned int word, int k) { return (word >> (8 * k)) & 0xffu; }
}  // namespace detail
inline int __dp4a(int a, int b, int c) {
  const int p0 = detail::signed_byte(a, 0) * detail::signed_byte(b, 0);
  const int p1 = detail::signed_byte(a, 1) * detail::signed_byte(b, 1);
  const int p2 = detail::signed_byte(a, 2) * detail::signed_byte(b, 2);
  const int p3 = detail::signed_byte(a, 3) * detail::signed_byte(b, 3);
  return static_cast<int>(static_cast<unsigned int>(c) + static_cast<unsigned int>(p0 + p1 + p2 + p3));
}
inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  return c + detail::unsigned_byte(a, 0) * detail::unsigned_byte(b, 0) +
         detail::unsigned_byte(a, 1) * detail::unsigned_byte(b, 1) +
         detail::unsigned_byte(a, 2) * detail::unsigned_byte(b, 2) +
         detail::unsigned_byte(a, 3) * detail::unsigned_byte(b, 3);
}
// Bytewise sum or difference modulo 256: no carry or borrow between bytes.
inline unsigned int __vadd4(unsigned int a, unsigned int b) {
  return ((a & 0x7f7f7f7fu) + (b & 0x7f7f7f7fu)) ^ ((a ^ b) & 0x80808080u);
}
inline unsigned int __vsub4(unsigned int a, unsigned int b) {
  return ((a | 0x80808080u) - (b & 0x7f7f7f7fu)) ^ ((a ^ ~b) & 0x80808080u);
}
inline unsigned int __vcmpne4(unsigned int a, unsigned int b) {
  unsigned int result = 0;
  for (int k = 0; k < 4; ++k) {
    if (((a >> (8 * k)) & 0xffu) != ((b >> (8 * k)) & 0xffu)) result |= 0xffu << (8 * k);
  }
  return result;
}
// Byte k of the result is byte (s >> 4k) & 7 of the eight bytes y:x.
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long both = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int result = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned int select = (s >> (4 * k)) & 7u;
    result |= static_cast<unsigned int>((both >> (8 * select)) & 0xffu) << (8 * k);
  }
  return result;
}
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }

// --- math ------------------------------------------------------------------

// Round to nearest even, then a saturating conversion; NaN gives INT_MIN as
// the x86 conversion does.
inline int __float2int_rn(float x) {
  if (std::isnan(x)) return std::numeric_limits<int>::min();
  const float r = ::nearbyintf(x);
  if (r >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (r < -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}
inline float __expf(float x) { return ::expf(x); }
inline float rsqrtf(float x) { return 1.0f / ::sqrtf(x); }
inline bool isnan(float x) { return std::isnan(x); }
inline bool isinf(float x) { return std::isinf(x); }
inline bool isfinite(float x) { return std::isfinite(x); }

// CUDA's overloads; declared here so that the host's integer-only abs or a
// missing overload can never be picked silently.
inline int abs(int x) { return x < 0 ? -x : x; }
inline float abs(float x) { return ::fabsf(x); }
inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline float min(float a, float b) { return ::fminf(a, b); }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline float max(float a, float b) { return ::fmaxf(a, b); }

}  // namespace tembrisol::v2::corpus

#include "backend/cpu/block_radix_sort.h"
