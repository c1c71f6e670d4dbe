// MMQ prompt matmuls of the IQ types on int8 tensor cores.
//  - Two-scale kernels (IQ1_M, IQ2_S, IQ2_XS: each 16-value half carries its
//    own scale) and their 32-token tail twins (_n).
//  - Single-scale double-buffered kernels (IQ3_S, IQ4_XS); their remainders
//    run in the full-tile kernel.
//  - Single-scale kernels whose decoders read a codebook (IQ2_XXS, IQ3_XXS,
//    IQ1_S): each block first copies the codebook into shared memory, so a
//    group's lookups stay on chip; IQ1_S's 16 KiB grid is too large to copy
//    and its decoder keeps reading global memory. These have tail twins too.
// IQ4_NL has only the routed MMQ.

TEMBRISOL_Q8_MMQ(iq1m_q8_mmq, iq1m_q8_decode, 56)
TEMBRISOL_Q8_MMQ_N(iq1m_q8_mmq_n, iq1m_q8_decode, 56)
TEMBRISOL_Q8_MMQ(iq2s_q8_mmq, iq2s_q8_decode, 82)
TEMBRISOL_Q8_MMQ_N(iq2s_q8_mmq_n, iq2s_q8_decode, 82)
TEMBRISOL_Q8_MMQ(iq2xs_q8_mmq, iq2xs_q8_decode, 74)
TEMBRISOL_Q8_MMQ_N(iq2xs_q8_mmq_n, iq2xs_q8_decode, 74)

TEMBRISOL_Q8_MMQ_ONE(iq3s_q8_mmq, iq3s_q8_decode, 110)
TEMBRISOL_Q8_MMQ_ONE(iq4xs_q8_mmq, iq4xs_q8_decode, 136)

TEMBRISOL_Q8_MMQ_ONE_T(iq2xxs_q8_mmq, iq2xxs_q8_decode_t, 66, iq2xxs_q8_tables, 2048)
TEMBRISOL_Q8_MMQ_ONE_N(iq2xxs_q8_mmq_n, iq2xxs_q8_decode_t, 66, iq2xxs_q8_tables, 2048)
TEMBRISOL_Q8_MMQ_ONE_T(iq3xxs_q8_mmq, iq3xxs_q8_decode_t, 98, iq3xxs_q8_tables, 1152)
TEMBRISOL_Q8_MMQ_ONE_N(iq3xxs_q8_mmq_n, iq3xxs_q8_decode_t, 98, iq3xxs_q8_tables, 1152)
TEMBRISOL_Q8_MMQ_ONE_T(iq1s_q8_mmq, iq1s_q8_decode_t, 50, iq1s_q8_tables, 0)
TEMBRISOL_Q8_MMQ_ONE_N(iq1s_q8_mmq_n, iq1s_q8_decode_t, 50, iq1s_q8_tables, 0)
