// Grouped routed-expert kernels of the IQ types (every codebook type but
// IQ1_M): gate/up with the fused SwiGLU and the routing-weighted down
// projection, one token or a chunk of token rows, decoded an octet at a time.

TEMBRISOL_GROUPED_EXPERTS(iq2xs, iq2xs_octet)
TEMBRISOL_GROUPED_EXPERTS(iq3xxs, iq3xxs_octet)
TEMBRISOL_GROUPED_EXPERTS(iq3s, iq3s_octet)
TEMBRISOL_GROUPED_EXPERTS(iq4xs, iq4xs_octet)
TEMBRISOL_GROUPED_EXPERTS(iq1s, iq1s_octet)
TEMBRISOL_GROUPED_EXPERTS(iq4nl, iq4nl_octet)
TEMBRISOL_GROUPED_EXPERTS(iq2xxs, iq2xxs_octet)
TEMBRISOL_GROUPED_EXPERTS(iq2s, iq2s_octet)
