// Expert routing of mixture-of-experts layers: router logits to the top_k
// experts of a token and their combination weights. Softmax routing
// renormalises the chosen probabilities; sigmoid routing ranks by score plus a
// correction bias but weights by the unbiased score.
//
// Selection runs on thread 0 alone: the expert counts are small, and a serial
// scan in ascending order gives ties to the lower expert on both backends.
// Ranks past the expert count (top_k > experts) name expert 0 with weight 0
// and stay out of the normalising total, so they cannot add a sentinel value
// to the weights or make the total zero.

#define TEMBRISOL_ROUTE_LOWEST -3.402823466e+38f

// Softmax routing of one token; `probabilities` is the launch's dynamic
// shared memory (experts floats). Blocks of at most 256 threads.
__device__ __forceinline__ void route_topk_softmax(const float* __restrict__ logits,
                                                   int* __restrict__ selected,
                                                   float* __restrict__ routing_weights, int experts,
                                                   int top_k, float* probabilities) {
  TEMBRISOL_SHARED(float, route_maximum);
  TEMBRISOL_SHARED(float, route_denominator);
  float local = TEMBRISOL_ROUTE_LOWEST;
  for (int e = threadIdx.x; e < experts; e += blockDim.x) local = fmaxf(local, logits[e]);
  local = block_reduce_max(local);
  if (threadIdx.x == 0) route_maximum = local;
  __syncthreads();
  const float maximum = route_maximum;
  float sum = 0.0f;
  for (int e = threadIdx.x; e < experts; e += blockDim.x) {
    const float p = expf(logits[e] - maximum);
    probabilities[e] = p;
    sum += p;
  }
  sum = block_reduce_sum(sum);
  if (threadIdx.x == 0) route_denominator = sum;
  __syncthreads();
  const float denominator = route_denominator;
  for (int e = threadIdx.x; e < experts; e += blockDim.x) probabilities[e] /= denominator;
  __syncthreads();
  if (threadIdx.x != 0) return;
  float total = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    if (rank >= experts) {
      selected[rank] = 0;
      routing_weights[rank] = 0.0f;
      continue;
    }
    int best = 0;
    float best_value = -1.0f;
    for (int e = 0; e < experts; ++e) {
      if (probabilities[e] > best_value) {
        best_value = probabilities[e];
        best = e;
      }
    }
    selected[rank] = best;
    routing_weights[rank] = best_value;
    total += best_value;
    probabilities[best] = -1.0f;
  }
  for (int rank = 0; rank < top_k; ++rank) routing_weights[rank] /= total;
}

// Sigmoid routing of one token; `shared` is the launch's dynamic shared
// memory (2 x experts floats: the scores, then the ranking values). A null
// bias ranks by the plain scores.
__device__ __forceinline__ void route_topk_sigmoid(const float* __restrict__ logits,
                                                   const float* __restrict__ bias,
                                                   int* __restrict__ selected,
                                                   float* __restrict__ routing_weights, int experts,
                                                   int top_k, int normalize, float weight_scale,
                                                   float* shared) {
  float* scores = shared;
  float* ranking = shared + experts;
  for (int e = threadIdx.x; e < experts; e += blockDim.x) {
    const float score = 1.0f / (1.0f + expf(-logits[e]));
    scores[e] = score;
    ranking[e] = score + (bias != nullptr ? bias[e] : 0.0f);
  }
  __syncthreads();
  if (threadIdx.x != 0) return;
  float total = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    if (rank >= experts) {
      selected[rank] = 0;
      routing_weights[rank] = 0.0f;
      continue;
    }
    int best = 0;
    float best_value = TEMBRISOL_ROUTE_LOWEST;
    for (int e = 0; e < experts; ++e) {
      if (ranking[e] > best_value) {
        best_value = ranking[e];
        best = e;
      }
    }
    selected[rank] = best;
    routing_weights[rank] = scores[best];
    total += scores[best];
    ranking[best] = TEMBRISOL_ROUTE_LOWEST;
  }
  const float inverse = normalize != 0 && total > 0.0f ? weight_scale / total : weight_scale;
  for (int rank = 0; rank < top_k; ++rank) routing_weights[rank] *= inverse;
}

extern "C" __global__ void __launch_bounds__(256)
route_topk(const float* __restrict__ logits, int* __restrict__ selected,
           float* __restrict__ routing_weights, int experts, int top_k) {
  TEMBRISOL_DYNAMIC_SHARED(float, probabilities);
  route_topk_softmax(logits, selected, routing_weights, experts, top_k, probabilities);
}

// One token per block: a whole prompt chunk routes in one launch.
extern "C" __global__ void __launch_bounds__(256)
route_topk_rows(const float* __restrict__ logits, int* __restrict__ selected,
                float* __restrict__ routing_weights, int rows, int experts, int top_k) {
  TEMBRISOL_DYNAMIC_SHARED(float, probabilities);
  const int row = blockIdx.x;
  if (row >= rows) return;
  route_topk_softmax(logits + (long long)row * experts, selected + (long long)row * top_k,
                     routing_weights + (long long)row * top_k, experts, top_k, probabilities);
}

extern "C" __global__ void route_topk_sigmoid_bias(const float* __restrict__ logits,
                                                   const float* __restrict__ bias,
                                                   int* __restrict__ selected,
                                                   float* __restrict__ routing_weights, int experts,
                                                   int top_k, int normalize, float weight_scale) {
  TEMBRISOL_DYNAMIC_SHARED(float, shared);
  route_topk_sigmoid(logits, bias, selected, routing_weights, experts, top_k, normalize,
                     weight_scale, shared);
}

extern "C" __global__ void route_topk_sigmoid_bias_rows(const float* __restrict__ logits,
                                                        const float* __restrict__ bias,
                                                        int* __restrict__ selected,
                                                        float* __restrict__ routing_weights,
                                                        int rows, int experts, int top_k,
                                                        int normalize, float weight_scale) {
  TEMBRISOL_DYNAMIC_SHARED(float, shared);
  const int row = blockIdx.x;
  if (row >= rows) return;
  route_topk_sigmoid(logits + (long long)row * experts, bias, selected + (long long)row * top_k,
                     routing_weights + (long long)row * top_k, experts, top_k, normalize,
                     weight_scale, shared);
}
