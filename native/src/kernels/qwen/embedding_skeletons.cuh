// Token-embedding kernel pairs: `name` gathers one token, `name##_rows` one
// token per blockIdx.y, each decoding the table's elements with `element`
// (table bytes, 64-bit element index) -> f32. Columns walk a grid-stride
// loop, so every launch width covers the row. Kernel files of each table
// family instantiate them.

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
