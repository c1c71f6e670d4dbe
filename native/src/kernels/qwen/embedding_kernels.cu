// Token embeddings: one row of the embedding table, in the table's own weight
// type, decoded to f32 hidden values. The single-token kernels gather one
// token; the _rows kernels gather one token per blockIdx.y. Columns walk a
// grid-stride loop, so every launch width covers the row.
//
// Element e of the table is token x hidden + column, formed in 64 bits: the
// tables of large vocabularies pass 2^31 values. The launcher checks token
// ids against the table's rows; the kernels read the row they are given.
//
// Low-bit checkpoints often store the table as Q4_K or lower and all-NVFP4
// ones as NVFP4 (the second-level scale folded into the block scales), so
// a gather is an indexed decode. A BF16 table must never reach the Q8 kernel:
// it would read value pairs as block scales and give noise.

#define TEMBRISOL_EMBEDDING_COLUMNS(hidden)                                  \
  for (int column = (int)(blockIdx.x * blockDim.x + threadIdx.x); column < (hidden); \
       column += (int)(blockDim.x * gridDim.x))

#define TEMBRISOL_EMBEDDING_PAIR(name, element)                                              \
  extern "C" __global__ void name(const unsigned char* __restrict__ packed,                   \
                                  float* __restrict__ output, int token, int hidden) {        \
    const long long start = (long long)token * hidden;                                        \
    TEMBRISOL_EMBEDDING_COLUMNS(hidden) output[column] = element(packed, start + column);     \
  }                                                                                           \
  extern "C" __global__ void name##_rows(const unsigned char* __restrict__ packed,            \
                                         const unsigned int* __restrict__ tokens,             \
                                         float* __restrict__ output, int rows, int hidden) {  \
    const int row = blockIdx.y;                                                               \
    if (row >= rows) return;                                                                  \
    const long long start = (long long)tokens[row] * hidden;                                  \
    float* out = output + (long long)row * hidden;                                            \
    TEMBRISOL_EMBEDDING_COLUMNS(hidden) out[column] = element(packed, start + column);        \
  }

// Pairs over the corpus element decoders of the block weight types.
#define TEMBRISOL_KQUANT_EMBEDDING(name, decode) TEMBRISOL_EMBEDDING_PAIR(name, decode)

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
