// Routed MMQ of the IQ types: one launch runs one projection of every expert
// of a layer over the route blocks (32 slots) of a prefill chunk. The routed
// tile always folds the two halves of a group with their own scales, and its
// decoders read their codebooks from global memory. IQ4_NL blocks are single
// 32-value groups (shifts 5, 0), so rows such as 640 values work too.

TEMBRISOL_Q8_MMQ_ROUTED(iq2xxs_q8_mmq_routed, iq2xxs_q8_decode, 66, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq3xxs_q8_mmq_routed, iq3xxs_q8_decode, 98, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq2s_q8_mmq_routed, iq2s_q8_decode, 82, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq3s_q8_mmq_routed, iq3s_q8_decode, 110, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq4xs_q8_mmq_routed, iq4xs_q8_decode, 136, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq4nl_q8_mmq_routed, iq4nl_q8_decode, 18, 5, 0)
TEMBRISOL_Q8_MMQ_ROUTED(iq1s_q8_mmq_routed, iq1s_q8_decode, 50, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq1m_q8_mmq_routed, iq1m_q8_decode, 56, 8, 3)
TEMBRISOL_Q8_MMQ_ROUTED(iq2xs_q8_mmq_routed, iq2xs_q8_decode, 74, 8, 3)
