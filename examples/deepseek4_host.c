/* A host program that loads libtembrisol.so at run time and generates text
 * from a DeepSeek4 GGUF on the CPU through the DeepSeek4 runtime: it opens
 * the model, tokenizes a prompt, creates a runtime, prefills the prompt in
 * one batched call, then decodes greedily one token at a time, printing the
 * text as it goes and the prompt and generation speeds. Without MODEL it
 * writes a tiny DeepSeek4 model with random weights (its text is gibberish)
 * into --model-dir and runs on it.
 *
 * usage: deepseek4_host [--help] [--library PATH] [--model-dir DIR]
 *                       [--max-tokens N] [MODEL [PROMPT]]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_args.h"
#include "host_library.h"
#include "tembrisol.h"
#include "tiny_deepseek4.h"
#include "token_print.h"

typedef void (*close_fn)(TembrisolV2Model*);
typedef int (*token_text_fn)(const TembrisolV2Model*, uint32_t, char*, uint64_t);
/* The context capacity is passed as uint32_t, so main narrows its 64-bit context value here after
   capping it. */
typedef int (*create_fn)(const TembrisolV2Model*, uint32_t, Deepseek4Runtime**);
typedef void (*free_fn)(Deepseek4Runtime*);
/* Takes the prompt ids and their count, then the logits buffer and its size in floats, so the
   runtime can be told how much room the buffer has. */
typedef int (*batch_fn)(Deepseek4Runtime*, const uint32_t*, uint32_t, float*, uint64_t);
typedef int (*forward_fn)(Deepseek4Runtime*, uint32_t, float*);
typedef int (*info_fn)(const Deepseek4Runtime*, Deepseek4RuntimeInfo*);


/* HOST_LIBRARY_HELP is spliced into the format string, and the single %d is filled with
   HOST_MAX_TOKENS, the upper bound that --max-tokens parsing enforces. */
static void print_usage(FILE* out) {
  fprintf(out,
          "usage: deepseek4_host [options] [MODEL [PROMPT]]\n"
          "\n"
          "Opens MODEL (a DeepSeek4 GGUF), prefills PROMPT in one batched call and decodes up to\n"
          "--max-tokens tokens greedily on the CPU, printing them as they come, then the speeds.\n"
          "Without MODEL it writes a tiny DeepSeek4 model with random weights (its text is\n"
          "gibberish) into --model-dir and opens it.\n"
          "\n"
          "options:\n"
          HOST_LIBRARY_HELP
          "  --model-dir DIR    where the tiny model goes without MODEL (default: tiny-deepseek4)\n"
          "  --max-tokens N     tokens to generate, 1 to %d (default: 32)\n",
          HOST_MAX_TOKENS);
}

/* Passed to host_tiny_model as the callback that writes the tiny model into folder; main later
   rebuilds the same folder/model.gguf path to open it. */
static int write_model(const char* folder) {
  char path[4096];
  snprintf(path, sizeof path, "%s/model.gguf", folder);
  return write_tiny_deepseek4(path);
}

int main(int argc, char** argv) {
  const char* path = NULL;
  const char* model_dir = "tiny-deepseek4";
  const char* model_path = NULL;
  const char* prompt = "the quick brown fox";
  uint64_t max_tokens = 32;
  int positional = 0;
  char tiny_path[4096];
  /* An option takes its value only when another argument follows; a trailing --max-tokens falls
     through to the "--" branch and is reported as an unknown option or missing value. The first
     positional is the model, the second the prompt, and a third is refused. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      print_usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (strcmp(argv[i], "--model-dir") == 0 && i + 1 < argc) {
      model_dir = argv[++i];
    } else if (strcmp(argv[i], "--max-tokens") == 0 && i + 1 < argc) {
      if (host_parse_whole("--max-tokens", argv[++i], 1, HOST_MAX_TOKENS, &max_tokens) != 0) return HOST_USAGE_ERROR;
    } else if (strncmp(argv[i], "--", 2) == 0) {
      fprintf(stderr, "unknown option or missing value: %s\n\n", argv[i]);
      print_usage(stderr);
      return HOST_USAGE_ERROR;
    } else if (positional == 0) {
      model_path = argv[i];
      ++positional;
    } else if (positional == 1) {
      prompt = argv[i];
      ++positional;
    } else {
      fprintf(stderr, "unexpected argument: %s (the prompt is one argument: quote it)\n\n", argv[i]);
      print_usage(stderr);
      return HOST_USAGE_ERROR;
    }
  }

  void* lib = host_load_library(path);
  if (lib == NULL) return 1;
  if (model_path == NULL) {
    if (host_tiny_model(model_dir, "model.gguf", write_model, "DeepSeek4 model") != 0) return 1;
    snprintf(tiny_path, sizeof tiny_path, "%s/model.gguf", model_dir);
    model_path = tiny_path;
  }
  close_fn model_close = (close_fn)host_need("tembrisol_v2_model_close");
  token_text_fn token_text = (token_text_fn)host_need("tembrisol_v2_qwen_token_text");
  create_fn runtime_create = (create_fn)host_need("tembrisol_v2_deepseek4_runtime_create");
  free_fn runtime_free = (free_fn)host_need("tembrisol_v2_deepseek4_runtime_free");
  batch_fn forward_batch = (batch_fn)host_need("tembrisol_v2_deepseek4_forward_batch");
  forward_fn forward = (forward_fn)host_need("tembrisol_v2_deepseek4_forward");
  info_fn runtime_info = (info_fn)host_need("tembrisol_v2_deepseek4_runtime_info");

  TembrisolV2Model* model = NULL;
  ModelConfig config;
  uint32_t* ids = NULL;
  uint64_t count = 0;
  if (host_open_model_with_prompt(model_path, prompt, &model, &config, &ids, &count) < 0) return 1;
  const uint32_t vocab = config.vocab_size;
  /* Positions needed are the prompt plus every generated token, capped by the model's context
     length when the model declares one (nonzero): a 5-token prompt with --max-tokens 32 asks for
     37, but a context length of 20 caps it at 20. */
  uint64_t context = count + max_tokens;
  if (config.context_length != 0 && context > config.context_length) context = config.context_length;
  /* At least one position must stay free after the prompt. The runtime does not exist yet, so only
     the prompt ids and the model are released here. */
  if (count >= context) {
    fprintf(stderr, "the prompt (%llu tokens) does not fit the model's context\n", (unsigned long long)count);
    free(ids);
    model_close(model);
    return 1;
  }
  printf("model: %s, %u layers, vocabulary %u; prompt \"%s\": %llu tokens\n", config.architecture,
         config.block_count, vocab, prompt, (unsigned long long)count);

  int ok = 1;
  Deepseek4Runtime* runtime = NULL;
  /* forward_batch writes one row of vocab logits per prompt token (5 tokens with a 1000-word
     vocabulary need 5000 floats). Single-token decoding later reuses only the first row. */
  float* logits = malloc(count * (uint64_t)vocab * sizeof *logits);
  if (logits == NULL ||
      host_check(runtime_create(model, (uint32_t)context, &runtime), "tembrisol_v2_deepseek4_runtime_create") < 0) {
    ok = 0;
  }
  double prompt_seconds = 0.0, generation_seconds = 0.0;
  uint64_t generated = 0;
  if (ok) {
    printf("---\n");
    const double start = host_now_seconds();
    if (host_check(forward_batch(runtime, ids, (uint32_t)count, logits, count * (uint64_t)vocab),
              "tembrisol_v2_deepseek4_forward_batch") < 0) {
      ok = 0;
    }
    prompt_seconds = host_now_seconds() - start;
    /* The first generated token is the greedy pick from the last prompt row, at offset (count - 1)
       * vocab. When prefill failed, the 0 is never used because the loop checks ok. */
    uint32_t token = ok ? host_greedy(logits + (count - 1) * (uint64_t)vocab, vocab) : 0;
    const double decode_start = host_now_seconds();
    for (uint64_t position = count; ok && generated < max_tokens; ++position) {
      char text[256];
      /* The end-of-text token is counted, not printed. */
      const int stop = host_is_eos(&config, token);
      if (!stop && token_text(model, token, text, sizeof text) == 0) print_token_text(text);
      ++generated;
      /* The loop also stops when the position reaches the context. With count 5 and context 20,
         positions 5 to 20 yield 16 tokens, the first coming from prefill. */
      if (stop || generated == max_tokens || position >= context) break;
      /* Each decode step feeds the previous pick and overwrites the start of logits with the next
         token's row. */
      if (host_check(forward(runtime, token, logits), "tembrisol_v2_deepseek4_forward") < 0) {
        ok = 0;
        break;
      }
      token = host_greedy(logits, vocab);
    }
    /* This timer starts after prefill, so the generation time excludes the prompt. */
    generation_seconds = host_now_seconds() - decode_start;
    printf("\n---\n");
    printf("prompt: %llu tokens in %.3f s, %.1f tokens/s\n", (unsigned long long)count, prompt_seconds,
           prompt_seconds > 0.0 ? (double)count / prompt_seconds : 0.0);
    /* The first token comes with the prompt; the others each took a forward. */
    printf("generation: %llu tokens in %.3f s, %.1f tokens/s\n", (unsigned long long)generated, generation_seconds,
           generation_seconds > 0.0 && generated > 1 ? (double)(generated - 1) / generation_seconds : 0.0);
    Deepseek4RuntimeInfo info;
    /* Runtime details are printed only when the info call returns 0; otherwise they are skipped
       silently. */
    if (runtime_info(runtime, &info) == 0) {
      printf("runtime: %u layers (%u window, %u ratio 4, %u other), position %u, %.1f MB of caches\n", info.layers,
             info.window_layers, info.ratio4_layers, info.other_ratio_layers, info.position,
             (double)info.state_bytes / 1e6);
    }
  }
  /* The runtime is released before the model it was created from is closed. dlclose comes last
     because every function pointer used here comes from the loaded library. */
  runtime_free(runtime);
  free(logits);
  free(ids);
  model_close(model);
  dlclose(lib);
  printf(ok ? "done\n" : "finished with errors\n");
  return ok ? 0 : 1;
}
