// IQ weight matrices times Q8 activations through the int8 decoders: one
// token per launch with the type's group dot, up to eight token rows sharing
// each decoded group, and the greedy LM head of the types that serve as LM
// heads on this path. Rows are whole super-blocks; IQ4_NL has none of these.

TEMBRISOL_Q8_MATVEC(iq2xxs_q8_matvec_transposed_warp, iq2xxs_q8_group, 66)
TEMBRISOL_Q8_MATVEC(iq2xs_q8_matvec_transposed_warp, iq2xs_q8_group, 74)
TEMBRISOL_Q8_MATVEC(iq3xxs_q8_matvec_transposed_warp, iq3xxs_q8_group, 98)
TEMBRISOL_Q8_MATVEC(iq1s_q8_matvec_transposed_warp, iq1s_q8_group, 50)
TEMBRISOL_Q8_MATVEC(iq3s_q8_matvec_transposed_warp, iq3s_q8_group, 110)
TEMBRISOL_Q8_MATVEC(iq2s_q8_matvec_transposed_warp, iq2s_q8_group, 82)
TEMBRISOL_Q8_MATVEC(iq4xs_q8_matvec_transposed_warp, iq4xs_q8_group, 136)
TEMBRISOL_Q8_MATVEC(iq1m_q8_matvec_transposed_warp, iq1m_q8_group, 56)

TEMBRISOL_Q8_MATVEC_ROWS(iq2xxs_q8_matvec_transposed_rows, iq2xxs_q8_decode, 66)
TEMBRISOL_Q8_MATVEC_ROWS(iq2xs_q8_matvec_transposed_rows, iq2xs_q8_decode, 74)
TEMBRISOL_Q8_MATVEC_ROWS(iq3xxs_q8_matvec_transposed_rows, iq3xxs_q8_decode, 98)
TEMBRISOL_Q8_MATVEC_ROWS(iq1s_q8_matvec_transposed_rows, iq1s_q8_decode, 50)
TEMBRISOL_Q8_MATVEC_ROWS(iq3s_q8_matvec_transposed_rows, iq3s_q8_decode, 110)
TEMBRISOL_Q8_MATVEC_ROWS(iq2s_q8_matvec_transposed_rows, iq2s_q8_decode, 82)
TEMBRISOL_Q8_MATVEC_ROWS(iq4xs_q8_matvec_transposed_rows, iq4xs_q8_decode, 136)
TEMBRISOL_Q8_MATVEC_ROWS(iq1m_q8_matvec_transposed_rows, iq1m_q8_decode, 56)

TEMBRISOL_Q8_LM_HEAD(iq2xxs_q8_lm_head_argmax_warp, iq2xxs_q8_group, 66)
TEMBRISOL_Q8_LM_HEAD(iq3xxs_q8_lm_head_argmax_warp, iq3xxs_q8_group, 98)
TEMBRISOL_Q8_LM_HEAD(iq3s_q8_lm_head_argmax_warp, iq3s_q8_group, 110)
