/* A host program for Bailing MoE v3 ("bailingmoe3") GGUF models: it loads
 * libtembrisol.so at run time, opens the model, tokenizes a prompt, creates a
 * Bailing runtime on the CPU backend, evaluates the prompt in one call with a
 * progress callback, then generates greedily, one token per evaluation or by
 * MTP rounds when the checkpoint has a draft block and --mtp N asks for them,
 * printing the text as it comes and the speeds at the end. Without MODEL it
 * writes a tiny Bailing model with random weights (its text is gibberish)
 * into --model-dir and runs on it.
 *
 * usage: bailing_host [--help] [--library PATH] [--model-dir DIR]
 *                     [--max-tokens N] [--mtp DRAFTS] [MODEL.gguf [PROMPT]]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "host_args.h"
#include "host_library.h"
#include "tembrisol.h"
#include "tiny_bailing.h"
#include "token_print.h"

typedef void (*close_fn)(TembrisolV2Model*);
typedef int (*token_text_fn)(const TembrisolV2Model*, uint32_t, char*, uint64_t);
typedef int (*backend_fn)(int);
typedef int (*create_fn)(const TembrisolV2Model*, int, BailingRuntime**);
typedef int (*eval_fn)(BailingRuntime*, const uint32_t*, int, float*);
typedef int (*progress_fn)(BailingRuntime*, TembrisolBailingProgress, void*);
typedef int (*flag_fn)(const BailingRuntime*, int*);
typedef int (*round_fn)(BailingRuntime*, int, int, int, int32_t*, int*);
typedef int (*stats_fn)(const BailingRuntime*, uint64_t*, uint64_t*, uint64_t*);
typedef void (*destroy_fn)(BailingRuntime*);


/* The most drafts an MTP round takes; it writes at most that many tokens
 * (the accepted drafts and the model's own next one). */
enum { kMaxDrafts = 8 };

static void print_usage(FILE* out) {
  fprintf(out,
          "usage: bailing_host [options] [MODEL.gguf [PROMPT]]\n"
          "\n"
          "Opens MODEL (a Bailing MoE v3 GGUF), evaluates PROMPT and generates up to --max-tokens\n"
          "tokens greedily on the CPU backend, printing them as they come, then the speeds.\n"
          "Without MODEL it writes a tiny Bailing model with random weights (its text is\n"
          "gibberish) into --model-dir and opens it.\n"
          "\n"
          "options:\n"
          HOST_LIBRARY_HELP
          "  --model-dir DIR    where the tiny model goes without MODEL (default: tiny-bailing)\n"
          "  --max-tokens N     tokens to generate, 1 to %d (default: 32)\n"
          "  --mtp DRAFTS       draft tokens per MTP round, 0 to %d, when the checkpoint has a\n"
          "                     draft block (default: 0, no MTP)\n",
          HOST_MAX_TOKENS, kMaxDrafts);
}

static int write_model(const char* folder) {
  char path[4096];
  snprintf(path, sizeof path, "%s/model.gguf", folder);
  return write_tiny_bailing(path);
}

static int on_progress(void* user, unsigned done, unsigned total) {
  (void)user;
  fprintf(stderr, "\rprompt %u / %u", done, total);
  if (done == total) fprintf(stderr, "\n");
  return 0;
}

int main(int argc, char** argv) {
  const char* path = NULL;
  const char* model_dir = "tiny-bailing";
  const char* model_path = NULL;
  const char* prompt = "the quick brown fox";
  uint64_t max_tokens = 32, mtp_drafts = 0;
  int positional = 0;
  char tiny_path[4096];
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
    } else if (strcmp(argv[i], "--mtp") == 0 && i + 1 < argc) {
      if (host_parse_whole("--mtp", argv[++i], 0, kMaxDrafts, &mtp_drafts) != 0) return HOST_USAGE_ERROR;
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
    if (host_tiny_model(model_dir, "model.gguf", write_model, "Bailing MoE v3 model") != 0) return 1;
    snprintf(tiny_path, sizeof tiny_path, "%s/model.gguf", model_dir);
    model_path = tiny_path;
  }
  close_fn model_close = (close_fn)host_need("tembrisol_v2_model_close");
  token_text_fn token_text = (token_text_fn)host_need("tembrisol_v2_qwen_token_text");
  backend_fn backend_select = (backend_fn)host_need("tembrisol_backend_select");
  create_fn create = (create_fn)host_need("tembrisol_v2_bailing_create");
  eval_fn eval = (eval_fn)host_need("tembrisol_v2_bailing_eval");
  progress_fn set_progress = (progress_fn)host_need("tembrisol_v2_bailing_set_progress");
  flag_fn mtp_available = (flag_fn)host_need("tembrisol_v2_bailing_mtp_available");
  round_fn mtp_round = (round_fn)host_need("tembrisol_v2_bailing_mtp_round");
  stats_fn mtp_stats = (stats_fn)host_need("tembrisol_v2_bailing_mtp_stats");
  destroy_fn destroy = (destroy_fn)host_need("tembrisol_v2_bailing_destroy");

  TembrisolV2Model* model = NULL;
  ModelConfig config;
  uint32_t* ids = NULL;
  uint64_t count = 0;
  if (host_open_model_with_prompt(model_path, prompt, &model, &config, &ids, &count) < 0) return 1;
  printf("prompt \"%s\": %llu tokens\n", prompt, (unsigned long long)count);

  int ok = 1;
  BailingRuntime* runtime = NULL;
  float* logits = malloc((size_t)config.vocab_size * sizeof *logits);
  const int capacity = (int)count + (int)max_tokens + 8;
  if (logits == NULL || host_check(backend_select(1), "tembrisol_backend_select") < 0 ||
      host_check(create(model, capacity, &runtime), "tembrisol_v2_bailing_create") < 0 ||
      host_check(set_progress(runtime, on_progress, NULL), "tembrisol_v2_bailing_set_progress") < 0) {
    ok = 0;
  }
  int has_mtp = 0;
  if (ok && mtp_drafts > 0) {
    if (host_check(mtp_available(runtime, &has_mtp), "tembrisol_v2_bailing_mtp_available") < 0) {
      ok = 0;
    } else if (!has_mtp) {
      printf("--mtp %llu: the checkpoint has no MTP draft block; generating without MTP\n",
             (unsigned long long)mtp_drafts);
    }
  }

  const double started = host_now_seconds();
  if (ok && host_check(eval(runtime, ids, (int)count, logits), "tembrisol_v2_bailing_eval") < 0) ok = 0;
  const double prompt_done = host_now_seconds();
  uint64_t generated = 0;
  if (ok) {
    printf("---\n");
    uint32_t next = host_greedy(logits, config.vocab_size);
    /* The end-of-text token ends the generation: it is counted, not printed
     * (an MTP round's accepted drafts included). */
    while (generated < max_tokens) {
      char text[256];
      int stop = host_is_eos(&config, next);
      if (!stop && token_text(model, next, text, sizeof text) == 0) print_token_text(text);
      ++generated;
      if (stop || generated >= max_tokens) break;
      if (has_mtp) {
        /* One round returns the accepted drafts and the model's own next
         * token; the last of them is the next round's starting token. */
        int32_t tokens[kMaxDrafts];
        int m = 0;
        if (host_check(mtp_round(runtime, 0, (int)next, (int)mtp_drafts, tokens, &m), "tembrisol_v2_bailing_mtp_round") < 0) {
          ok = 0;
          break;
        }
        for (int i = 0; i + 1 < m && generated < max_tokens && !stop; ++i) {
          stop = host_is_eos(&config, tokens[i]);
          if (!stop && token_text(model, (uint32_t)tokens[i], text, sizeof text) == 0) print_token_text(text);
          ++generated;
        }
        if (stop) break;
        next = (uint32_t)tokens[m - 1];
      } else {
        if (host_check(eval(runtime, &next, 1, logits), "tembrisol_v2_bailing_eval") < 0) {
          ok = 0;
          break;
        }
        next = host_greedy(logits, config.vocab_size);
      }
    }
    const double finished = host_now_seconds();
    printf("\n---\n");
    printf("prompt: %llu tokens in %.3f s; generation: %llu tokens in %.3f s, %.1f tokens/s\n",
           (unsigned long long)count, prompt_done - started, (unsigned long long)generated, finished - prompt_done,
           finished > prompt_done ? (double)generated / (finished - prompt_done) : 0.0);
    if (has_mtp) {
      uint64_t drafted = 0, accepted = 0, rejected = 0;
      mtp_stats(runtime, &drafted, &accepted, &rejected);
      printf("MTP: %llu drafts, %llu accepted, %llu rounds ended at a rejection\n", (unsigned long long)drafted,
             (unsigned long long)accepted, (unsigned long long)rejected);
    }
  }
  destroy(runtime);
  free(logits);
  free(ids);
  model_close(model);
  dlclose(lib);
  printf(ok ? "done\n" : "finished with errors\n");
  return ok ? 0 : 1;
}
