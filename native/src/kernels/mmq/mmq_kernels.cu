// MMQ prompt matmuls of the K-quants and Q8_0: two-scale kernels for the
// formats whose 16-value halves carry their own scales, the single-scale
// double-buffered kernel for Q8_0, and the minimum-corrected kernels for the
// formats that subtract a per-sub-block minimum.

TEMBRISOL_Q8_MMQ(q3k_q8_mmq, q3k_q8_decode, 110)
TEMBRISOL_Q8_MMQ(q6k_q8_mmq, q6k_q8_decode, 210)
TEMBRISOL_Q8_MMQ_ONE(q80_q8_mmq, q80_q8_decode, 272)
TEMBRISOL_Q8_MMQ_MIN(q2k_q8_mmq, q2k_q8_decode, 84)
TEMBRISOL_Q8_MMQ_MIN(q4k_q8_mmq, q4k_q8_decode, 144)
TEMBRISOL_Q8_MMQ_MIN(q5k_q8_mmq, q5k_q8_decode, 176)
