// Layout facts of the diffusion kernels that host code shares: the bf16
// rounding of an f32 bit pattern and the fragment slot order of a block of 16
// channels (or columns). The runtime packs convolution weights with them at
// load time and the kernels pack activations with them, so the two cannot
// disagree. Integer arithmetic only: this text compiles under NVRTC, in the
// CPU build of the corpus and as host C++ (kernels/diffusion/diff_layout.h).

#ifndef TEMBRISOL_HOST_DEVICE
#if defined(__CUDACC_RTC__) || defined(__CUDACC__) || defined(TEMBRISOL_CPU_BUILD)
#define TEMBRISOL_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define TEMBRISOL_HOST_DEVICE inline
#endif
#endif

// bf16 word of an f32 bit pattern: the top half, rounded to nearest with ties
// to even. Infinities and NaNs keep their top half unchanged (a rounding
// carry would turn a NaN into an infinity). Written out by hand because the
// same text is host code.
TEMBRISOL_HOST_DEVICE unsigned short diff_bf16_bits(unsigned int bits) {
  if ((bits & 0x7F800000u) == 0x7F800000u) return (unsigned short)(bits >> 16);
  return (unsigned short)((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// Slot of channel j (0..15) inside its block of 16: slots 0..15 hold channels
// 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15. Lane pair p of an
// m16n8k16 k-step needs channels 2p, 2p + 1, 2p + 8 and 2p + 9, which thus
// sit in one 8-byte word.
TEMBRISOL_HOST_DEVICE int diff_channel_slot(int j) { return ((j & 7) >> 1) * 4 + (j >> 3) * 2 + (j & 1); }

// Word index of channel c in a channels-last row of `channels` words.
TEMBRISOL_HOST_DEVICE long long diff_slot_index(long long row, int channels, int c) {
  return row * channels + (c & ~15) + diff_channel_slot(c & 15);
}
