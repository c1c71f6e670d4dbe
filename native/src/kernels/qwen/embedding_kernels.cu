// Token embeddings: one row of the embedding table, in the table's own weight
// type, decoded to f32 hidden values (embedding_skeletons.cuh).
//
// Element e of the table is token x hidden + column, formed in 64 bits: the
// tables of large vocabularies pass 2^31 values. The launcher checks token
// ids against the table's rows; the kernels read the row they are given.
//
// Low-bit checkpoints often store the table as Q4_K or lower and all-NVFP4
// ones as NVFP4 (the second-level scale folded into the block scales), so
// a gather is an indexed decode. A BF16 table must never reach the Q8 kernel:
// it would read value pairs as block scales and give noise.

TEMBRISOL_EMBEDDING_PAIR(qwen_f32_embedding, f32_head_value)
TEMBRISOL_EMBEDDING_PAIR(qwen_f16_embedding, qwen_f16_table_value)
TEMBRISOL_EMBEDDING_PAIR(qwen_bf16_embedding, bf16_table_value)
TEMBRISOL_EMBEDDING_PAIR(qwen_q8_embedding, q80_value)

TEMBRISOL_KQUANT_EMBEDDING(qwen_q2k_embedding, q2k_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_q3k_embedding, q3k_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_q4k_embedding, q4k_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_q5k_embedding, q5k_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_q6k_embedding, q6k_value)
TEMBRISOL_KQUANT_EMBEDDING(qwen_nvfp4_embedding, nvfp4_value)
