// Weight matrices times Q8 activations (int8 codes, one f16 scale per 32
// values): one token per launch with a per-type group dot, or up to
// TEMBRISOL_Q8_ROWS token rows sharing each decoded weight group. Rows are
// whole 256-value units of `stride` bytes.

TEMBRISOL_Q8_MATVEC(q2k_q8_matvec_transposed_warp, q2k_q8_group, 84)
TEMBRISOL_Q8_MATVEC(q3k_q8_matvec_transposed_warp, q3k_q8_group, 110)
TEMBRISOL_Q8_MATVEC(q4k_q8_matvec_transposed_warp, q4k_q8_group, 144)
TEMBRISOL_Q8_MATVEC(q5k_q8_matvec_transposed_warp, q5k_q8_group, 176)
TEMBRISOL_Q8_MATVEC(q6k_q8_matvec_transposed_warp, q6k_q8_group, 210)
TEMBRISOL_Q8_MATVEC(q80_q8_matvec_transposed_warp, q80_q8_group, 272)

TEMBRISOL_Q8_MATVEC_ROWS_MIN(q2k_q8_matvec_transposed_rows, q2k_q8_decode, 84)
TEMBRISOL_Q8_MATVEC_ROWS(q3k_q8_matvec_transposed_rows, q3k_q8_decode, 110)
TEMBRISOL_Q8_MATVEC_ROWS_MIN(q4k_q8_matvec_transposed_rows, q4k_q8_decode, 144)
TEMBRISOL_Q8_MATVEC_ROWS_MIN(q5k_q8_matvec_transposed_rows, q5k_q8_decode, 176)
TEMBRISOL_Q8_MATVEC_ROWS(q6k_q8_matvec_transposed_rows, q6k_q8_decode, 210)
TEMBRISOL_Q8_MATVEC_ROWS(q80_q8_matvec_transposed_rows, q80_q8_decode, 272)
