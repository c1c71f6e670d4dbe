/*
 * Tembrisol: native inference library, flat C interface.
 *
 * Conventions
 * - Guarded exports return 0 on success and -1 on failure; the reason is the
 *   calling thread's text, read with tembrisol_v2_last_error(). A success
 *   never clears that text.
 * - Free and destroy exports accept NULL, return nothing and never fail.
 * - Operator exports (tembrisol_gpu_, tembrisol_backend_, tembrisol_cpu_,
 *   tembrisol_q4_, tembrisol_delta_) return status codes and leave the text
 *   alone.
 * - Text is NUL-terminated UTF-8. Output buffers are owned by the caller and
 *   come with explicit capacities.
 * - Layout: first what a host calls (version and last error, models and
 *   tensors, text, backend choice, then each model family's runtime and
 *   engine), then the operator interface the runtimes are built from.
 *
 * Threads
 * - A runtime is driven by one thread at a time; only task submit, task
 *   cancel, task error and runtime cancel may come from other threads
 *   meanwhile.
 * - Different runtimes may be driven from different threads at once, of one
 *   family or of several, also runtimes made from one model. Runtimes and
 *   the model, tensor and text calls only read an opened model, so threads
 *   may share it; the attach calls change it, so attach an MTP sidecar or a
 *   vision tower before other threads use the model, and close it after
 *   every runtime made from it is destroyed. On the CPU backend the host
 *   work of runtimes running at once takes turns on the library's one worker
 *   pool, and each runtime gives the results it gives alone.
 * - tembrisol_backend_select chooses the backend for the whole process: call
 *   it before other threads use the library. One GPU device serves the
 *   process: the first device opened stays, and a runtime asking for
 *   another is refused.
 *
 * This header is valid C99 and C++.
 */
#ifndef TEMBRISOL_H
#define TEMBRISOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TEMBRISOL_EXTERN_C extern "C"
#else
#define TEMBRISOL_EXTERN_C
#endif

/* The one export macro: every public function is declared through it. */
#if defined(_WIN32)
#define TEMBRISOL_API TEMBRISOL_EXTERN_C __declspec(dllexport)
#else
#define TEMBRISOL_API TEMBRISOL_EXTERN_C __attribute__((visibility("default")))
#endif

/* Compile-time size check usable from C99 and C++. */
#define TEMBRISOL_SIZE_CHECK(type, bytes) \
  typedef char tembrisol_size_check_##type[(sizeof(type) == (bytes)) ? 1 : -1]

/* Interface version returned by tembrisol_v2_version(). */
#define TEMBRISOL_V2_INTERFACE_VERSION 6

/* ---------------------------------------------------------------------------
 * Frame: version, record sizes, last error
 * ------------------------------------------------------------------------- */

/* The calling thread's last failure text; "" before its first failure. The
 * pointer stays valid until the thread's next failure or its end. */
TEMBRISOL_API const char* tembrisol_v2_last_error(void);
/* 6. */
TEMBRISOL_API int tembrisol_v2_version(void);
/* Byte size of the runtime information record (1360). */
TEMBRISOL_API size_t tembrisol_v2_runtime_info_size(void);
/* Byte size of the runtime options record (136). */
TEMBRISOL_API size_t tembrisol_v2_runtime_options_size(void);

/* ---------------------------------------------------------------------------
 * Models and tensors
 * ------------------------------------------------------------------------- */

/* An opened model (GGUF file, split GGUF or Hugging Face checkpoint folder).
 * Opened by tembrisol_v2_model_open, freed by tembrisol_v2_model_close, which
 * must come after every runtime made from it is destroyed. */
typedef struct TembrisolV2Model TembrisolV2Model;

/* Header facts of an opened model. Texts are NUL-terminated and cut to fit. */
typedef struct ModelInfo {
  uint32_t version; /* GGUF version */
  uint64_t tensor_count;
  uint64_t metadata_key_count;
  uint64_t file_bytes;
  uint32_t alignment;
  char architecture[64];
  char name[128];
  char format[32]; /* "gguf" or "safetensors" */
} ModelInfo;
TEMBRISOL_SIZE_CHECK(ModelInfo, 264);

/* The architecture configuration as the runtimes read it. */
typedef struct ModelConfig {
  char architecture[64];
  uint32_t embedding_length;
  uint32_t block_count;
  uint32_t head_count;
  uint32_t head_count_kv;
  uint32_t context_length;
  uint32_t feed_forward_width;
  uint32_t expert_count;
  uint32_t expert_used_count;
  uint32_t vocab_size;
  uint32_t rope_dimension_count;
  uint32_t full_attention_interval;
  uint32_t sliding_window;
  uint32_t sliding_window_layer_count;
  float layer_norm_rms_epsilon;
  float rope_freq_base;
  int32_t eos_token_id;
  int32_t eot_token_id;
  int32_t bos_token_id;
  uint32_t q_lora_rank;
  uint32_t kv_lora_rank;
  uint32_t output_lora_rank;
  uint32_t output_group_count;
  uint32_t indexer_head_count;
  uint32_t indexer_key_length;
  uint32_t indexer_top_k;
  uint32_t hyper_connection_count;
  uint32_t hyper_connection_sinkhorn_iterations;
  uint32_t expert_shared_count;
  uint32_t hash_layer_count;
  uint32_t compress_ratio_count;
  float hyper_connection_epsilon;
  float compress_rope_freq_base;
  float rope_scaling_factor;
  float rope_yarn_beta_fast;
  float rope_yarn_beta_slow;
  uint32_t rope_scaling_original_context_length;
  uint32_t block_size;
  uint32_t target_layer_count;
  int32_t mask_token_id;
  float logit_scale;
  float final_logit_softcapping;
  uint32_t expert_group_count;
  uint32_t expert_group_used_count;
  uint32_t group_norm_groups;
  uint32_t value_expert_count;
  uint32_t value_expert_used_count;
} ModelConfig;
TEMBRISOL_SIZE_CHECK(ModelConfig, 248);

/* One tensor of a model's table. */
typedef struct TensorInfo {
  uint32_t dimension_count;
  uint64_t dims[4]; /* innermost first; unused slots are 0 */
  uint32_t type;    /* GGML type id */
  uint64_t offset;
  uint64_t size;    /* bytes, including padding up to the next tensor */
  char name[192];
} TensorInfo;
TEMBRISOL_SIZE_CHECK(TensorInfo, 256);

/* Opens a GGUF file (a split GGUF from any of its shards), or a Hugging Face
 * checkpoint folder holding config.json: its safetensors tensors are
 * quantized once (TEMBRISOL_HF_QUANT, else per-architecture defaults) into a
 * pack cache "tembrisol-<key>.cache" that later opens map instead. */
TEMBRISOL_API int tembrisol_v2_model_open(const char* path, TembrisolV2Model** out);
/* Frees a model with its mappings, shards and sidecar (NULL accepted). */
TEMBRISOL_API void tembrisol_v2_model_close(TembrisolV2Model* model);
TEMBRISOL_API int tembrisol_v2_model_info(const TembrisolV2Model* model, ModelInfo* out);
TEMBRISOL_API int tembrisol_v2_model_config(const TembrisolV2Model* model, ModelConfig* out);
/* Writes the template's byte length to *length; with a buffer, copies the
 * template and a NUL (capacity must exceed the length). */
TEMBRISOL_API int tembrisol_v2_model_chat_template(const TembrisolV2Model* model, char* buffer, uint64_t capacity, uint64_t* length);
/* With a buffer: copies up to capacity entries and returns the number
 * copied; without one (or capacity <= 0): returns the total. -1 on failure. */
TEMBRISOL_API int tembrisol_v2_model_compress_ratios(const TembrisolV2Model* model, int32_t* out, int capacity);
TEMBRISOL_API int tembrisol_v2_model_target_layers(const TembrisolV2Model* model, int32_t* out, int capacity);
/* The layer's sliding attention window in tokens; 0 for full attention. */
TEMBRISOL_API int tembrisol_v2_model_attention_window(const TembrisolV2Model* model, int layer, int* out);
/* Points the MTP draft layer's tensors at a sidecar GGUF; on failure the
 * model is unchanged. Call before creating runtimes from the model. */
TEMBRISOL_API int tembrisol_v2_model_attach_mtp(TembrisolV2Model* model, const char* path);

/* The first tensor whose name equals name exactly. */
TEMBRISOL_API int tembrisol_v2_tensor_find(const TembrisolV2Model* model, const char* name, TensorInfo* out);
TEMBRISOL_API int tembrisol_v2_tensor_info(const TembrisolV2Model* model, uint64_t index, TensorInfo* out);
/* Copies the whole tensor; dst_bytes must be at least its size. */
TEMBRISOL_API int tembrisol_v2_tensor_read(const TembrisolV2Model* model, uint64_t index, void* dst, uint64_t dst_bytes);
TEMBRISOL_API int tembrisol_v2_tensor_read_slice(const TembrisolV2Model* model, uint64_t index, uint64_t offset, void* dst, uint64_t bytes);
/* Address of byte offset of the tensor inside the read-only mapping; valid
 * until the model is closed. */
TEMBRISOL_API int tembrisol_v2_tensor_view(const TembrisolV2Model* model, uint64_t index, uint64_t offset, uint64_t bytes, const void** out);

/* ---------------------------------------------------------------------------
 * Text
 * ------------------------------------------------------------------------- */

/* Token ids of a NUL-terminated UTF-8 text with the model's vocabulary and
 * pre-tokenizer; control tokens in the text are matched verbatim. *count
 * receives the number of ids first; a NULL ids array or a capacity below it
 * then fails ("token output buffer is too small"), so a first call learns
 * the size. */
TEMBRISOL_API int tembrisol_v2_tokenize(const TembrisolV2Model* model, const char* text, uint32_t* ids, uint64_t capacity, uint64_t* count);
/* Pre-tokenizer pieces of a text: *count = pieces + 1; with an array, the
 * byte offset where each piece starts followed by the text length. */
TEMBRISOL_API int tembrisol_v2_pretokenize(const TembrisolV2Model* model, const char* text, uint64_t* offsets, uint64_t capacity, uint64_t* count);
/* The id of a token text as the vocabulary stores it (byte-level alphabet:
 * a leading space is U+0120). */
TEMBRISOL_API int tembrisol_v2_token_id(const TembrisolV2Model* model, const char* text, uint32_t* id);

/* ---------------------------------------------------------------------------
 * Host matrix-vector products and checkpoint quantization options
 * ------------------------------------------------------------------------- */

/* One quantization choice for a Hugging Face checkpoint folder. */
typedef struct QuantOption {
  char name[8];             /* "IQ2_XS" ... "F32" */
  uint64_t estimated_bytes; /* quantized size; 0 when advice is given */
  uint64_t cache_bytes;     /* size of an existing pack cache, else 0 */
  char cache_path[512];     /* where the pack is or would be; empty when caching is off */
  char advice[128];         /* why the option is not recommended; empty otherwise */
} QuantOption;
TEMBRISOL_SIZE_CHECK(QuantOption, 664);

/* y[i] = row i of the {cols, rows} tensor dotted with x, on the calling
 * thread. */
TEMBRISOL_API int tembrisol_v2_matvec(const TembrisolV2Model* model, const char* tensor_name, const float* x, int cols, float* y, int rows);
/* A {cols, group_rows * groups} tensor whose groups of rows each take their
 * own input: outputs[g * group_rows + j] = row g * group_rows + j dotted with
 * inputs + g * cols. */
TEMBRISOL_API int tembrisol_v2_grouped_matvec(const TembrisolV2Model* model, const char* tensor_name, const float* inputs, int cols, float* outputs, int group_rows, int groups);
/* y = the expert's {cols, rows} slice of a {cols, rows, experts} tensor
 * times x. */
TEMBRISOL_API int tembrisol_v2_expert_matvec(const TembrisolV2Model* model, const char* tensor_name, int expert, const float* x, int cols, float* y, int rows);
/* The ten quantization choices of a checkpoint folder with their sizes,
 * pack cache paths and advice; capacity must be at least 10. Reads only the
 * shard headers. */
TEMBRISOL_API int tembrisol_v2_hf_quant_options(const char* checkpoint_folder, QuantOption* out, uint32_t capacity, int32_t* count);

/* ---------------------------------------------------------------------------
 * Backend choice (operator interface: 0 GPU, the value at load; 1 CPU) and
 * the CPU launch profile
 * ------------------------------------------------------------------------- */

/* Selects the backend for the whole process: 0 or 1 returns 0; any other value
 * returns -1 and leaves the choice unchanged. Select before work starts. */
TEMBRISOL_API int tembrisol_backend_select(int backend);
/* The selected backend id (0 GPU, 1 CPU). */
TEMBRISOL_API int tembrisol_backend_active(void);
/* 1 when the CPU backend is selected, else 0. */
TEMBRISOL_API int tembrisol_backend_is_cpu(void);
/* With TEMBRISOL_CPU_PROFILE=1: prints the per-kernel CPU launch profile
 * (calls, total time, share, time per call, native or emulated) to standard
 * error, slowest first; otherwise does nothing. */
TEMBRISOL_API void tembrisol_cpu_profile_dump(void);
/* Prints the CPU MoE profile (TEMBRISOL_MOE_PROFILE=1) to standard error. */
TEMBRISOL_API void tembrisol_moe_profile_dump(void);

/* ---------------------------------------------------------------------------
 * Qwen-family runtime (Qwen3, Qwen3.5, Qwen3-VL, qwen4exp, Gemma 4, Laguna,
 * Muse Glimmer, V2-Avoziri): creation, preparation, information
 * ------------------------------------------------------------------------- */

/* A runtime made from an opened model; the model must outlive it. */
typedef struct NativeRuntime NativeRuntime;

/* KV cache element codes of cache_type_k and cache_type_v. */
enum {
  TEMBRISOL_KV_F32 = 0,
  TEMBRISOL_KV_F16 = 1,
  TEMBRISOL_KV_BF16 = 2,
  TEMBRISOL_KV_Q8_0 = 3,   /* 34 bytes per 32 values */
  TEMBRISOL_KV_TURBO3 = 4, /* 14 bytes per 32 values */
  TEMBRISOL_KV_TURBO4 = 5, /* 18 bytes per 32 values */
  TEMBRISOL_KV_AUTO = 6    /* resolved at creation */
};

/* Creation options (136 bytes); all zeros is a valid choice. Flags are zero
 * or non-zero unless a range is given. */
typedef struct RuntimeOptions {
  int32_t device;                    /* GPU ordinal, >= 0 */
  uint32_t moe_device;               /* routed experts: 0 GPU cache, 1 CPU, 2 hybrid */
  uint32_t mtp_drafts;               /* MTP draft tokens per step, 0..8 */
  uint32_t expert_top_k;             /* 0 keeps the trained experts-used count */
  uint64_t context;                  /* tokens per sequence slot; 0: the model's (else 4096) */
  uint64_t gpu_budget_bytes;         /* 0 fits the plan to the device's free memory */
  float expert_top_p;                /* 0..1; strictly inside switches the cut on */
  uint32_t cache_type_k;             /* TEMBRISOL_KV_* */
  uint32_t cache_type_v;             /* TEMBRISOL_KV_* */
  uint32_t snapshot_interval;        /* prompt tokens between prefix snapshots; 0 none */
  uint32_t snapshots;                /* prefix snapshots per slot; 0 gives 4, above 256 gives 256 */
  uint32_t parallel;                 /* sequence slots; 0 gives 1, above 16 gives 16 */
  int32_t prompt_cache_mib;          /* host MiB for spilled prefixes: -1 automatic, 0 .. the machine's */
  uint32_t full_window_cache;        /* windowed layers keep the whole context */
  uint32_t prefill_cache_seed;       /* experts per layer seeded at a prompt's start, <= 256 */
  uint32_t expert_paging;            /* 0 automatic, 1 staged copies, 2 direct paging */
  uint32_t cpu_prefetch;             /* CPU expert prefetch mode */
  uint32_t cpu_prefetch_auto;        /* 0 or 1; not with cpu_prefetch */
  uint32_t next_layer_prefetch;      /* experts of the next layer prefetched, <= 64 */
  int32_t cpu_threads;               /* host team size: 0 default, else at most the processors; >= 0 */
  uint32_t hybrid_prefill_cpu;       /* 0 or 1 */
  uint32_t expert_residency;         /* 0 or 1 */
  uint32_t prefill_cache_seed_auto;  /* 0 or 1 */
  uint32_t strict_resident;          /* 0 or 1; needs moe_device 0 */
  uint32_t dense_requant;            /* BF16 dense weights: 0 automatic, 1 Q8_0, 2 keep */
  int32_t prefill_expert_stream_mib; /* negative: automatic */
  uint32_t routed_moe;               /* routed-expert kernels in prefill */
  uint32_t reserved;
  uint64_t scratch_context;          /* smaller capacity of every slot but the first; 0 off */
  uint32_t context_explicit;         /* prepare never shrinks context */
  uint32_t image_max_tokens;         /* image tokens the vision workspace is sized for, <= 1048576 */
} RuntimeOptions;
TEMBRISOL_SIZE_CHECK(RuntimeOptions, 136);

/* Configuration, planned sizes and counters of a runtime (1360 bytes).
 * Counters of paths a build does not have yet read 0. */
typedef struct RuntimeInfo {
  uint32_t layer_count;
  uint32_t recurrent_layer_count;
  uint32_t attention_layer_count;
  uint32_t window_layer_count;
  uint32_t sliding_window;
  uint32_t full_window_cache;
  uint32_t hidden_size;
  uint32_t expert_count;
  uint32_t expert_used_count;
  uint32_t has_draft_block;
  uint32_t mtp_enabled;
  uint32_t mtp_drafts;
  int32_t draft_layer; /* -1 without a draft block */
  uint32_t reserved0;
  uint64_t context;
  uint64_t static_bytes;
  uint64_t expert_bytes;
  uint64_t planned_device_bytes;
  uint64_t workspace_bytes;
  uint64_t slot_state_bytes;
  uint64_t expert_staging_bytes;
  uint64_t whole_layer_expert_bytes;
  uint64_t expert_cache_slots;
  uint64_t expert_cache_hits;
  uint64_t expert_cache_misses;
  uint64_t expert_cache_evictions;
  uint64_t expert_cache_admissions;
  uint64_t expert_admissions_refused;
  uint64_t expert_admissions_skipped;
  uint64_t prompts_reusing_cache;
  uint64_t prompts_begun;
  uint64_t prefix_tokens_reused;
  uint64_t draft_bytes;
  uint64_t draft_tokens_proposed;
  uint64_t draft_tokens_accepted;
  uint64_t draft_rejected_rounds;
  uint64_t draft_ns;
  uint64_t verify_ns;
  uint64_t rejected_round_ns;
  uint64_t forward_tokens;
  uint64_t forward_ns;
  uint64_t route_wait_ns;
  uint64_t expert_stage_ns;
  uint64_t token_sync_ns;
  uint64_t cached_tokens;
  int32_t device;
  uint32_t moe_mode;
  uint32_t kernels_compiled;
  uint32_t prepared;
  uint64_t experts_kept_by_filter;
  uint64_t cpu_expert_ns;
  uint64_t reprefilled_tokens;
  uint64_t last_prompt_tokens;
  uint64_t last_prompt_reused;
  uint64_t last_prompt_live_prefix;
  uint64_t last_prompt_snapshot_prefix;
  uint64_t host_spill_entries;
  uint64_t host_spill_used;
  uint64_t cache_seed_experts;
  uint64_t cache_seed_ns;
  uint64_t direct_paging;
  uint64_t registration_ns;
  uint64_t available_host_bytes;
  uint64_t residency_plan_counters[6];
  uint64_t residency_plans;
  uint64_t residency_plan_value;
  uint64_t prefill_chunks;
  uint64_t prefill_rows;
  uint64_t prefill_ns;
  uint64_t prefill_route_wait_ns;
  uint64_t prefill_expert_counter_2;
  uint64_t direct_quant_prefill;
  uint64_t direct_quant_prefill_width;
  uint64_t prefill_profile;
  uint64_t prefill_profile_ns[3];
  uint64_t prefill_profiled_chunks;
  uint64_t rows_forward_counter;
  uint64_t history_loads;
  uint64_t history_saves;
  uint64_t prefetch_rounds;
  uint64_t prefetched_experts_used;
  uint64_t prefetch_bytes;
  uint64_t coactivation_updates;
  uint64_t nvfp4_persistent_launches;
  uint64_t nvfp4_persistent_failures;
  uint64_t nvfp4_persistent_last_status;
  uint64_t host_ffn_blocks;
  uint64_t host_ffn_spilled_bytes;
  uint64_t host_ffn_ns;
  uint64_t admissions_while_latched;
  uint64_t residency_latches;
  uint64_t residency_latched;
  uint64_t cache_seed_bytes;
  uint64_t seeded_slots;
  uint64_t seeded_hits;
  uint64_t seeded_hits_all_paths;
  uint64_t cache_seed_counters[2];
  uint64_t sampling_counters[4];
  uint64_t route_recurrence_counters[8];
  uint32_t cache_type_k; /* resolved */
  uint32_t cache_type_v; /* resolved */
  uint64_t sampling_counters_more[3];
  uint64_t multi_decode_counters[2];
  uint64_t prefill_expert_counter_7;
  uint64_t sequence_slots;
  uint64_t slot_state_total;
  uint64_t kv_usage_samples;
  uint64_t kv_usage_max_slot_tokens;
  uint64_t kv_usage_peak_bytes;
  uint64_t kv_usage_peak_tokens;
  uint64_t prefix_donations;
  uint64_t donated_tokens;
  uint64_t evicted_unused_experts;
  uint64_t last_prompt_slot;
  uint64_t last_prompt_slot_tokens;
  uint32_t last_prompt_live_head[32];
  uint64_t last_prompt_live_head_count;
  uint32_t last_prompt_head[32];
  uint64_t last_prompt_head_count;
  uint64_t value_expert_layers;
  uint64_t value_expert_counter_1;
  uint64_t value_expert_cache_bytes;
  uint64_t value_expert_counters[2];
  uint64_t value_expert_admissions;
  uint64_t value_expert_evictions;
  uint64_t value_expert_prefetch_counters[3];
} RuntimeInfo;
TEMBRISOL_SIZE_CHECK(RuntimeInfo, 1360);

/* Makes a runtime of a Qwen-family model: checks the model and the options
 * (NULL means all zeros) and binds every layer to its tensors; touches no
 * device. *out is written only on success. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_create(const TembrisolV2Model* model, const RuntimeOptions* options, NativeRuntime** out);
/* Compiles the kernels, plans device memory and uploads the weights; once
 * per runtime (a prepared runtime returns 0 at once). A failure releases
 * what it made. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_prepare(NativeRuntime* runtime);
/* Releases everything and frees the runtime (NULL accepted). */
TEMBRISOL_API void tembrisol_v2_qwen_runtime_destroy(NativeRuntime* runtime);
/* Runs one token of the active sequence through every layer and writes the
 * greedy (argmax) next token; equal logits give the lower id. Refused before
 * any work, leaving the sequence as it was: a runtime not prepared or
 * cancelled, a sequence at the context limit, a token outside the
 * vocabulary. A later failure leaves the position unchanged; on a model with
 * recurrent state it also empties the sequence. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_decode(NativeRuntime* runtime, int token, int* next_token);
TEMBRISOL_API int tembrisol_v2_qwen_runtime_info(const NativeRuntime* runtime, RuntimeInfo* out);
/* "token_embeddings", "final_norm" or "lm_head" (a tied head names the
 * embedding table). */
TEMBRISOL_API int tembrisol_v2_qwen_tensor_role(const TembrisolV2Model* model, const char* role, TensorInfo* out);
/* A layer tensor by role: "input_norm", "qkv", "attention_q", "attention_k",
 * "attention_v", "attention_output", "attention_gate", "ssm_output",
 * "ssm_alpha", "ssm_beta", "ssm_conv", "ssm_dt_bias", "ssm_a", "ssm_norm",
 * "post_attention_norm", "router", "shared_gate". */
TEMBRISOL_API int tembrisol_v2_qwen_layer_tensor(const TembrisolV2Model* model, int layer, const char* role, TensorInfo* out);
/* Host reference of the LM head: logits[i] = row i of the head dotted with
 * hidden, accumulated in f32. */
TEMBRISOL_API int tembrisol_v2_qwen_lm_head(const TembrisolV2Model* model, const float* hidden, float* logits, uint64_t logits_capacity, uint64_t hidden_count);
/* Importance-matrix entries (TEMBRISOL_IMATRIX): the number of tensors with
 * recorded calls, and one entry's name, sums and call count. With values
 * NULL only the name and the counts are written. */
TEMBRISOL_API int tembrisol_v2_qwen_imatrix_count(const NativeRuntime* runtime, uint64_t* count);
TEMBRISOL_API int tembrisol_v2_qwen_imatrix_entry(const NativeRuntime* runtime, uint64_t entry, char* name, uint64_t name_capacity, float* values, uint64_t values_capacity, uint64_t* value_count, uint64_t* calls);
/* Writes one attention layer's live K and V rows of the active sequence to
 * path, decoded to f32 whatever the cache types: int32 rows (KV heads x live
 * tokens), int32 head_dim, then the K rows and the V rows, row k x tokens + j
 * holding KV head k's j-th live token, oldest first. A sliding-window layer
 * dumps its window. No file is made when a check or the download fails. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_dump_kv(NativeRuntime* runtime, int layer, const char* path);

/* A device memory split: persistent allocations first, then two flexible
 * grants from what is left. */
typedef struct MemoryPlan {
  uint64_t budget;
  uint64_t persistent[3];
  uint64_t grants[2];
  uint64_t remainder;
} MemoryPlan;
TEMBRISOL_SIZE_CHECK(MemoryPlan, 56);
/* -1 with "persistent v2 GPU allocations exceed budget" when the three
 * persistent sizes do not fit (out untouched). */
TEMBRISOL_API int tembrisol_v2_memory_plan(uint64_t budget, uint64_t first, uint64_t second, uint64_t third, uint64_t first_wish, uint64_t second_wish, MemoryPlan* out);

/* ---------------------------------------------------------------------------
 * Qwen-family engine: tasks, events, blocking generate, reset
 * ------------------------------------------------------------------------- */

/* Kinds of engine events. */
#define TEMBRISOL_EVENT_TOKEN 0    /* value: the token id */
#define TEMBRISOL_EVENT_FINISHED 1 /* value: 0 */
#define TEMBRISOL_EVENT_FAILED 2   /* value: 0; the text: tembrisol_v2_qwen_task_error */
#define TEMBRISOL_EVENT_PROGRESS 3 /* value: the task's prompt tokens in cache */

/* One record of the array an engine step writes. */
typedef struct EngineEvent {
  uint64_t task_id;
  uint32_t value;
  uint32_t kind;
} EngineEvent;
TEMBRISOL_SIZE_CHECK(EngineEvent, 16);

/* One image of a vision task: normalised RGB pixels (width x height x 3
 * floats, interleaved, row-major) and the prompt index of its first image
 * token. Images with the same id are taken to show the same content when a
 * cached prompt prefix is reused, so give different images different ids. */
typedef struct ImageInput {
  const float* pixels;
  uint32_t width;
  uint32_t height;
  uint64_t position;
  uint64_t image_id; /* the caller's identity of the image content */
} ImageInput;
TEMBRISOL_SIZE_CHECK(ImageInput, 32);

/* Called with each generated token; a non-zero return stops the generation. */
typedef int (*TembrisolTokenCallback)(int token, void* user);

/* A task continues a prompt by up to max_new_tokens tokens (a stop token is
 * reported, then the task finishes). Submission may come from any thread,
 * also during a step; at most 256 tasks are pending or active. The narrower
 * forms sample greedily (task_submit) or fill in top_k 20, top_p 0.95, no
 * penalties and a penalty window of 64. Without seed_given the seed comes
 * from the clock.
 * Sampling values: temperature finite and >= 0 (0: greedy); top_k the
 * candidates kept, 0 or negative keeps the whole vocabulary; top_p in (0, 1];
 * min_p in [0, 1]; repetition_penalty in [1, 2]; presence and frequency
 * penalties in [-2, 2]; penalty_window how many of the latest generated
 * tokens the penalties count (0 turns them off; a window longer than the
 * generation counts all of it, and it never holds more tokens than were
 * generated). Values outside these ranges are refused. */
TEMBRISOL_API int tembrisol_v2_qwen_task_submit(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, uint64_t* task_id);
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_sampling(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, uint64_t seed, int seed_given, uint64_t* task_id);
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_penalties(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, uint64_t* task_id);
/* constraint: JSON text (tools, "tool_calls": "forbidden", response_format);
 * NULL or "" for none. */
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_grammar(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float min_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, const char* constraint, uint64_t* task_id);
/* The grammar form with images; images need a vision tower attached to the
 * model before the runtime is prepared, and sides that are multiples of patch
 * size x spatial merge size. The prompt holds each image as the model was
 * trained: <|vision_start|>, then one <|image_pad|> token per image token
 * (tembrisol_v2_vision_resize gives the count) starting at the image's
 * position, then <|vision_end|>; an image whose tokens do not all fall on
 * <|image_pad|> is refused. The sampling arguments are those of the grammar
 * form; greedy decoding, as tembrisol_v2_qwen_task_submit samples, is
 * temperature 0, top_k 1, top_p 1, min_p 0, repetition_penalty 1, presence
 * and frequency penalties 0. The pixels are copied. */
TEMBRISOL_API int tembrisol_v2_qwen_task_submit_vision(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, const uint32_t* stop_tokens, uint64_t stop_count, float temperature, int32_t top_k, float top_p, float min_p, float repetition_penalty, float presence_penalty, float frequency_penalty, uint32_t penalty_window, uint64_t seed, int seed_given, const char* constraint, const ImageInput* images, uint64_t image_count, uint64_t* task_id);
/* Asks the next step to cancel the task (an unknown id changes nothing). */
TEMBRISOL_API int tembrisol_v2_qwen_task_cancel(NativeRuntime* runtime, uint64_t task_id);
/* A failed task's text: *length gets its length; with a buffer, at most
 * capacity - 1 bytes and a NUL are copied, and a text that fitted is
 * forgotten. Length 0: no text. */
TEMBRISOL_API int tembrisol_v2_qwen_task_error(NativeRuntime* runtime, uint64_t task_id, char* buffer, uint64_t capacity, uint64_t* length);
/* One cooperative step: admits, prefills one chunk of, or decodes one token
 * of each active task, and writes its events (at most capacity; *count gets
 * how many). A task's first token comes one step after its prefill. */
TEMBRISOL_API int tembrisol_v2_qwen_engine_step(NativeRuntime* runtime, EngineEvent* events, uint64_t capacity, uint64_t* count);
/* Copies free slots' prefixes to the host prompt cache while no task runs. */
TEMBRISOL_API int tembrisol_v2_qwen_engine_idle_maintenance(NativeRuntime* runtime);
/* Greedy continuation of one prompt, token by token to on_token; refused
 * while the engine holds tasks. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_generate(NativeRuntime* runtime, const uint32_t* prompt, uint64_t prompt_count, uint64_t max_new_tokens, TembrisolTokenCallback on_token, void* user);
/* Empties every sequence slot; refused while tasks are pending or active. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_reset(NativeRuntime* runtime);
/* Stops the running generate or prefill (any thread); the next prompt begin
 * clears it. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_cancel(NativeRuntime* runtime);
/* Waits for the runtime's device work. */
TEMBRISOL_API int tembrisol_v2_qwen_runtime_synchronize(NativeRuntime* runtime);

/* "qwen..." models with their widths and counts set. */
TEMBRISOL_API int tembrisol_v2_qwen_validate(const TembrisolV2Model* model);
/* The token's text as the vocabulary stores it (byte-level BPE vocabularies:
 * one alphabet character per byte) and a NUL. */
TEMBRISOL_API int tembrisol_v2_qwen_token_text(const TembrisolV2Model* model, uint32_t token, char* buffer, uint64_t capacity);
/* The token's row of the embedding table as floats. */
TEMBRISOL_API int tembrisol_v2_qwen_embedding(const TembrisolV2Model* model, uint32_t token, float* out, uint64_t capacity);

/* ---------------------------------------------------------------------------
 * Vision tower (Qwen3-VL mmproj projectors): attach, geometry, grid fit and
 * encoding
 *
 * A projector GGUF (architecture "clip", projector type "qwen3vl_merger")
 * attached to a Qwen model is owned and freed by it. A runtime prepared after
 * the attach loads the tower onto its device; RuntimeOptions.image_max_tokens
 * reserves its encoder workspace. Pixels are never normalised or resized by
 * the library: the host applies (value - mean) / std per channel with the
 * numbers of VisionInfo and resizes to the sides VisionResize gives.
 * ------------------------------------------------------------------------- */

/* 64 bytes; all zero when no tower is attached. */
typedef struct VisionInfo {
  uint32_t present;
  uint32_t patch_size;
  uint32_t spatial_merge_size;
  uint32_t embedding_length;
  uint32_t projection_dim;
  uint32_t block_count;
  uint32_t deepstack_layers;
  uint32_t reserved;
  uint64_t features_per_token; /* projection_dim x (deepstack_layers + 1) */
  float image_mean[3];         /* R, G, B */
  float image_std[3];
} VisionInfo;
TEMBRISOL_SIZE_CHECK(VisionInfo, 64);

/* 20 bytes: an image size fitted to the merged-patch grid. */
typedef struct VisionResize {
  uint32_t width;
  uint32_t height;
  uint32_t merged_columns;
  uint32_t merged_rows;
  uint32_t tokens; /* merged_columns x merged_rows */
} VisionResize;
TEMBRISOL_SIZE_CHECK(VisionResize, 20);

/* Opens the projector and hangs it on the model; on failure the model is
 * unchanged (a tower already attached stays). */
TEMBRISOL_API int tembrisol_v2_model_attach_vision(TembrisolV2Model* model, const char* mmproj_path);
TEMBRISOL_API int tembrisol_v2_vision_info(const TembrisolV2Model* model, VisionInfo* out);
/* The size an image of width x height takes on the tower's grid within
 * min_tokens (0: 1) and max_tokens (0: 4096) image tokens. max_tokens is at
 * most 1048576, the most image tokens a prompt admits; min_tokens above
 * max_tokens is refused. max_tokens is a hard cap: tokens never exceeds it (a
 * long thin image keeps one merged row or column and its long side is cut to
 * fit). min_tokens is a floor the fit aims for: a smaller image is grown
 * towards it, but where the grown sides, rounded up to the grid, would pass
 * max_tokens they are fitted under the cap instead, and tokens may end below
 * min_tokens (as with min_tokens equal to max_tokens and an aspect that no
 * grid of exactly that many tokens has). */
TEMBRISOL_API int tembrisol_v2_vision_resize(const TembrisolV2Model* model, uint32_t width, uint32_t height, uint32_t min_tokens, uint32_t max_tokens, VisionResize* out);
/* Encodes one image (normalised RGB, sides multiples of patch size x spatial
 * merge size) on a runtime prepared after the attach: tokens x
 * features_per_token floats into out, token after token in row-major order
 * of the merged grid; capacity counts floats. */
TEMBRISOL_API int tembrisol_v2_qwen_vision_encode(NativeRuntime* runtime, const float* pixels, uint32_t width, uint32_t height, float* out, uint64_t capacity);

/* ---------------------------------------------------------------------------
 * DeepSeek4 runtime ("deepseek4" and "dflash" checkpoints) and the single
 * host operations of a DeepSeek4 layer
 * ------------------------------------------------------------------------- */

/* A runtime serving one sequence of a DeepSeek4 model on the host; the model
 * must outlive it. */
typedef struct Deepseek4Runtime Deepseek4Runtime;

/* Binds the model's tensors for sequences of up to context tokens. A
 * "dflash" checkpoint binds no token embedding and no LM head. */
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_create(const TembrisolV2Model* model, uint32_t context, Deepseek4Runtime** out);
/* Not guarded; NULL is ignored. A runtime sharing a GPU workspace releases
 * its reference; the last runtime to go frees the device memory. */
TEMBRISOL_API void tembrisol_v2_deepseek4_runtime_free(Deepseek4Runtime* runtime);
/* Moves the most used dense weights (F32, Q8_0, Q6_K and BF16 matrices of
 * attention, router, shared experts and LM head) to the device and sizes an
 * expert cache of TEMBRISOL_DS4_EXPERT_CACHE_MIB MiB; products of resident
 * tensors then run there. Nothing when the runtime already has a workspace. */
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu(Deepseek4Runtime* runtime, int device);
/* Borrows owner's workspace (same model object and geometry); one host
 * thread at a time may use the runtimes sharing it. */
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu_share(Deepseek4Runtime* runtime, const Deepseek4Runtime* owner);
/* Makes the runtime's device context current on the calling thread. */
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu_attach(const Deepseek4Runtime* runtime);
/* The named tensor's first rows (of its first expert for a stacked expert
 * tensor) times input on the device and on the host; with repeats > 0 the
 * device product runs that many more times and *seconds (optional) gets
 * their time. */
TEMBRISOL_API int tembrisol_v2_deepseek4_gpu_matvec_check(const TembrisolV2Model* model, const char* tensor_name, const float* input, int columns, int rows, float* device_output, float* host_output, int device, int repeats, double* seconds);

/* Shape, memory and statistics of a runtime (232 bytes). Times are
 * nanoseconds of a steady clock; counters only grow. */
typedef struct Deepseek4RuntimeInfo {
  uint32_t layers;
  uint32_t window_layers;       /* compress ratio 0 */
  uint32_t ratio4_layers;       /* compress ratio 4 */
  uint32_t other_ratio_layers;  /* any other non-zero ratio */
  uint32_t context;
  uint32_t position;            /* the first layer's, 0 without layers */
  uint64_t state_bytes;         /* caches, blocks, keys and compressor states */
  uint32_t bound_tensors;       /* present layer tensor handles */
  uint32_t reserved;
  uint64_t tokens;
  uint64_t total_ns;
  uint64_t routed_ns;
  uint64_t shared_ns;
  uint64_t attention_half_ns;
  uint64_t lm_head_ns;
  uint64_t attention_core_ns;
  uint64_t routed_bytes;        /* routed-expert weight bytes touched (estimate) */
  uint64_t indexer_selected;
  uint64_t indexer_considered;
  uint64_t prefetched_bytes;
  uint64_t dense_device_bytes;
  uint64_t device_matvecs;
  uint64_t batched_device_calls;
  uint64_t hyper_connection_ns;
  uint64_t device_matvec_ns;
  uint64_t batch_calls;
  uint64_t batch_tokens;
  uint64_t batch_ns;
  uint64_t cache_bytes;
  uint64_t cache_slots;
  uint64_t cache_hits;
  uint64_t cache_misses;
  uint64_t cache_evictions;
} Deepseek4RuntimeInfo;
TEMBRISOL_SIZE_CHECK(Deepseek4RuntimeInfo, 232);

/* A copy of a runtime's per-layer state and captured features. */
typedef struct Deepseek4Snapshot Deepseek4Snapshot;

/* One token at the next position; with logits (vocabulary floats) also the
 * output head and the LM head. */
TEMBRISOL_API int tembrisol_v2_deepseek4_forward(Deepseek4Runtime* runtime, uint32_t token, float* logits);
/* count tokens; logits row r at r x vocabulary. Refused before any work
 * when logits_capacity < count x vocabulary. */
TEMBRISOL_API int tembrisol_v2_deepseek4_forward_batch(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count, float* logits, uint64_t logits_capacity);
/* count tokens without logits. */
TEMBRISOL_API int tembrisol_v2_deepseek4_prefill(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count);
/* As forward_batch, with the capture layers' features of every token:
 * (token x capture count + slot) x hidden. */
TEMBRISOL_API int tembrisol_v2_deepseek4_forward_batch_capture(Deepseek4Runtime* runtime, const uint32_t* tokens, uint32_t count, float* logits, uint64_t logits_capacity, float* features, uint64_t features_capacity);
/* Layers whose input (the mean of the residual copies) is captured; the
 * layer count names the network's output. */
TEMBRISOL_API int tembrisol_v2_deepseek4_capture_layers(Deepseek4Runtime* runtime, const uint32_t* layers, int count);
/* The features captured by the last one-token forward (capture count x
 * hidden floats); returns the capture count, or -1. */
TEMBRISOL_API int tembrisol_v2_deepseek4_captured(const Deepseek4Runtime* runtime, float* output, uint64_t capacity);
/* logits (rows x vocabulary) = LM head x each hidden row, unchanged. */
TEMBRISOL_API int tembrisol_v2_deepseek4_lm_head(Deepseek4Runtime* runtime, const float* hidden, int rows, float* logits, uint64_t capacity);
/* The indexer key of a compressed block (count = the key length). */
TEMBRISOL_API int tembrisol_v2_deepseek4_indexer_key(const Deepseek4Runtime* runtime, int layer, int block, float* output, int count);
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_info(const Deepseek4Runtime* runtime, Deepseek4RuntimeInfo* out);
/* Starts a new sequence: every layer's caches and compressor states as at
 * creation. */
TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_reset(Deepseek4Runtime* runtime);
TEMBRISOL_API int tembrisol_v2_deepseek4_snapshot(const Deepseek4Runtime* runtime, Deepseek4Snapshot** out);
/* Into the runtime it came from or one of the same layer geometry; the
 * snapshot stays valid. */
TEMBRISOL_API int tembrisol_v2_deepseek4_restore(Deepseek4Runtime* runtime, const Deepseek4Snapshot* snapshot);
/* Not guarded; NULL is ignored. */
TEMBRISOL_API void tembrisol_v2_deepseek4_snapshot_free(Deepseek4Snapshot* snapshot);

/* Single operations over caller buffers (row-major; hyper-connection copy i
 * at i x dim). Nothing is written when the arguments are refused. */
/* rows x width: RMS-normalised rows, times weight (width floats) when given. */
TEMBRISOL_API int tembrisol_v2_deepseek4_rms_norm(const float* source, const float* weight, int width, int rows, float epsilon, float* output);
/* Rotates the last rope_dims values of each of rows rows of head_width in
 * place (adjacent pairs); YaRN applies with a non-zero ext_factor and a
 * trained context above 0. */
TEMBRISOL_API int tembrisol_v2_deepseek4_rope(float* values, int head_width, int rope_dims, int rows, int position, float base, float freq_scale, int inverse, float ext_factor, float attn_factor, float beta_fast, float beta_slow, int trained_context);
/* x rounded to IEEE half (nearest even) and back. Not guarded. */
TEMBRISOL_API float tembrisol_v2_deepseek4_half_round_trip(float x);
/* rows query rows over keys shared key/value rows of dim floats, one sink per
 * row (optional), one mask byte per key (optional, 0 = masked). */
TEMBRISOL_API int tembrisol_v2_deepseek4_attention(const float* query, const float* kv, const float* sinks, const uint8_t* mask, int rows, int dim, int keys, float scale, float* output);
/* Per-column softmax pooling of rows x width values by their scores. */
TEMBRISOL_API int tembrisol_v2_deepseek4_compress(const float* values, const float* scores, int rows, int width, float* output);
/* The compressor rows of block `block` (ratio state rows per block); with
 * overlap, 2 x ratio rows from a state twice as wide. */
TEMBRISOL_API int tembrisol_v2_deepseek4_gather_block(const float* kv_state, const float* score_state, int state_width, int width, int ratio, int block, int overlap, float* kv_out, float* score_out, int* rows_out);
/* raw_keys + blocks mask bytes for a query at position (window 0: no
 * window); *visible_count (optional) gets the number of ones. */
TEMBRISOL_API int tembrisol_v2_deepseek4_visible_keys(int position, int raw_keys, int blocks, int ratio, int window, uint8_t* mask, int* visible_count);
/* scores[t] = sum over heads of weights[h] x max(0, query_h . key_t). */
TEMBRISOL_API int tembrisol_v2_deepseek4_indexer_scores(const float* queries, const float* keys, const float* weights, int heads, int dim, int key_count, float* scores);
/* Pre, post and Sinkhorn-normalised comb weights of copies x dim inputs;
 * mixes (copies x (copies + 2)), collapsed (dim) and expanded (copies x dim,
 * needs layer_output) are written when given. */
TEMBRISOL_API int tembrisol_v2_deepseek4_hyper_connection(const float* x, const float* fn, const float* scale, const float* base, int dim, int copies, int iterations, float norm_epsilon, float hc_epsilon, const float* layer_output, float* mixes, float* pre, float* post, float* comb, float* collapsed, float* expanded);
/* Output head: one weight per copy and their weighted sum (dim floats). */
TEMBRISOL_API int tembrisol_v2_deepseek4_head(const float* x, const float* fn, const float* scale, const float* base, int dim, int copies, float norm_epsilon, float offset, float* weights, float* output);
/* With select: the k best experts by score + bias (bias optional) into ids,
 * best first; without: ids are given. weights = score / max(floor, sum) x
 * route_scale. */
TEMBRISOL_API int tembrisol_v2_deepseek4_router(const float* logits, const float* bias, int experts, int k, float route_scale, float min_denominator, int select, int32_t* ids, float* weights);
/* silu(clamp(gate)) x clamp(up), both clamped to [-limit, limit]. */
TEMBRISOL_API int tembrisol_v2_deepseek4_swiglu(const float* gate, const float* up, int count, float limit, float* output);
/* mask[i] = 1 for the k highest scores (ties to the lower index). */
TEMBRISOL_API int tembrisol_v2_deepseek4_top_k(const float* scores, int n, int k, uint8_t* mask);

/* ---------------------------------------------------------------------------
 * DSpark drafter ("dflash" sidecars of a DeepSeek4 target)
 *
 * The host runs a drafting round from these building blocks: encode the
 * target's captured features of each accepted position and inject the fused
 * row (one KV row per drafter layer at the next position); decode a block of
 * input rows into collapsed and normed hidden rows; turn the normed rows into
 * base logits with the target's LM head; the heads then pick the draft tokens
 * and their confidences. The sidecar model must outlive the runtime. Streams
 * are b x copies x hidden floats, position-major, copy-major within a
 * position.
 * ------------------------------------------------------------------------- */

typedef struct DsparkRuntime DsparkRuntime;

/* A drafter for sequences of up to context positions, with its own KV ring
 * (min(sliding window, context) rows per layer) and a DeepSeek4 runtime of
 * the sidecar as its layers. */
TEMBRISOL_API int tembrisol_v2_dspark_runtime_create(const TembrisolV2Model* sidecar, uint32_t context, DsparkRuntime** out);
/* Not guarded; NULL is ignored. */
TEMBRISOL_API void tembrisol_v2_dspark_runtime_free(DsparkRuntime* runtime);
/* Forgets every injected position. */
TEMBRISOL_API int tembrisol_v2_dspark_runtime_reset(DsparkRuntime* runtime);
/* The cached KV row (KV width floats) of an injected position still inside
 * the window. */
TEMBRISOL_API int tembrisol_v2_dspark_cached(const DsparkRuntime* runtime, int layer, int position, float* output, uint64_t count);
/* Fuses the target layers' features (hidden x target-layer count floats, in
 * capture order) into one normed hidden row. */
TEMBRISOL_API int tembrisol_v2_dspark_encode(const TembrisolV2Model* sidecar, const float* features, uint64_t feature_count, float* output, uint64_t capacity);
/* Projects a fused row (width = hidden) into every layer's KV ring at the
 * next position. */
TEMBRISOL_API int tembrisol_v2_dspark_inject(DsparkRuntime* runtime, const float* row, int width);
/* Block attention of one layer: queries b x heads x KV width, block KV rows
 * b x KV width; each position sees the cached positions inside its window
 * and the block's rows (later ones always, earlier ones inside the window). */
TEMBRISOL_API int tembrisol_v2_dspark_attention(DsparkRuntime* runtime, uint32_t layer, const float* queries, const float* block_kv, uint32_t block_length, float* output, uint64_t capacity);
/* The attention half of one layer over a block's streams. */
TEMBRISOL_API int tembrisol_v2_dspark_attention_stage(DsparkRuntime* runtime, int layer, const float* input, int block_length, float* output, uint64_t capacity);
/* The feed-forward half of one layer over a block's streams. */
TEMBRISOL_API int tembrisol_v2_dspark_ffn_stage(DsparkRuntime* runtime, int layer, const float* input, int block_length, float* output, uint64_t capacity);
/* A block of hidden rows (b x hidden) through every layer and the output
 * head: collapsed and normed rows, b x hidden each (capacity of each). */
TEMBRISOL_API int tembrisol_v2_dspark_decode_hidden(DsparkRuntime* runtime, const float* hidden, int block_length, float* collapsed, float* normed, uint64_t capacity);
/* Draft tokens of a block: base logits (b x vocabulary) plus the Markov
 * correction of the previous token (the anchor for the first), their argmax
 * (ties to the lower id), and a confidence per position from its hidden row
 * (b x hidden) and Markov state. */
TEMBRISOL_API int tembrisol_v2_dspark_heads(const TembrisolV2Model* sidecar, const float* base_logits, const float* hidden, int block_length, int anchor, float* logits, float* confidences, int32_t* tokens);

/* ---------------------------------------------------------------------------
 * Bailing MoE v3 runtime ("bailingmoe3" models)
 *
 * A runtime holds one or more sequence slots of `context_tokens` positions
 * each; the plain forms act on slot 0. Evaluation appends tokens to a slot
 * and writes the vocabulary's logits of the last one. A call that fails or
 * is cancelled after the slot's caches moved leaves the slot refusing eval,
 * MTP rounds and cache saves until it is reset or a snapshot is loaded.
 * Snapshots ("QBLGKV0", version 1) are byte images the host keeps; a save
 * with a null buffer only reports the size it needs. On the CPU backend the
 * runtime evaluates on the host unless TEMBRISOL_BAILING_GPU=1.
 * ------------------------------------------------------------------------- */

typedef struct BailingRuntime BailingRuntime;
/* Progress of a multi-token evaluation: (user, tokens done, tokens in the
 * call); non-zero cancels. */
typedef int (*TembrisolBailingProgress)(void* user, unsigned done, unsigned total);

TEMBRISOL_API int tembrisol_v2_bailing_create(const TembrisolV2Model* model, int context_tokens, BailingRuntime** out);
TEMBRISOL_API int tembrisol_v2_bailing_create_slots(const TembrisolV2Model* model, int context_tokens, int slot_count, BailingRuntime** out);
TEMBRISOL_API int tembrisol_v2_bailing_eval(BailingRuntime* runtime, const uint32_t* tokens, int count, float* logits);
TEMBRISOL_API int tembrisol_v2_bailing_eval_slot(BailingRuntime* runtime, int slot, const uint32_t* tokens, int count, float* logits);
TEMBRISOL_API int tembrisol_v2_bailing_reset(BailingRuntime* runtime);
TEMBRISOL_API int tembrisol_v2_bailing_reset_slot(BailingRuntime* runtime, int slot);
TEMBRISOL_API int tembrisol_v2_bailing_cache_save(BailingRuntime* runtime, void* buffer, uint64_t capacity, uint64_t* needed);
TEMBRISOL_API int tembrisol_v2_bailing_cache_save_slot(BailingRuntime* runtime, int slot, void* buffer, uint64_t capacity, uint64_t* needed);
TEMBRISOL_API int tembrisol_v2_bailing_cache_load(BailingRuntime* runtime, const void* snapshot, uint64_t bytes);
TEMBRISOL_API int tembrisol_v2_bailing_cache_load_slot(BailingRuntime* runtime, int slot, const void* snapshot, uint64_t bytes);
/* One draft-and-verify round after `last_token` (chosen, not yet evaluated):
 * writes m tokens (the accepted drafts and the model's own next token; the
 * last of them is the next round's last token) and m. `tokens` holds up to 8
 * entries (drafts are clamped to 1..8). Needs a host evaluation first. */
TEMBRISOL_API int tembrisol_v2_bailing_mtp_round(BailingRuntime* runtime, int slot, int last_token, int drafts, int32_t* tokens, int* count);
TEMBRISOL_API int tembrisol_v2_bailing_mtp_available(const BailingRuntime* runtime, int* out);
TEMBRISOL_API int tembrisol_v2_bailing_mtp_stats(const BailingRuntime* runtime, uint64_t* drafted, uint64_t* accepted, uint64_t* rejected_rounds);
TEMBRISOL_API int tembrisol_v2_bailing_set_progress(BailingRuntime* runtime, TembrisolBailingProgress progress, void* user);
TEMBRISOL_API int tembrisol_v2_bailing_slot_count(const BailingRuntime* runtime, int* out);
TEMBRISOL_API int tembrisol_v2_bailing_uses_gpu(const BailingRuntime* runtime, int* out);
/* Prints the process's Bailing profile when TEMBRISOL_BAILING_PROFILE=1
 * (also for NULL), then frees the runtime. */
TEMBRISOL_API void tembrisol_v2_bailing_destroy(BailingRuntime* runtime);

/* ---------------------------------------------------------------------------
 * Image generation: diffusion runtimes (Z-Image, Qwen-Image 2.1)
 *
 * A runtime is made from three opened models that must outlive it: the
 * caption encoder (a Qwen3 GGUF for Z-Image, a Qwen3-VL one for Qwen-Image
 * 2.1), the diffusion transformer and the autoencoder (diffusers folders).
 * Pixel buffers hold width x height x DiffusionInfo.image_channels bytes,
 * rows top to bottom, channels interleaved (R, G, B for Z-Image; the
 * Qwen-Image autoencoder's own channel count). Latents are C planes of
 * (height / latent_scale) x (width / latent_scale) floats.
 * ------------------------------------------------------------------------- */

typedef struct DiffusionRuntime DiffusionRuntime;

/* Creation flags: bits 0-2 the weight placement (0 resident on the device;
 * 1 pinned in host memory and streamed layer by layer; 2 streamed only when
 * twice the caption encoder's and transformer's bytes exceed the device's
 * memory), bit 3 (8) exact kernels (no flash attention, no quantized or bf16
 * tensor-core GEMM: quantized weights keep the f32-activation road, also on
 * the CPU backend, whose Q8_0 and K-quant products otherwise take the int8
 * road of quantized activations; and the CPU backend's native kernels keep
 * the corpus kernels' arithmetic), bit 4 (16) Q8_0 weights through the bf16
 * tensor-core GEMM, bit 5 (32) the workspace sized for the largest image up
 * front instead of at most 1024 x 1024. Higher bits are refused. */

/* 64 bytes; the reserved word is never written. */
typedef struct DiffusionInfo {
  uint32_t streamed;
  uint32_t exact_kernels;
  uint32_t bf16_q8_gemm;
  uint32_t max_width;
  uint32_t max_height;
  uint32_t reserved;
  uint64_t device_bytes;      /* workspace + resident weights (+ both staging buffers when streamed) */
  uint64_t pinned_host_bytes; /* streamed weights in pinned host memory */
  uint32_t latent_scale;      /* pixels per latent along a side */
  uint32_t size_multiple;     /* image sides must be multiples of it */
  uint32_t image_channels;    /* bytes per pixel of the image buffers */
  uint32_t default_steps;
  uint32_t latent_channels;
  float default_shift;        /* 0: the tower derives it from the image size */
} DiffusionInfo;
TEMBRISOL_SIZE_CHECK(DiffusionInfo, 64);

/* A zero max_width / max_height takes the tower's default (Z-Image 1024,
 * Qwen-Image 2048); both must be multiples of the tower's size multiple.
 * Prints one "[tembrisol] diffusion:" notice with the memory it holds. */
TEMBRISOL_API int tembrisol_v2_diffusion_create(const TembrisolV2Model* text_encoder, const TembrisolV2Model* transformer, const TembrisolV2Model* autoencoder, int32_t device, uint32_t max_width, uint32_t max_height, uint32_t max_prompt_tokens, uint32_t flags, DiffusionRuntime** out);
TEMBRISOL_API int tembrisol_v2_diffusion_info(const DiffusionRuntime* runtime, DiffusionInfo* out);
TEMBRISOL_API void tembrisol_v2_diffusion_destroy(DiffusionRuntime* runtime);

/* Called before the first step with step 0 and after every evaluated step
 * with its number; a non-zero return cancels the generation ("cancelled").
 * A Z-Image schedule of two or more steps ends with two zero sigmas, so its
 * last step is not evaluated and the last call carries steps - 1; the
 * autoencoder's decode follows the last call. */
typedef int (*TembrisolDiffusionProgress)(void* user, int step, int steps);

/* Text to image. The tokens are the caption encoder's ids of the caption
 * exactly as given: the library adds no chat wrapping. The caption encoders
 * take a prompt in their chat turn, "<|im_start|>user\n" + prompt +
 * "<|im_end|>\n<|im_start|>assistant\n", tokenized with the caption encoder
 * model (tembrisol_v2_tokenize); the example host tembrisol_image wraps its
 * prompt so when the encoder's vocabulary has those tokens. caption_drop
 * leading tokens are left out of the caption (Qwen-Image only; Z-Image takes
 * 0). Sides are positive multiples of DiffusionInfo.size_multiple within the
 * creation limits. shift: Z-Image needs a positive one
 * (DiffusionInfo.default_shift); Qwen-Image derives it from the image size
 * when it is 0 or below. initial_latents (may be NULL) replace the seeded
 * noise. image receives width x height x image_channels bytes, written only
 * when the generation succeeds. */
TEMBRISOL_API int tembrisol_v2_diffusion_generate(DiffusionRuntime* runtime, const uint32_t* tokens, uint64_t token_count, uint32_t caption_drop, uint32_t width, uint32_t height, uint32_t steps, float shift, uint64_t seed, const float* initial_latents, TembrisolDiffusionProgress progress, void* user, uint8_t* image);
/* The caption encoder alone: token_count rows of caption features
 * (capacity counts floats). */
TEMBRISOL_API int tembrisol_v2_diffusion_encode_text(DiffusionRuntime* runtime, const uint32_t* tokens, uint64_t token_count, float* features, uint64_t capacity);
/* One transformer evaluation: the velocity for latents of latent_width x
 * latent_height, conditioned on caption_tokens feature rows and the time
 * input (Z-Image 1 - sigma, Qwen-Image sigma); velocity has the latents'
 * shape. */
TEMBRISOL_API int tembrisol_v2_diffusion_transformer_step(DiffusionRuntime* runtime, const float* latents, int32_t latent_width, int32_t latent_height, const float* caption, uint64_t caption_tokens, float timestep, float* velocity);
/* The autoencoder alone: latents to (latent_width x latent_scale) x
 * (latent_height x latent_scale) pixels of image_channels bytes. */
TEMBRISOL_API int tembrisol_v2_diffusion_decode_latents(DiffusionRuntime* runtime, const float* latents, int32_t latent_width, int32_t latent_height, uint8_t* image);

/* ===========================================================================
 * Operator interface: the host quantized formats, the GPU runtime, the
 * operator kernels and the composite block steps the runtimes above are
 * built from. A host driving those runtimes needs none of it.
 * ========================================================================= */

/* ---------------------------------------------------------------------------
 * Host quantized formats: CPU feature word, weight-type support
 * ------------------------------------------------------------------------- */

/* CPU feature word: 1 AVX2 kernels, 2 AVX-512 kernels, 4 AVX-VNNI, 8 AVX-512
 * VNNI. Probed at load; TEMBRISOL_CPU_BACKEND ("scalar", "avx2", "avx512")
 * lowers it. */
TEMBRISOL_API uint32_t tembrisol_cpu_features(void);
/* 1 when the host matrix-vector exports accept weights of this GGML type. */
TEMBRISOL_API int tembrisol_v2_quant_supported(int32_t type);

/* ---------------------------------------------------------------------------
 * Planar Q4 CPU operations
 *
 * PlanarQ4 matrix of rows x columns weights: the values in row-major order
 * are cut into blocks of 32 (blocks run across row ends); per block 16
 * nibble bytes in `packed` (value 2k in the low and 2k + 1 in the high nibble
 * of byte k) and one IEEE half scale in `scales`; a weight is
 * (nibble - 8) * scale. MoE gate/up matrices hold 2I rows of H columns (gate
 * rows first, then up rows); down matrices H rows of I columns.
 * Results: 0, or -1 for a null pointer, a count below 1, a pair whose token
 * or expert is out of range, memory exhaustion, or (MoE with H or I not a
 * multiple of 32, and grouped MoE) 2I above INT32_MAX; on -1 the output is
 * untouched. The thread's last-error text is left alone. The MoE operations
 * run one OpenMP team, as large as the physical cores unless OMP_NUM_THREADS
 * is set.
 * ------------------------------------------------------------------------- */

/* output[r] = sum over c of weight(r, c) * vector[c]. */
TEMBRISOL_API int tembrisol_q4_matvec(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output, int32_t rows, int32_t columns);
/* One token: output = sum over the selected experts e of routing_weights[e] *
 * down_e(SiLU(gate_e(vector)) * up_e(vector)); arrays 1-5 have expert_count
 * entries. */
TEMBRISOL_API int tembrisol_q4_moe(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales, const uint8_t* const* down_packed, const uint16_t* const* down_scales, const float* routing_weights, const float* vector, float* output, int32_t expert_count, int32_t hidden_size, int32_t intermediate_size);
/* Many tokens: output row t = sum over the pairs p with pair_tokens[p] == t
 * of pair_weights[p] * the feed-forward of expert pair_experts[p] on row t of
 * vectors; a token without pairs gets zeros. Expert arrays are indexed by
 * expert id. */
TEMBRISOL_API int tembrisol_q4_moe_grouped(const uint8_t* const* gate_up_packed, const uint16_t* const* gate_up_scales, const uint8_t* const* down_packed, const uint16_t* const* down_scales, const int32_t* pair_experts, const int32_t* pair_tokens, const float* pair_weights, const float* vectors, float* output, int32_t pair_count, int32_t token_count, int32_t expert_count, int32_t hidden_size, int32_t intermediate_size);

/* ---------------------------------------------------------------------------
 * GPU runtime: library probe, device, memory, streams, events, graphs,
 * compile and launch (the tembrisol_gpu_ operator exports)
 *
 * Results are GpuStatus codes: 0 success; -1 invalid argument, unusable
 * backend or driver not loaded; -2 driver call failed; further negative
 * codes per export. On the CPU backend (tembrisol_backend_select(1)) device
 * memory is host memory and streams and events are ids.
 * Device pointers, streams, events and graphs are opaque 64-bit handles; a
 * null stream is the default stream.
 * ------------------------------------------------------------------------- */

/* One device as seen by a private load of the driver (32 bytes). */
typedef struct CudaDeviceProbe {
  int32_t available; /* 1 when the device answered */
  int32_t device;    /* the ordinal that was probed */
  int32_t cc_major;
  int32_t cc_minor;
  uint64_t total_bytes;
  uint64_t free_bytes;
} CudaDeviceProbe;
TEMBRISOL_SIZE_CHECK(CudaDeviceProbe, 32);

/* 1 when the CPU backend is selected or the driver and NVRTC are loaded;
 * the first failure prints one "CUDA disabled" notice. */
TEMBRISOL_API int tembrisol_gpu_available(void);
/* Binds the process to one device: 0; -1 libraries missing; -2 cuInit
 * failed; -3 primary context not retained; -4 not made current; -5 another
 * device is already bound. */
TEMBRISOL_API int tembrisol_gpu_init(int device);
/* Always 0 on Linux (no WDDM driver model). */
TEMBRISOL_API int tembrisol_gpu_wddm(void);
TEMBRISOL_API int tembrisol_gpu_alloc(uint64_t bytes, void** out);
TEMBRISOL_API int tembrisol_gpu_free(void* pointer);
TEMBRISOL_API int tembrisol_gpu_host_alloc(uint64_t bytes, void** out);
TEMBRISOL_API int tembrisol_gpu_host_free(void* pointer);
/* -3 when the driver cannot register host memory. */
TEMBRISOL_API int tembrisol_gpu_host_register(void* pointer, uint64_t bytes);
TEMBRISOL_API int tembrisol_gpu_host_unregister(void* pointer);
/* Fills with the low 8 bits of value. */
TEMBRISOL_API int tembrisol_gpu_memset(void* pointer, int value, uint64_t bytes, void* stream);
TEMBRISOL_API int tembrisol_gpu_upload(void* device_destination, const void* host_source, uint64_t bytes, void* stream);
TEMBRISOL_API int tembrisol_gpu_upload_sync(void* device_destination, const void* host_source, uint64_t bytes);
TEMBRISOL_API int tembrisol_gpu_download(void* host_destination, const void* device_source, uint64_t bytes, void* stream);
TEMBRISOL_API int tembrisol_gpu_copy_device(void* device_destination, const void* device_source, uint64_t bytes, void* stream);
TEMBRISOL_API int tembrisol_gpu_stream_create(void** out_stream);
TEMBRISOL_API int tembrisol_gpu_stream_destroy(void* stream);
/* 0 idle, 1 work pending, -1 unknown. */
TEMBRISOL_API int tembrisol_gpu_stream_query(void* stream);
TEMBRISOL_API int tembrisol_gpu_stream_sync(void* stream);
TEMBRISOL_API int tembrisol_gpu_stream_wait_event(void* stream, void* event);
TEMBRISOL_API int tembrisol_gpu_sync(void);
TEMBRISOL_API int tembrisol_gpu_event_create(void** out_event);
TEMBRISOL_API int tembrisol_gpu_timed_event_create(void** out_event);
TEMBRISOL_API int tembrisol_gpu_event_destroy(void* event);
TEMBRISOL_API int tembrisol_gpu_event_record(void* event, void* stream);
TEMBRISOL_API int tembrisol_gpu_event_sync(void* event);
/* Milliseconds between two recorded timed events. */
TEMBRISOL_API int tembrisol_gpu_event_elapsed(void* start_event, void* end_event, float* out_milliseconds);
TEMBRISOL_API int tembrisol_gpu_graph_begin(void* stream);
/* -2 the capture could not be ended; -3 instantiation failed. */
TEMBRISOL_API int tembrisol_gpu_graph_end(void* stream, void** out_graph);
TEMBRISOL_API int tembrisol_gpu_graph_launch(void* graph, void* stream);
TEMBRISOL_API int tembrisol_gpu_graph_destroy(void* graph);
/* Compiles a kernel program text and binds its kernels by name: 0; -1 no
 * device context (or capability unreadable); -2 program not created; -3
 * compile failed; -4 module refused by the driver; -5 a required kernel is
 * missing. The error buffer receives the compile log and the failure. */
TEMBRISOL_API int tembrisol_gpu_compile(const char* program, const char* const* options, int option_count, int device, char* error, int error_capacity);
/* 1 when a compile bound the kernel name, else 0. */
TEMBRISOL_API int tembrisol_gpu_kernel_available(const char* name);
/* Grids are two-dimensional, blocks one-dimensional; arguments holds one
 * pointer per kernel parameter. -1 bad request; -2 unknown kernel; -3 the
 * launch failed. */
TEMBRISOL_API int tembrisol_gpu_launch_named(const char* name, uint32_t grid_x, uint32_t grid_y, uint32_t block_x, uint32_t shared_bytes, void* stream, void** arguments);

/* Model-level forms of the same (not guarded: GpuStatus codes). */
TEMBRISOL_API int tembrisol_v2_gpu_available(void);
TEMBRISOL_API int tembrisol_v2_gpu_init(int device);
TEMBRISOL_API int tembrisol_v2_gpu_compile(const char* program, const char* const* options, int option_count, int device, char* error, int error_capacity);
/* Guarded: probes one device without binding it; the record is all zero
 * (with device set) when no device answers. The calling thread's current
 * context is the same afterwards. */
TEMBRISOL_API int tembrisol_v2_gpu_probe(int device, CudaDeviceProbe* out);

/* ---------------------------------------------------------------------------
 * Operator exports: quantized matrix-vector products and grouped experts
 *
 * Unguarded, GpuStatus codes: 0 launched (finished on the CPU backend);
 * -1 a null pointer, a size below 1 or a kernel that is not bound (compile
 * first with tembrisol_gpu_compile); -2 the launch failed. Device pointers
 * are host pointers on the CPU backend. Weights are GGUF-ordered rows of
 * input_size values, output_size rows; the result is stored.
 * ------------------------------------------------------------------------- */

TEMBRISOL_API int tembrisol_gpu_q2k_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_q3k_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_q4k_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_q5k_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_q6k_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq1m_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq1s_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq2s_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq2xs_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq2xxs_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq3s_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq3xxs_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
TEMBRISOL_API int tembrisol_gpu_iq4xs_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
/* Q8_0 weights. */
TEMBRISOL_API int tembrisol_gpu_q8_matvec_transposed(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);
/* bf16 weights. */
TEMBRISOL_API int tembrisol_gpu_bf16_matvec_transposed(const void* weights, const float* vector, float* output, int input_size, int output_size, void* stream);
/* Q4_K with per-sub-block scales unpacked once; input_size a multiple of 32. */
TEMBRISOL_API int tembrisol_gpu_q4k_matvec_subblock(const void* packed, const float* vector, float* output, int input_size, int output_size, void* stream);

/* Grouped experts of one token. Pointer tables hold one device address per
 * routed expert. Accumulate: output[r] += sum over e of routing_weights[e] *
 * (down_e row r) . activated[e * input_size ..]. SwiGLU: activated[e *
 * output_size + r] = silu(gate_e row r . vector) * (up_e row r . vector),
 * the gate clamped to +-80 before the exponential.
 * TEMBRISOL_NVFP4_TILED=1 (read at every call) selects the warp-per-row
 * NVFP4 kernels. */
TEMBRISOL_API int tembrisol_gpu_q4k_grouped_accumulate(const unsigned long long* down, const float* activated, float* output, const float* routing_weights, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_q5k_grouped_accumulate(const unsigned long long* down, const float* activated, float* output, const float* routing_weights, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_q6_grouped_accumulate(const unsigned long long* down, const float* activated, float* output, const float* routing_weights, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_q8_grouped_accumulate(const unsigned long long* down, const float* activated, float* output, const float* routing_weights, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_nvfp4_grouped_accumulate(const unsigned long long* down, const float* activated, float* output, const float* routing_weights, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_q5_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector, float* activated, int input_size, int output_size, int experts, void* stream);
TEMBRISOL_API int tembrisol_gpu_nvfp4_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector, float* activated, int input_size, int output_size, int experts, void* stream);

/* PlanarQ4 (layout as for tembrisol_q4_matvec) on the device. The MoE takes
 * device tables of per-expert addresses; `reserved` must be non-null and is
 * not read; intermediate is experts x intermediate_size floats of scratch;
 * output is overwritten. -3: the second (down) launch failed. */
TEMBRISOL_API int tembrisol_gpu_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector, float* output, void* stream, int rows, int columns);
TEMBRISOL_API int tembrisol_gpu_q4_moe(const unsigned long long* gate_up_nibbles, const unsigned long long* gate_up_scales, const unsigned long long* down_nibbles, const unsigned long long* down_scales, const float* routing_weights, const float* vector, const void* reserved, float* intermediate, float* output, void* stream, int experts, int hidden, int intermediate_size);

/* ---------------------------------------------------------------------------
 * Operator exports: attention
 *
 * Head h of `heads` query heads reads KV head h / (heads / kv_heads); cache
 * position p of KV head j starts at (j * capacity + p) * head_dim. The f32
 * exports run on either backend (default stream). The cuBLAS exports run
 * on the GPU only (-1 on the CPU backend), over f16 (element_type 1) or bf16
 * (2) caches: -2 cublasSetStream failed, -3 a glue kernel is not bound, then
 * one code per step (decode: -4 query conversion, -5 score GEMM, -6
 * softmax, -7 output GEMM; prefill: -4 pack, -5 score GEMM, -6 block
 * softmax, -7 rescale, -8 value GEMM, -9 unpack).
 * ------------------------------------------------------------------------- */

/* Attends positions 0 .. tokens - 1 of a cache of `tokens` rows. */
TEMBRISOL_API int tembrisol_gpu_attention(const float* query, const float* keys, const float* values, float* output, int heads, int kv_heads, int head_dim, int tokens, float scale);
TEMBRISOL_API int tembrisol_gpu_attention_cache(const float* query, const float* keys, const float* values, float* output, int heads, int kv_heads, int head_dim, int tokens, int capacity, float scale);
/* Writes one position of every KV head; 0 <= position < capacity. */
TEMBRISOL_API int tembrisol_gpu_kv_append(const float* current_keys, const float* current_values, float* cache_keys, float* cache_values, int kv_heads, int head_dim, int position, int capacity);
/* Decode over positions first .. first + tokens - 1: query16 holds heads x
 * head_dim and scores heads x tokens 16-bit elements of scratch. */
TEMBRISOL_API int tembrisol_gpu_attention_16bit_cublas(int element_type, const float* query, void* query16, const void* keys, const void* values, void* scores, float* output, void* stream, int heads, int kv_heads, int head_dim, int tokens, int capacity, int first, float scale);
TEMBRISOL_API int tembrisol_gpu_attention_f16_cublas(const float* query, void* query16, const void* keys, const void* values, void* scores, float* output, void* stream, int heads, int kv_heads, int head_dim, int tokens, int capacity, int first, float scale);
/* Causal prefill of `rows` query rows at cache positions base_position + r,
 * in tiles of tile_rows rows and key blocks of key_block positions. Scratch
 * per tile: packed (16-bit) and accumulator (f32) kv_heads x tile_rows x
 * groups x head_dim; scores (f32) and probabilities (16-bit) kv_heads x
 * key_block x tile_rows x groups; state 3 x tile_rows x heads floats. gates
 * must be non-null and are applied (sigmoid) when gate is non-zero. */
TEMBRISOL_API int tembrisol_gpu_attention_prefill_cublas(int element_type, const float* queries, const float* gates, const void* keys, const void* values, void* packed, float* scores, void* probabilities, float* accumulator, float* state, float* output, void* stream, int heads, int kv_heads, int head_dim, int rows, int capacity, int base_position, int tile_rows, int key_block, float scale, int gate);

/* ---------------------------------------------------------------------------
 * Operator exports: NVFP4 block-scaled GEMMs through cuBLASLt (GPU only)
 *
 * NVFP4 weights: GGML type 40, 36 bytes per 64 values. Codes: -1 CPU
 * backend, bad argument or no cuBLASLt; -2 a preparation kernel is not
 * bound; -3 ordering after the previous scratch stream failed; -4 its
 * synchronisation failed; -5 scratch (or repack cache) allocation failed;
 * -6 weight repack, -7 activation quantize, -8 the GEMM failed.
 * ------------------------------------------------------------------------- */

/* output[n * output_size + m] = alpha * sum over k of W[m][k] * X[n][k], X
 * quantized to NVFP4 per 16 values; input_size a multiple of 64,
 * output_size of 16. */
TEMBRISOL_API int tembrisol_gpu_nvfp4_matmul_cublas(const void* weights, const float* activations, float* output, void* stream, int input_size, int output_size, int tokens, float alpha);
/* The same, repacking a weights address once (per shape) and keeping the
 * repack until the scratch stream is destroyed: a freed and reused address
 * holding another matrix of the same shape must not be passed before then. */
TEMBRISOL_API int tembrisol_gpu_nvfp4_matmul_cublas_cached(const void* weights, const float* activations, float* output, void* stream, int input_size, int output_size, int tokens, float alpha);
/* One token through a routed SwiGLU layer: output (hidden floats) += sum
 * over experts. Tables of the experts' NVFP4 gate and up (intermediate x
 * hidden) and down (hidden x intermediate) matrices; activated is experts x
 * intermediate floats of scratch; the three per-expert scale arrays may be
 * NULL. hidden and intermediate multiples of 64. Codes -6 .. -13 per step,
 * GEMM failures -81 .. -85 (gate/up) and -121 .. -125 (down). */
TEMBRISOL_API int tembrisol_gpu_nvfp4_moe_cublas(const unsigned long long* gate, const unsigned long long* up, const unsigned long long* down, const float* vector, float* activated, float* output, const float* routing_weights, const float* gate_scales, const float* up_scales, const float* down_scales, void* stream, int hidden, int intermediate, int experts);
/* Prepares one expert once (intermediate a multiple of 128): destination
 * holds intermediate * hidden * 3 / 2 + 512 * (2 * (intermediate / 128) *
 * (hidden / 64) + ceil(hidden / 128) * (intermediate / 64)) bytes. */
TEMBRISOL_API int tembrisol_gpu_nvfp4_prepare_expert(const void* gate, const void* up, const void* down, void* destination, void* stream, int hidden, int intermediate);
/* The routed layer over prepared experts (a host array of their device
 * addresses); TEMBRISOL_NVFP4_PERSISTENT_GROUPED=1 runs one GEMM per
 * projection over all experts, else one per expert. GEMM failures -21 ..
 * -25 and -41 .. -45. */
TEMBRISOL_API int tembrisol_gpu_nvfp4_moe_persistent(const unsigned long long* experts_table, const float* routing_weights, const float* gate_scales, const float* up_scales, const float* down_scales, const float* vector, float* activated, float* output, void* stream, int hidden, int intermediate, int experts);

/* ---------------------------------------------------------------------------
 * Operator exports: norm, routing, sampling, scaled add
 * ------------------------------------------------------------------------- */

/* output[i] = input[i] * w_i / sqrt(mean of input^2 + epsilon), w_i =
 * 1 + weights[i] when one_centered, else weights[i]; default stream. */
TEMBRISOL_API int tembrisol_gpu_rms_norm(const float* input, const float* weights, float* output, int elements, float epsilon, int one_centered);
/* Softmax over the experts' logits, top_k greedy picks (ties to the lower
 * index), the picks renormalised to sum to 1, in rank order. */
TEMBRISOL_API int tembrisol_gpu_route_topk(const float* logits, int* selected, float* routing_weights, int experts, int top_k, void* stream);
/* Exact top_k (1 .. 256) of count logits (at most 262,144), descending,
 * ties to the lower id, NaN last. The A and B scratch pairs hold
 * ceil(count / 1024) * top_k entries each. */
TEMBRISOL_API int tembrisol_gpu_sampling_topk(const float* logits, int* out_indices, float* out_values, int* indices_a, float* values_a, int* indices_b, float* values_b, int count, int top_k, void* stream);
/* target[i] += scale * source[i]; default stream. */
TEMBRISOL_API int tembrisol_gpu_scaled_add(float* target, const float* source, float scale, int elements);

/* ---------------------------------------------------------------------------
 * Operator exports: gated-DeltaNet decoder segments (GPU backend only)
 *
 * One token through a stack of gated-DeltaNet layers with PlanarQ4
 * projections: per layer the device part (RMS norm, input projection, bf16
 * beta/decay projection, causal convolution, recurrence, output projection,
 * residual, post-norm, router), then host softmax top-k routing and the
 * routed plus shared experts on the CPU (tembrisol_q4_moe). Everything runs
 * on the default stream with blocking copies. On the CPU backend, or
 * without the driver and an initialised device, every export returns -1 and
 * sets the thread's last-error text.
 * ------------------------------------------------------------------------- */

typedef struct DeltaLayerBuffers {
  int32_t hidden;
  int32_t conv_channels;       /* 2 * key_heads * key_dim + value_heads * value_dim */
  int32_t conv_kernel;
  int32_t core_size;           /* value_heads * value_dim */
  int32_t key_heads;
  int32_t value_heads;         /* a multiple of key_heads */
  int32_t key_dim;
  int32_t value_dim;           /* at most 256 */
  int32_t qkvz_rows;           /* conv_channels + core_size */
  int32_t ba_rows;             /* 2 * value_heads */
  int32_t experts;             /* the router has experts + 1 rows */
  int32_t top_k;               /* 1 .. experts */
  int32_t expert_intermediate;
  float epsilon;
  float* hidden_state;         /* device, hidden: input, then the next layer's input */
  float* normed;               /* device, hidden */
  float* mixed;                /* device, qkvz_rows */
  float* ba;                   /* device, ba_rows */
  float* convolved;            /* device, conv_channels */
  float* core;                 /* device, core_size */
  float* residual;             /* device, hidden */
  float* ffn_normed;           /* device, hidden */
  float* router_logits;        /* device, experts + 1 */
  float* host_residual;        /* host, hidden */
  float* host_ffn_normed;      /* host, hidden */
  float* host_expert_out;      /* host, hidden */
  float* host_router_logits;   /* host, experts + 1 */
  int32_t combined_download;   /* > 0: one download of that many floats from residual to host_residual */
} DeltaLayerBuffers;
TEMBRISOL_SIZE_CHECK(DeltaLayerBuffers, 168);

typedef struct DeltaLayerWeights {
  const uint8_t* qkvz_nibbles;   /* PlanarQ4, qkvz_rows x hidden */
  const uint16_t* qkvz_scales;
  const uint16_t* ba_weights;    /* bf16, ba_rows x hidden */
  const uint8_t* out_nibbles;    /* PlanarQ4, hidden x core_size */
  const uint16_t* out_scales;
  const float* input_norm;       /* hidden, applied as 1 + w */
  const float* conv_weights;     /* conv_channels x conv_kernel */
  const float* a_log;            /* value_heads */
  const float* dt_bias;          /* value_heads */
  const float* core_norm;        /* value_dim */
  float* conv_state;             /* conv_channels x conv_kernel, updated */
  float* recurrent_state;        /* value_heads x key_dim x value_dim, updated */
  const uint16_t* router_weights; /* bf16, (experts + 1) x hidden */
  const float* ffn_norm;         /* hidden, applied as 1 + w */
  const uint8_t* const* expert_gate_up_nibbles; /* host arrays of `experts` host pointers */
  const uint16_t* const* expert_gate_up_scales;
  const uint8_t* const* expert_down_nibbles;
  const uint16_t* const* expert_down_scales;
  const uint8_t* shared_gate_up_nibbles;        /* host */
  const uint16_t* shared_gate_up_scales;
  const uint8_t* shared_down_nibbles;
  const uint16_t* shared_down_scales;
  uint64_t graph;                /* from tembrisol_delta_graph_build, or 0 */
} DeltaLayerWeights;
TEMBRISOL_SIZE_CHECK(DeltaLayerWeights, 184);

/* Captures one layer's device launches into an executable graph (the
 * records' pointers and sizes are fixed in it). -1 bad argument, -2 no
 * capture stream, -3 capture or a launch failed, -4 ending the capture
 * failed, -5 instantiation failed. */
TEMBRISOL_API int tembrisol_delta_graph_build(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, uint64_t* graph_out);
/* -1 for 0, -2 when the driver refuses. */
TEMBRISOL_API int tembrisol_delta_graph_destroy(uint64_t graph);
/* Runs `layers` consecutive layer records. -1 bad record or argument, -2 a
 * layer kernel is not bound, -3 synchronisation, graph or layer launch
 * failed, -4 a download failed, -5 the CPU experts failed, -6 the upload of
 * the next input failed, -7 routing found fewer than top_k experts (NaN
 * logits). TEMBRISOL_SEG_DEBUG prints the phase times once per call. */
TEMBRISOL_API int tembrisol_delta_moe_segment(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, int layers);

/* ---------------------------------------------------------------------------
 * GPU convenience forms, composite block steps and a decoder KV cache
 *
 * Not guarded (GpuStatus codes, the text is left alone), except the KV-cache
 * record's create, position and reset and the cached step's null-cache
 * refusal. Pointers are device pointers of f32 data unless named Q4 (PlanarQ4
 * nibbles and f16 scales); Q4 products run with a null stream. The
 * composites return -3 for an impossible geometry, else the first failing
 * operator's status.
 * ------------------------------------------------------------------------- */

TEMBRISOL_API int tembrisol_v2_gpu_attention(const float* query, const float* keys, const float* values, float* output, int heads, int kv_heads, int head_dim, int tokens, float scale);
TEMBRISOL_API int tembrisol_v2_gpu_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector, float* output, void* stream, int rows, int columns);
TEMBRISOL_API int tembrisol_v2_gpu_rms_norm(const float* input, const float* weights, float* output, int elements, float epsilon, int one_centered);
/* output = W x rms_norm(input): normed gets the norm (columns values). */
TEMBRISOL_API int tembrisol_v2_gpu_dense_projection(const float* input, const float* norm_weights, float* normed, const void* q4_nibbles, const uint16_t* q4_scales, float* output, int rows, int columns, float epsilon, int one_centered);
/* output = input + W x rms_norm(input); -3 unless rows == columns. */
TEMBRISOL_API int tembrisol_v2_gpu_dense_residual(const float* input, const float* norm_weights, float* normed, const void* q4_nibbles, const uint16_t* q4_scales, float* output, int rows, int columns, float epsilon, int one_centered);
/* One attention block step at position: norm, fused QKV product (query,
 * then key, then value in qkv), cache append, attention over position + 1
 * rows, output product and residual. -3 unless heads is a positive multiple
 * of kv_heads, head_dim > 0 and 0 <= position < capacity. */
TEMBRISOL_API int tembrisol_v2_gpu_decoder_attention_step(const float* input, const float* norm_weights, float* normed, const void* qkv_nibbles, const uint16_t* qkv_scales, float* qkv, float* cache_keys, float* cache_values, float* attention_output, const void* output_nibbles, const uint16_t* output_scales, float* output, int hidden, int heads, int kv_heads, int head_dim, int position, int capacity, float epsilon, int one_centered);

/* The host's cache buffers (capacity x kv_heads x head_dim floats each) and
 * how many positions are written; the record never owns the buffers. */
typedef struct DecoderKvCache {
  void* keys;
  void* values;
  uint32_t capacity;
  uint32_t kv_heads;
  uint32_t head_dim;
  uint32_t position;
} DecoderKvCache;
TEMBRISOL_SIZE_CHECK(DecoderKvCache, 32);
TEMBRISOL_API int tembrisol_v2_kv_cache_create(const void* keys, const void* values, int capacity, int kv_heads, int head_dim, DecoderKvCache** out);
TEMBRISOL_API void tembrisol_v2_kv_cache_destroy(DecoderKvCache* cache);
TEMBRISOL_API int tembrisol_v2_kv_cache_position(const DecoderKvCache* cache, int* out);
/* Back to position 0; the buffers are not touched. */
TEMBRISOL_API int tembrisol_v2_kv_cache_reset(DecoderKvCache* cache);
/* The attention step at the cache's position; on 0 the position grows by
 * one, any other status is returned unchanged (-3 once the cache is full). */
TEMBRISOL_API int tembrisol_v2_gpu_decoder_attention_cached(DecoderKvCache* cache, const float* input, const float* norm_weights, float* normed, const void* qkv_nibbles, const uint16_t* qkv_scales, float* qkv, float* attention_output, const void* output_nibbles, const uint16_t* output_scales, float* output, int hidden, int heads, float epsilon, int one_centered);

#endif /* TEMBRISOL_H */
