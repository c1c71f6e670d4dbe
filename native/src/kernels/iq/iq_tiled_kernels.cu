// dp4a tiled prompt matmuls of the IQ types: a block decodes 16 weight rows x
// 32 groups once into shared memory and its eight warps dot the tile with up
// to 32 token rows of Q8 activations. IQ4_NL has no tiled kernel: its rows
// need not be whole 256-value super-blocks.

TEMBRISOL_Q8_MATMUL_TILED(iq2xxs_q8_matmul_tiled, iq2xxs_q8_decode, 66)
TEMBRISOL_Q8_MATMUL_TILED(iq2xs_q8_matmul_tiled, iq2xs_q8_decode, 74)
TEMBRISOL_Q8_MATMUL_TILED(iq3xxs_q8_matmul_tiled, iq3xxs_q8_decode, 98)
TEMBRISOL_Q8_MATMUL_TILED(iq1s_q8_matmul_tiled, iq1s_q8_decode, 50)
TEMBRISOL_Q8_MATMUL_TILED(iq3s_q8_matmul_tiled, iq3s_q8_decode, 110)
TEMBRISOL_Q8_MATMUL_TILED(iq2s_q8_matmul_tiled, iq2s_q8_decode, 82)
TEMBRISOL_Q8_MATMUL_TILED(iq4xs_q8_matmul_tiled, iq4xs_q8_decode, 136)
TEMBRISOL_Q8_MATMUL_TILED(iq1m_q8_matmul_tiled, iq1m_q8_decode, 56)
