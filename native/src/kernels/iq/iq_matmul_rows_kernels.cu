// IQ weight matrices times a batch of f32 token rows: one block per (output
// row, four-token tile), each weight decoded once for the tile's tokens.
// IQ4_NL rows need only be whole 32-value blocks.

TEMBRISOL_LOWBIT_MATMUL_ROWS(iq2xxs_matmul_rows, iq2xxs_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq3xxs_matmul_rows, iq3xxs_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq2s_matmul_rows, iq2s_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq3s_matmul_rows, iq3s_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq2xs_matmul_rows, iq2xs_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq4xs_matmul_rows, iq4xs_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq1m_matmul_rows, iq1m_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq1s_matmul_rows, iq1s_value)
TEMBRISOL_LOWBIT_MATMUL_ROWS(iq4nl_matmul_rows, iq4nl_value)
