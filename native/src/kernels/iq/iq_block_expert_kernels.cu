// Block-major routed-expert kernels of IQ1_S, IQ4_NL and IQ2_XXS experts:
// gate/up with SwiGLU into slot rows, and weighted down rows per slot.

TEMBRISOL_IQ_BLOCK_SWIGLU(iq1s, iq1s_octet)
TEMBRISOL_IQ_BLOCK_SWIGLU(iq4nl, iq4nl_octet)
TEMBRISOL_IQ_BLOCK_SWIGLU(iq2xxs, iq2xxs_octet)

TEMBRISOL_IQ_BLOCK_ACCUMULATE(iq1s, iq1s_octet)
TEMBRISOL_IQ_BLOCK_ACCUMULATE(iq4nl, iq4nl_octet)
TEMBRISOL_IQ_BLOCK_ACCUMULATE(iq2xxs, iq2xxs_octet)
