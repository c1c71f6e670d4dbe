// Gated delta rule for long prompt chunks in WY form: within a chunk of 64
// tokens everything is matrix work and only the hand-off of the state from
// chunk to chunk is serial. Head width 128. Per value head, token i of a
// chunk (k, q normalized, q with its 1/sqrt(128) scale, beta_i, decay d_i):
//   S_i = d_i (I - beta_i k_i k_i^T) S_(i-1) + beta_i k_i v_i^T
//   G_i = sum of log d up to and including token i (0 before the chunk)
//   A_ij = exp(G_i - G_j) beta_i (k_i . k_j) for j < i;  T = (I + A)^-1
//   Wm = T diag(exp(G) beta) K,  U = T diag(beta) V
//   Omega = U - Wm S_start
//   S_end = exp(G_last) S_start + sum_j exp(G_last - G_j) k_j omega_j^T
//   core_i = S_start^T (exp(G_i) q_i) + sum_(j <= i) exp(G_i - G_j) (q_i . k_j) omega_j
// Every exponent is of a non-positive number, so no factor exceeds 1.
// Launch order on one stream: scores, solve, state pass, norm gate.

// Per-token scalars of a chunk and the two 64 x 64 products P = Qn Kn^T and
// A = Kn Kn^T, decayed and masked. Block (chunk, value head), 256 threads.
extern "C" __global__ void __launch_bounds__(256) qwen_delta_wy_scores(
    const float* __restrict__ convolved, const float* __restrict__ beta_logits,
    const float* __restrict__ decay_logits, const float* __restrict__ decay_coefficients,
    const float* __restrict__ dt_bias, float* __restrict__ attn, float* __restrict__ pmat,
    float* __restrict__ g_cumsum, float* __restrict__ beta_out, float* __restrict__ qinv_out,
    float* __restrict__ kinv_out, int rows, int key_heads, int value_heads) {
  // Dimension-major slabs, rows padded to 65 floats against bank conflicts.
  TEMBRISOL_SHARED_ARRAY(float, query_slab, DELTA_SLAB * (DELTA_CHUNK + 1));
  TEMBRISOL_SHARED_ARRAY(float, key_slab, DELTA_SLAB * (DELTA_CHUNK + 1));
  TEMBRISOL_SHARED_ARRAY(float, log_decay, DELTA_CHUNK);  // g, then its running sum G
  TEMBRISOL_SHARED_ARRAY(float, betas, DELTA_CHUNK);
  TEMBRISOL_SHARED_ARRAY(float, query_inverse, DELTA_CHUNK);
  TEMBRISOL_SHARED_ARRAY(float, key_inverse, DELTA_CHUNK);
  const int chunk = (int)blockIdx.x;
  const int head = (int)blockIdx.y;
  const int base = chunk * DELTA_CHUNK;
  const int valid = min(DELTA_CHUNK, rows - base);
  if (valid <= 0 || head >= value_heads || key_heads < 1 || blockDim.x != 256) return;
  const int tid = (int)threadIdx.x;
  const int lane = tid & 31;
  const int key_head = head % key_heads;
  const long long row_width = (2LL * key_heads + value_heads) * DELTA_DIM;
  const float* queries = convolved + (long long)base * row_width + (long long)key_head * DELTA_DIM;
  const float* keys = queries + (long long)key_heads * DELTA_DIM;

  // One warp per token.
  for (int t = tid >> 5; t < DELTA_CHUNK; t += 8) {
    if (t >= valid) {
      if (lane == 0) {
        log_decay[t] = 0.0f;
        betas[t] = 0.0f;
        query_inverse[t] = 0.0f;
        key_inverse[t] = 0.0f;
      }
      continue;
    }
    const float* q = queries + t * row_width;
    const float* k = keys + t * row_width;
    float query_squares = 0.0f;
    float key_squares = 0.0f;
    for (int d = lane; d < DELTA_DIM; d += 32) {
      query_squares += q[d] * q[d];
      key_squares += k[d] * k[d];
    }
    query_squares = warp_reduce_sum(query_squares);
    key_squares = warp_reduce_sum(key_squares);
    if (lane == 0) {
      const long long scalar = (long long)(base + t) * value_heads + head;
      query_inverse[t] = rsqrtf(query_squares + DELTA_NORM_EPSILON) * rsqrtf((float)DELTA_DIM);
      key_inverse[t] = rsqrtf(key_squares + DELTA_NORM_EPSILON);
      betas[t] = delta_beta(beta_logits[scalar]);
      log_decay[t] = decay_coefficients[head] * delta_softplus(decay_logits[scalar], dt_bias[head]);
    }
  }
  __syncthreads();
  // A serial scan: 64 adds cost less than the barriers of a parallel one.
  if (tid == 0) {
    float running = 0.0f;
    for (int t = 0; t < valid; ++t) {
      running += log_decay[t];
      log_decay[t] = running;
    }
  }
  __syncthreads();
  if (tid < valid) {
    const long long scalar = (long long)(base + tid) * value_heads + head;
    g_cumsum[scalar] = log_decay[tid];
    beta_out[scalar] = betas[tid];
    qinv_out[scalar] = query_inverse[tid];
    kinv_out[scalar] = key_inverse[tid];
  }

  // Thread (ty, tx) of a 16 x 16 grid owns rows 4ty.. and columns 4tx.. of
  // both products.
  const int ty = tid >> 4;
  const int tx = tid & 15;
  float p[4][4] = {};
  float a[4][4] = {};
  for (int slab = 0; slab < DELTA_DIM; slab += DELTA_SLAB) {
    for (int i = tid; i < DELTA_SLAB * DELTA_CHUNK; i += 256) {
      const int t = i / DELTA_SLAB;
      const int d = i % DELTA_SLAB;
      float qv = 0.0f;
      float kv = 0.0f;
      if (t < valid) {
        qv = queries[t * row_width + slab + d] * query_inverse[t];
        kv = keys[t * row_width + slab + d] * key_inverse[t];
      }
      query_slab[d * (DELTA_CHUNK + 1) + t] = qv;
      key_slab[d * (DELTA_CHUNK + 1) + t] = kv;
    }
    __syncthreads();
    for (int d = 0; d < DELTA_SLAB; ++d) {
      const float* qs = query_slab + d * (DELTA_CHUNK + 1);
      const float* ks = key_slab + d * (DELTA_CHUNK + 1);
      float q_rows[4], k_rows[4], k_cols[4];
#pragma unroll
      for (int r = 0; r < 4; ++r) {
        q_rows[r] = qs[4 * ty + r];
        k_rows[r] = ks[4 * ty + r];
        k_cols[r] = ks[4 * tx + r];
      }
#pragma unroll
      for (int r = 0; r < 4; ++r) {
#pragma unroll
        for (int c = 0; c < 4; ++c) {
          p[r][c] += q_rows[r] * k_cols[c];
          a[r][c] += k_rows[r] * k_cols[c];
        }
      }
    }
    __syncthreads();
  }

  // Decay and mask; the zeroed tails let the later passes run all 64 rows.
  const long long tile = ((long long)chunk * value_heads + head) * (DELTA_CHUNK * DELTA_CHUNK);
#pragma unroll
  for (int r = 0; r < 4; ++r) {
    const int i = 4 * ty + r;
#pragma unroll
    for (int c = 0; c < 4; ++c) {
      const int j = 4 * tx + c;
      float pv = 0.0f;
      float av = 0.0f;
      if (i < valid && j <= i) {
        const float decay = expf(log_decay[i] - log_decay[j]);
        pv = p[r][c] * decay;
        if (j < i) av = a[r][c] * betas[i] * decay;
      }
      pmat[tile + i * DELTA_CHUNK + j] = pv;
      attn[tile + i * DELTA_CHUNK + j] = av;
    }
  }
}

// T = (I + A)^-1 by forward substitution, then Wm and U. Block (chunk, value
// head), 256 threads.
extern "C" __global__ void __launch_bounds__(256) qwen_delta_wy_solve(
    const float* __restrict__ convolved, const float* __restrict__ attn,
    const float* __restrict__ g_cumsum, const float* __restrict__ beta_in,
    const float* __restrict__ kinv_in, float* __restrict__ w_rows, float* __restrict__ u_rows,
    int rows, int key_heads, int value_heads) {
  TEMBRISOL_SHARED_ARRAY(float, solved, DELTA_CHUNK * DELTA_CHUNK);  // A, turned into T row by row
  TEMBRISOL_SHARED_ARRAY(float, side, DELTA_CHUNK * DELTA_CHUNK);    // a right-hand side block
  TEMBRISOL_SHARED_ARRAY(float, key_inverse, DELTA_CHUNK);
  const int chunk = (int)blockIdx.x;
  const int head = (int)blockIdx.y;
  const int base = chunk * DELTA_CHUNK;
  const int valid = min(DELTA_CHUNK, rows - base);
  if (valid <= 0 || head >= value_heads || key_heads < 1 || blockDim.x != 256) return;
  const int tid = (int)threadIdx.x;
  const int key_head = head % key_heads;
  const long long row_width = (2LL * key_heads + value_heads) * DELTA_DIM;
  const long long tile = ((long long)chunk * value_heads + head) * (DELTA_CHUNK * DELTA_CHUNK);
  for (int i = tid; i < DELTA_CHUNK * DELTA_CHUNK; i += 256) solved[i] = attn[tile + i];
  if (tid < valid) key_inverse[tid] = kinv_in[(long long)(base + tid) * value_heads + head];
  __syncthreads();

  // Row i of T = e_i - sum over m < i of A[i][m] T[m]: row i still holds A
  // when read, the rows above already hold T.
  for (int i = 0; i < valid; ++i) {
    float sum = 0.0f;
    if (tid < DELTA_CHUNK) {
      float acc = 0.0f;
      for (int m = 0; m < i; ++m) acc += solved[i * DELTA_CHUNK + m] * solved[m * DELTA_CHUNK + tid];
      sum = (tid == i ? 1.0f : 0.0f) - acc;
    }
    __syncthreads();
    if (tid < DELTA_CHUNK) solved[i * DELTA_CHUNK + tid] = sum;
    __syncthreads();
  }

  // Side 0: rows k_m kinv_m beta_m exp(G_m) -> Wm; side 1: rows v_m beta_m
  // -> U. Each in two halves of 64 channels.
  const int stage_row = tid >> 2;
  const int stage_column = (tid & 3) * 16;
  const int column = tid & (DELTA_CHUNK - 1);
  for (int which = 0; which < 2; ++which) {
    float* target = which == 0 ? w_rows : u_rows;
    const long long channels = which == 0 ? (long long)(key_heads + key_head) * DELTA_DIM
                                          : 2LL * key_heads * DELTA_DIM + (long long)head * DELTA_DIM;
    for (int half = 0; half < DELTA_DIM; half += DELTA_CHUNK) {
      float* staged = side + stage_row * DELTA_CHUNK + stage_column;
      if (stage_row < valid) {
        const long long scalar = (long long)(base + stage_row) * value_heads + head;
        const float* source = convolved + (long long)(base + stage_row) * row_width + channels + half + stage_column;
        const float beta = beta_in[scalar];
        if (which == 0) {
          const float key_scale = key_inverse[stage_row];
          const float growth = expf(g_cumsum[scalar]);
          for (int c = 0; c < 16; ++c) staged[c] = source[c] * key_scale * beta * growth;
        } else {
          for (int c = 0; c < 16; ++c) staged[c] = source[c] * beta;
        }
      } else {
        for (int c = 0; c < 16; ++c) staged[c] = 0.0f;
      }
      __syncthreads();
      for (int i = tid >> 6; i < valid; i += 4) {
        float acc = 0.0f;
        for (int m = 0; m <= i; ++m) acc += solved[i * DELTA_CHUNK + m] * side[m * DELTA_CHUNK + column];
        target[((long long)(base + i) * value_heads + head) * DELTA_DIM + half + column] = acc;
      }
      __syncthreads();
    }
  }
}

// The serial pass over the chunks of the launch: carries a 128 x 32 tile of
// head h's state (value columns 32y .. 32y + 31, never mixed with others)
// and writes the un-normalized read-out. Block (value head, 4), 256 threads.
extern "C" __global__ void __launch_bounds__(256) qwen_delta_state_pass(
    const float* __restrict__ convolved, const float* __restrict__ pmat,
    const float* __restrict__ g_cumsum, const float* __restrict__ qinv_in,
    const float* __restrict__ kinv_in, const float* __restrict__ w_rows,
    const float* __restrict__ u_rows, float* __restrict__ state, float* __restrict__ core, int rows,
    int key_heads, int value_heads) {
  TEMBRISOL_SHARED_ARRAY(float, carried, DELTA_DIM * DELTA_TILE);
  TEMBRISOL_SHARED_ARRAY(float, omega, DELTA_CHUNK * DELTA_TILE);
  TEMBRISOL_SHARED_ARRAY(float, scratch, DELTA_CHUNK * (DELTA_CHUNK + 1));
  TEMBRISOL_SHARED_ARRAY(float, query_scale, DELTA_CHUNK);
  TEMBRISOL_SHARED_ARRAY(float, key_scale, DELTA_CHUNK);
  const int head = (int)blockIdx.x;
  const int first_column = (int)blockIdx.y * DELTA_TILE;
  if (head >= value_heads || first_column >= DELTA_DIM || key_heads < 1 || rows < 1 || blockDim.x != 256) return;
  const int tid = (int)threadIdx.x;
  const int key_head = head % key_heads;
  const long long row_width = (2LL * key_heads + value_heads) * DELTA_DIM;
  const long long query_channels = (long long)key_head * DELTA_DIM;
  const long long key_channels = (long long)(key_heads + key_head) * DELTA_DIM;
  float* head_state = state + (long long)head * DELTA_DIM * DELTA_DIM + first_column;
  for (int i = tid; i < DELTA_DIM * DELTA_TILE; i += 256) {
    carried[i] = head_state[(i / DELTA_TILE) * DELTA_DIM + i % DELTA_TILE];
  }
  // Thread t: columns 2 (t mod 16) and the next, rows 4 (t / 16) .. + 3.
  const int pair = 2 * (tid & 15);
  const int first_row = 4 * (tid >> 4);
  const int chunks = (rows + DELTA_CHUNK - 1) / DELTA_CHUNK;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    const int base = chunk * DELTA_CHUNK;
    const int valid = min(DELTA_CHUNK, rows - base);
    const float* chunk_rows = convolved + (long long)base * row_width;
    const float last = g_cumsum[(long long)(base + valid - 1) * value_heads + head];
    if (tid < valid) {
      const long long scalar = (long long)(base + tid) * value_heads + head;
      const float g = g_cumsum[scalar];
      query_scale[tid] = qinv_in[scalar] * expf(g);
      key_scale[tid] = kinv_in[scalar] * expf(last - g);
    }
    __syncthreads();

    // Omega' = Wm S_start and C' = Qtilde S_start in one pass over the state.
    float product[4][2] = {};
    float read[4][2] = {};
    for (int slab = 0; slab < DELTA_DIM; slab += DELTA_SLAB) {
      for (int i = tid; i < DELTA_CHUNK * DELTA_SLAB; i += 256) {
        const int t = i / DELTA_SLAB;
        const int d = i % DELTA_SLAB;
        float wv = 0.0f;
        float qv = 0.0f;
        if (t < valid) {
          wv = w_rows[((long long)(base + t) * value_heads + head) * DELTA_DIM + slab + d];
          qv = chunk_rows[t * row_width + query_channels + slab + d] * query_scale[t];
        }
        scratch[t * (DELTA_CHUNK + 1) + d] = wv;
        scratch[t * (DELTA_CHUNK + 1) + DELTA_SLAB + d] = qv;
      }
      __syncthreads();
      for (int d = 0; d < DELTA_SLAB; ++d) {
        const float s0 = carried[(slab + d) * DELTA_TILE + pair];
        const float s1 = carried[(slab + d) * DELTA_TILE + pair + 1];
#pragma unroll
        for (int r = 0; r < 4; ++r) {
          const float wv = scratch[(first_row + r) * (DELTA_CHUNK + 1) + d];
          const float qv = scratch[(first_row + r) * (DELTA_CHUNK + 1) + DELTA_SLAB + d];
          product[r][0] += wv * s0;
          product[r][1] += wv * s1;
          read[r][0] += qv * s0;
          read[r][1] += qv * s1;
        }
      }
      __syncthreads();
    }

    // omega = U - Omega' (0 past the valid rows); P staged beside it.
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const int i = first_row + r;
#pragma unroll
      for (int c = 0; c < 2; ++c) {
        omega[i * DELTA_TILE + pair + c] =
            i < valid ? u_rows[((long long)(base + i) * value_heads + head) * DELTA_DIM + first_column + pair + c] -
                            product[r][c]
                      : 0.0f;
      }
    }
    const long long tile = ((long long)chunk * value_heads + head) * (DELTA_CHUNK * DELTA_CHUNK);
    for (int i = tid; i < DELTA_CHUNK * DELTA_CHUNK; i += 256) {
      scratch[(i / DELTA_CHUNK) * (DELTA_CHUNK + 1) + i % DELTA_CHUNK] = pmat[tile + i];
    }
    __syncthreads();

    // core_i = C'_i + sum_j P_ij omega_j, from the incoming state only.
#pragma unroll
    for (int r = 0; r < 4; ++r) {
      const int i = first_row + r;
      float acc0 = 0.0f;
      float acc1 = 0.0f;
      for (int j = 0; j < DELTA_CHUNK; ++j) {
        const float pv = scratch[i * (DELTA_CHUNK + 1) + j];
        acc0 += pv * omega[j * DELTA_TILE + pair];
        acc1 += pv * omega[j * DELTA_TILE + pair + 1];
      }
      if (i < valid) {
        float* out = core + ((long long)(base + i) * value_heads + head) * DELTA_DIM + first_column + pair;
        out[0] = read[r][0] + acc0;
        out[1] = read[r][1] + acc1;
      }
    }
    __syncthreads();

    // S_end = exp(G_last) S_start + Ktilde^T omega, by halves of the key rows.
    const float closing = expf(last);
    for (int half = 0; half < DELTA_DIM; half += DELTA_CHUNK) {
      for (int i = tid; i < DELTA_CHUNK * DELTA_CHUNK; i += 256) {
        const int t = i / DELTA_CHUNK;
        const int m = i % DELTA_CHUNK;
        scratch[t * (DELTA_CHUNK + 1) + m] =
            t < valid ? chunk_rows[t * row_width + key_channels + half + m] * key_scale[t] : 0.0f;
      }
      __syncthreads();
      float acc[4][2] = {};
      for (int j = 0; j < DELTA_CHUNK; ++j) {
        const float o0 = omega[j * DELTA_TILE + pair];
        const float o1 = omega[j * DELTA_TILE + pair + 1];
#pragma unroll
        for (int r = 0; r < 4; ++r) {
          const float kv = scratch[j * (DELTA_CHUNK + 1) + first_row + r];
          acc[r][0] += kv * o0;
          acc[r][1] += kv * o1;
        }
      }
      // Only this thread reads or writes its own eight state entries here.
#pragma unroll
      for (int r = 0; r < 4; ++r) {
        float* s = carried + (half + first_row + r) * DELTA_TILE + pair;
        s[0] = s[0] * closing + acc[r][0];
        s[1] = s[1] * closing + acc[r][1];
      }
      __syncthreads();
    }
  }
  for (int i = tid; i < DELTA_DIM * DELTA_TILE; i += 256) {
    head_state[(i / DELTA_TILE) * DELTA_DIM + i % DELTA_TILE] = carried[i];
  }
}

// RMS norm of each token's read-out over the head, times the norm weights and
// the output gate. Block (token, value head), 128 threads.
extern "C" __global__ void __launch_bounds__(128) qwen_delta_norm_gate(
    const float* __restrict__ core, const float* __restrict__ gates,
    const float* __restrict__ norm_weights, float* __restrict__ output, int value_heads,
    float epsilon, int gate_sigmoid) {
  TEMBRISOL_SHARED_ARRAY(float, sums, 4);
  const int head = (int)blockIdx.y;
  if (head >= value_heads || blockDim.x != DELTA_DIM) return;
  const int j = (int)threadIdx.x;
  const long long at = ((long long)blockIdx.x * value_heads + head) * DELTA_DIM + j;
  const float value = core[at];
  const float squares = warp_reduce_sum(value * value);
  if ((j & 31) == 0) sums[j >> 5] = squares;
  __syncthreads();
  const float inverse_rms = rsqrtf(delta_four_sums(sums) / (float)DELTA_DIM + epsilon);
  output[at] = value * inverse_rms * norm_weights[j] * delta_gate(gates[at], gate_sigmoid);
}
