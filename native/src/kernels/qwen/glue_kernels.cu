// Glue of the Qwen forward passes: the sigmoid gate of the shared expert, the
// plain argmax, vector copies, the row gathers and folds of the routed
// experts, and the importance-matrix statistics. Every output element is
// written by one thread: none of these folds needs an atomic add.

// Shared expert: shared *= sigmoid(input . gate), one row per block.
__device__ __forceinline__ void qwen_shared_scale_row(const float* __restrict__ input, const float* gate,
                                                      const unsigned short* gate_bf16, float* __restrict__ shared,
                                                      int elements) {
  TEMBRISOL_SHARED(float, shared_gate_scale);
  float dot = 0.0f;
  for (int i = threadIdx.x; i < elements; i += blockDim.x) {
    dot += input[i] * (gate != nullptr ? gate[i] : bf16_bits_value(gate_bf16[i]));
  }
  dot = block_reduce_sum(dot);
  if (threadIdx.x == 0) shared_gate_scale = 1.0f / (1.0f + expf(-dot));
  __syncthreads();
  const float s = shared_gate_scale;
  for (int i = threadIdx.x; i < elements; i += blockDim.x) shared[i] *= s;
}

extern "C" __global__ void qwen_shared_scale(const float* __restrict__ input, const float* __restrict__ gate,
                                             float* __restrict__ shared, int elements) {
  qwen_shared_scale_row(input, gate, nullptr, shared, elements);
}

extern "C" __global__ void qwen_shared_scale_bf16(const float* __restrict__ input,
                                                  const unsigned short* __restrict__ gate,
                                                  float* __restrict__ shared, int elements) {
  qwen_shared_scale_row(input, nullptr, gate, shared, elements);
}

extern "C" __global__ void qwen_shared_scale_rows(const float* __restrict__ input, const float* __restrict__ gate,
                                                  float* __restrict__ shared, int rows, int elements) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const long long at = (long long)row * elements;
  qwen_shared_scale_row(input + at, gate, nullptr, shared + at, elements);
}

extern "C" __global__ void qwen_shared_scale_rows_bf16(const float* __restrict__ input,
                                                       const unsigned short* __restrict__ gate,
                                                       float* __restrict__ shared, int rows, int elements) {
  const int row = blockIdx.x;
  if (row >= rows) return;
  const long long at = (long long)row * elements;
  qwen_shared_scale_row(input + at, nullptr, gate, shared + at, elements);
}

// The first maximum in the argmax order of the LM heads (-0 as +0, NaN
// lowest); thread 0 of block 0 does all the work.
extern "C" __global__ void qwen_argmax(const float* __restrict__ values, unsigned int* __restrict__ output,
                                       int elements) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  unsigned long long best = elements > 0 ? argmax_winner(values[0], 0) : 0ull;
  for (int i = 1; i < elements; ++i) {
    const unsigned long long candidate = argmax_winner(values[i], i);
    if (candidate > best) best = candidate;
  }
  *output = elements > 0 ? 0xffffffffu - (unsigned int)(best & 0xffffffffull) : 0u;
}

extern "C" __global__ void qwen_copy_vector(const float* __restrict__ input, float* __restrict__ output,
                                            int elements) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < elements) output[i] = input[i];
}

extern "C" __global__ void qwen_concat_pair(const float* __restrict__ left, const float* __restrict__ right,
                                            float* __restrict__ output, int elements) {
  const int i = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= elements) return;
  output[i] = left[i];
  output[elements + i] = right[i];
}

// destination row r = source row indices[r]; blockIdx.y is r.
extern "C" __global__ void qwen_gather_rows(const float* __restrict__ source, const int* __restrict__ indices,
                                            float* __restrict__ destination, int width, int count) {
  const int r = blockIdx.y;
  const int c = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (r >= count || c >= width) return;
  destination[(long long)r * width + c] = source[(long long)indices[r] * width + c];
}

// destination row indices[r] += weights[r] x source row r. Correct only when
// the rows of one launch are distinct tokens (one expert per launch); a tile
// of several experts folds with qwen_slot_accumulate_rows instead.
extern "C" __global__ void qwen_scatter_add_rows(const float* __restrict__ source, const int* __restrict__ indices,
                                                 const float* __restrict__ weights, float* __restrict__ destination,
                                                 int width, int count) {
  const int r = blockIdx.y;
  const int c = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (r >= count || c >= width) return;
  destination[(long long)indices[r] * width + c] += weights[r] * source[(long long)r * width + c];
}

// Folds a slot-major expert result onto its tokens, one (token, column) per
// thread, ranks in order. slot_of_route is -1 for a route this pass does not
// cover; slot_begin shifts into the current tile's window of slot_count slots.
extern "C" __global__ void qwen_slot_accumulate_rows(const float* __restrict__ slots,
                                                     const int* __restrict__ slot_of_route,
                                                     const float* __restrict__ weights,
                                                     float* __restrict__ destination, int width, int rows,
                                                     int top_k, int slot_begin, int slot_count) {
  const int token = blockIdx.y;
  const int c = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (token >= rows || c >= width) return;
  float total = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    const long long route = (long long)token * top_k + rank;
    const int slot = slot_of_route[route] - slot_begin;
    if (slot_of_route[route] >= 0 && slot >= 0 && slot < slot_count) {
      total += weights[route] * slots[(long long)slot * width + c];
    }
  }
  destination[(long long)token * width + c] += total;
}

// sums[c] += the squares of column c over the batch, rows in order; one
// thread per column, so each accumulator is written once per launch.
extern "C" __global__ void qwen_imatrix_accumulate(const float* __restrict__ input, float* __restrict__ sums,
                                                   int width, int rows) {
  const int c = (int)(blockIdx.x * blockDim.x + threadIdx.x);
  if (c >= width) return;
  float total = 0.0f;
  for (int r = 0; r < rows; ++r) {
    const float x = input[(long long)r * width + c];
    total += x * x;
  }
  sums[c] += total;
}
