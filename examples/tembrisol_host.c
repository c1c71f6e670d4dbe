/* A small host program that loads libtembrisol.so at run time and drives its
 * C interface the way an application would: it opens a model (a GGUF file or
 * a Hugging Face checkpoint folder; without one it writes a tiny checkpoint of
 * its own, whose random weights give gibberish), tokenizes a prompt, creates
 * and prepares a runtime on the CPU backend, submits the prompt to the engine
 * and prints the generated text as it streams, then the prompt and
 * generation speeds.
 *
 * usage: tembrisol_host [--library PATH] [--model-dir DIR] [--max-tokens N]
 *                       [--prompt TEXT] [MODEL [PROMPT]]
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "tembrisol.h"
#include "tiny_checkpoint.h"

typedef int (*version_fn)(void);
typedef size_t (*size_fn)(void);
typedef const char* (*text_fn)(void);
typedef int (*open_fn)(const char*, TembrisolV2Model**);
typedef void (*close_fn)(TembrisolV2Model*);
typedef int (*info_fn)(const TembrisolV2Model*, ModelInfo*);
typedef int (*config_fn)(const TembrisolV2Model*, ModelConfig*);
typedef int (*tokenize_fn)(const TembrisolV2Model*, const char*, uint32_t*, uint64_t, uint64_t*);
typedef int (*token_text_fn)(const TembrisolV2Model*, uint32_t, char*, uint64_t);
typedef int (*backend_fn)(int);
typedef int (*create_fn)(const TembrisolV2Model*, const RuntimeOptions*, NativeRuntime**);
typedef int (*prepare_fn)(NativeRuntime*);
typedef void (*destroy_fn)(NativeRuntime*);
typedef int (*submit_fn)(NativeRuntime*, const uint32_t*, uint64_t, uint64_t, const uint32_t*, uint64_t, uint64_t*);
typedef int (*step_fn)(NativeRuntime*, EngineEvent*, uint64_t, uint64_t*);
typedef int (*task_error_fn)(NativeRuntime*, uint64_t, char*, uint64_t, uint64_t*);

static void* lib;
static text_fn last_error;

static void* need(const char* name) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return sym;
}

static int check(int status, const char* what) {
  if (status < 0) fprintf(stderr, "%s failed: %s\n", what, last_error());
  return status;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Byte-level BPE vocabularies store each byte as one character of a
 * 256-character alphabet: printable bytes stand for themselves, the others
 * take the code points from U+0100 on, in byte order. */
static int alphabet_byte(unsigned code_point) {
  unsigned extra = 0;
  for (unsigned b = 0; b < 256; ++b) {
    int printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    if (printable && b == code_point) return (int)b;
    if (!printable) {
      if (256 + extra == code_point) return (int)b;
      ++extra;
    }
  }
  return -1;
}

/* Writes the bytes a token text stands for. */
static void print_token_text(const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  while (*p) {
    unsigned cp = *p;
    int length = 1;
    if (cp >= 0xC0 && cp < 0xE0 && p[1]) {
      cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F);
      length = 2;
    }
    int byte = length == 2 || cp < 0x80 ? alphabet_byte(cp) : -1;
    if (byte >= 0) {
      putchar(byte);
    } else {
      fwrite(p, 1, (size_t)length, stdout);
    }
    p += length;
  }
  fflush(stdout);
}

static int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int main(int argc, char** argv) {
  const char* path = "libtembrisol.so";
  const char* model_dir = "tiny-qwen3";
  const char* model_path = NULL;
  const char* prompt = "the quick brown fox";
  uint64_t max_tokens = 32;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (strcmp(argv[i], "--model-dir") == 0 && i + 1 < argc) {
      model_dir = argv[++i];
    } else if (strcmp(argv[i], "--max-tokens") == 0 && i + 1 < argc) {
      max_tokens = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--prompt") == 0 && i + 1 < argc) {
      prompt = argv[++i];
    } else if (positional == 0) {
      model_path = argv[i];
      ++positional;
    } else {
      prompt = argv[i];
      ++positional;
    }
  }
  if (max_tokens == 0) max_tokens = 1;

  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  version_fn version = (version_fn)need("tembrisol_v2_version");
  size_fn info_size = (size_fn)need("tembrisol_v2_runtime_info_size");
  size_fn options_size = (size_fn)need("tembrisol_v2_runtime_options_size");
  last_error = (text_fn)need("tembrisol_v2_last_error");
  open_fn model_open = (open_fn)need("tembrisol_v2_model_open");
  close_fn model_close = (close_fn)need("tembrisol_v2_model_close");
  info_fn model_info = (info_fn)need("tembrisol_v2_model_info");
  config_fn model_config = (config_fn)need("tembrisol_v2_model_config");
  tokenize_fn tokenize = (tokenize_fn)need("tembrisol_v2_tokenize");
  token_text_fn token_text = (token_text_fn)need("tembrisol_v2_qwen_token_text");
  backend_fn backend_select = (backend_fn)need("tembrisol_backend_select");
  create_fn runtime_create = (create_fn)need("tembrisol_v2_qwen_runtime_create");
  prepare_fn runtime_prepare = (prepare_fn)need("tembrisol_v2_qwen_runtime_prepare");
  destroy_fn runtime_destroy = (destroy_fn)need("tembrisol_v2_qwen_runtime_destroy");
  submit_fn task_submit = (submit_fn)need("tembrisol_v2_qwen_task_submit");
  step_fn engine_step = (step_fn)need("tembrisol_v2_qwen_engine_step");
  task_error_fn task_error = (task_error_fn)need("tembrisol_v2_qwen_task_error");

  const char* err = last_error();
  printf("interface version %d, runtime info %zu bytes, runtime options %zu bytes, last error \"%s\"\n",
         version(), info_size(), options_size(), err ? err : "(null)");
  if (version() != TEMBRISOL_V2_INTERFACE_VERSION || info_size() != 1360 || options_size() != 136 ||
      err == NULL || err[0] != '\0') {
    fprintf(stderr, "unexpected frame answers\n");
    return 1;
  }

  if (model_path == NULL) {
    if (mkdir(model_dir, 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "cannot create %s\n", model_dir);
      return 1;
    }
    /* Written once: later runs open the same folder, and the library then
     * maps the quantized pack it cached on the first open. */
    char config_path[4096];
    struct stat st;
    snprintf(config_path, sizeof config_path, "%s/config.json", model_dir);
    if (stat(config_path, &st) != 0) {
      if (write_tiny_checkpoint(model_dir) != 0) return 1;
      printf("wrote a tiny Qwen3 checkpoint into %s (random weights: expect gibberish)\n", model_dir);
    } else {
      printf("using the checkpoint in %s\n", model_dir);
    }
    model_path = model_dir;
  }

  TembrisolV2Model* model = NULL;
  if (check(model_open(model_path, &model), "tembrisol_v2_model_open") < 0) return 1;
  ModelInfo info;
  ModelConfig config;
  if (check(model_info(model, &info), "tembrisol_v2_model_info") < 0 ||
      check(model_config(model, &config), "tembrisol_v2_model_config") < 0) {
    model_close(model);
    return 1;
  }
  printf("model: %s (%s, %s), %llu tensors, vocabulary %u\n", info.architecture, info.format,
         is_directory(model_path) ? "checkpoint folder" : "file", (unsigned long long)info.tensor_count,
         config.vocab_size);

  uint64_t count = 0;
  tokenize(model, prompt, NULL, 0, &count);
  uint32_t* ids = count != 0 ? malloc(count * sizeof *ids) : NULL;
  if (count == 0 || ids == NULL || check(tokenize(model, prompt, ids, count, &count), "tembrisol_v2_tokenize") < 0) {
    fprintf(stderr, "the prompt gives no tokens\n");
    free(ids);
    model_close(model);
    return 1;
  }
  printf("prompt \"%s\": %llu tokens\n", prompt, (unsigned long long)count);

  int ok = 1;
  NativeRuntime* runtime = NULL;
  RuntimeOptions options;
  memset(&options, 0, sizeof options);
  options.context = count + max_tokens > 4096 ? count + max_tokens : 4096;
  if (check(backend_select(1), "tembrisol_backend_select") < 0 ||
      check(runtime_create(model, &options, &runtime), "tembrisol_v2_qwen_runtime_create") < 0 ||
      check(runtime_prepare(runtime), "tembrisol_v2_qwen_runtime_prepare") < 0) {
    ok = 0;
  }

  uint64_t task = 0;
  uint32_t stops[2];
  uint64_t stop_count = 0;
  if (config.eos_token_id >= 0) stops[stop_count++] = (uint32_t)config.eos_token_id;
  if (config.eot_token_id >= 0 && config.eot_token_id != config.eos_token_id) stops[stop_count++] = (uint32_t)config.eot_token_id;
  const double submitted = now_seconds();
  if (ok && check(task_submit(runtime, ids, count, max_tokens, stops, stop_count, &task), "tembrisol_v2_qwen_task_submit") < 0) {
    ok = 0;
  }

  /* Steps until the task finishes: progress events while the prompt is
   * prefilled, then one token per step. */
  double prompt_done = 0.0, last_token = 0.0;
  uint64_t generated = 0;
  int running = ok;
  if (running) printf("---\n");
  while (running) {
    EngineEvent events[16];
    uint64_t written = 0;
    if (check(engine_step(runtime, events, 16, &written), "tembrisol_v2_qwen_engine_step") < 0) {
      ok = 0;
      break;
    }
    for (uint64_t e = 0; e < written; ++e) {
      const EngineEvent* ev = &events[e];
      if (ev->kind == TEMBRISOL_EVENT_PROGRESS && ev->value == count && prompt_done == 0.0) {
        prompt_done = now_seconds();
      } else if (ev->kind == TEMBRISOL_EVENT_TOKEN) {
        char text[256];
        if (token_text(model, ev->value, text, sizeof text) == 0) print_token_text(text);
        ++generated;
        last_token = now_seconds();
      } else if (ev->kind == TEMBRISOL_EVENT_FINISHED) {
        running = 0;
      } else if (ev->kind == TEMBRISOL_EVENT_FAILED) {
        char text[512];
        uint64_t length = 0;
        task_error(runtime, ev->task_id, text, sizeof text, &length);
        fprintf(stderr, "\nthe task failed: %s\n", length != 0 ? text : "(no text)");
        ok = 0;
        running = 0;
      }
    }
  }
  if (task != 0) {
    printf("\n---\n");
    const double prompt_seconds = prompt_done > submitted ? prompt_done - submitted : 0.0;
    /* The first token comes with the prompt; the others each took a step. */
    const double generation_seconds = last_token > prompt_done ? last_token - prompt_done : 0.0;
    printf("prompt: %llu tokens in %.3f s, %.1f tokens/s\n", (unsigned long long)count, prompt_seconds,
           prompt_seconds > 0.0 ? (double)count / prompt_seconds : 0.0);
    printf("generation: %llu tokens in %.3f s, %.1f tokens/s\n", (unsigned long long)generated, generation_seconds,
           generation_seconds > 0.0 && generated > 1 ? (double)(generated - 1) / generation_seconds : 0.0);
  }

  runtime_destroy(runtime);
  free(ids);
  model_close(model);
  dlclose(lib);
  printf(ok ? "done\n" : "finished with errors\n");
  return ok ? 0 : 1;
}
