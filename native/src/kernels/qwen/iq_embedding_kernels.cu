// Token embeddings of tables stored in the IQ codebook types: an indexed
// decode through the corpus IQ element decoders (embedding_skeletons.cuh).

TEMBRISOL_KQUANT_EMBEDDING(qwen_iq2xxs_embedding, iq2xxs_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_iq2xs_embedding, iq2xs_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_iq3xxs_embedding, iq3xxs_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_iq3s_embedding, iq3s_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_iq2s_embedding, iq2s_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_iq4xs_embedding, iq4xs_value)
