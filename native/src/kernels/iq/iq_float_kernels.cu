// IQ weight matrices times one f32 activation vector, every weight decoded on
// its own by the type's per-value decoder: one block per output row, one warp
// per output row, and the greedy LM head over the vocabulary rows. IQ4_NL has
// none of these; IQ1_S and IQ1_M have no LM head.

TEMBRISOL_LOWBIT_MATVEC(iq2xxs_matvec_transposed, iq2xxs_value)
TEMBRISOL_LOWBIT_MATVEC(iq2xs_matvec_transposed, iq2xs_value)
TEMBRISOL_LOWBIT_MATVEC(iq2s_matvec_transposed, iq2s_value)
TEMBRISOL_LOWBIT_MATVEC(iq3xxs_matvec_transposed, iq3xxs_value)
TEMBRISOL_LOWBIT_MATVEC(iq3s_matvec_transposed, iq3s_value)
TEMBRISOL_LOWBIT_MATVEC(iq4xs_matvec_transposed, iq4xs_value)
TEMBRISOL_LOWBIT_MATVEC(iq1s_matvec_transposed, iq1s_value)
TEMBRISOL_LOWBIT_MATVEC(iq1m_matvec_transposed, iq1m_value)

TEMBRISOL_LOWBIT_MATVEC_WARP(iq2xxs_matvec_transposed_warp, iq2xxs_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq2xs_matvec_transposed_warp, iq2xs_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq2s_matvec_transposed_warp, iq2s_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq3xxs_matvec_transposed_warp, iq3xxs_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq3s_matvec_transposed_warp, iq3s_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq4xs_matvec_transposed_warp, iq4xs_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq1s_matvec_transposed_warp, iq1s_value)
TEMBRISOL_LOWBIT_MATVEC_WARP(iq1m_matvec_transposed_warp, iq1m_value)

TEMBRISOL_LM_HEAD_ARGMAX(iq2xxs_lm_head_argmax_warp, iq2xxs_value)
TEMBRISOL_LM_HEAD_ARGMAX(iq2xs_lm_head_argmax_warp, iq2xs_value)
TEMBRISOL_LM_HEAD_ARGMAX(iq2s_lm_head_argmax_warp, iq2s_value)
TEMBRISOL_LM_HEAD_ARGMAX(iq3xxs_lm_head_argmax_warp, iq3xxs_value)
TEMBRISOL_LM_HEAD_ARGMAX(iq3s_lm_head_argmax_warp, iq3s_value)
TEMBRISOL_LM_HEAD_ARGMAX(iq4xs_lm_head_argmax_warp, iq4xs_value)
