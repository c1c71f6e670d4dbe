// Introspection exports' bodies: the runtime information record, tensors by
// role and by layer role, the host LM head, the importance-matrix entries.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/native_runtime.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Zero-fills the record and fills it; "invalid Qwen runtime info handle".
void fill_runtime_info(const NativeRuntime* runtime, RuntimeInfo* out);

// "token_embeddings", "final_norm" or "lm_head" to the first present name.
int resolve_tensor_role(const TembrisolV2Model* model, const char* role, TensorInfo* out);

// "blk." + layer + "." + the role's tensor name.
int find_layer_tensor(const TembrisolV2Model* model, int layer, const char* role, TensorInfo* out);

// logits[i] = row i of the LM head dotted with hidden, one decoded element at
// a time, accumulated in f32.
int host_lm_head(const TembrisolV2Model* model, const float* hidden, float* logits,
                 uint64_t logits_capacity, uint64_t hidden_count);

// Tensor indices with recorded importance-matrix calls, ascending.
std::vector<uint64_t> list_imatrix_slots(const NativeRuntime& rt);

int read_imatrix_entry(const NativeRuntime* runtime, uint64_t entry, char* name,
                       uint64_t name_capacity, float* values, uint64_t values_capacity,
                       uint64_t* value_count, uint64_t* calls);

}  // namespace tembrisol::v2
