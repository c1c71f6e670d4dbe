/* A small host program that loads libtembrisol.so at run time and drives its
 * C interface the way an application would: it opens a model (a GGUF file or
 * a Hugging Face checkpoint folder; without one it writes a tiny checkpoint of
 * its own, whose random weights give gibberish), tokenizes a prompt, creates
 * and prepares a runtime on the CPU backend, submits the prompt to the engine
 * and prints the generated text as it streams, then the prompt and
 * generation speeds.
 *
 * With --image PATH (a PNG or JPEG file) and --mmproj PATH (the model's
 * vision projector), it attaches the projector, reads the image, resizes it
 * to the size the tower asks for, normalises it with the tower's mean and
 * standard deviation, and puts it in front of the prompt as
 * <|vision_start|>, one <|image_pad|> per image token, <|vision_end|>.
 * With --tiny-vision it writes a tiny checkpoint whose vocabulary holds those
 * tokens and a tiny projector that pairs with it, and shows the model the
 * --image file or, without one, a small picture it draws itself.
 *
 * usage: tembrisol_host [--help] [--library PATH] [--model-dir DIR]
 *                       [--max-tokens N] [--prompt TEXT]
 *                       [--mmproj PATH --image PATH | --tiny-vision
 *                       [--image PATH]] [MODEL [PROMPT]]
 *
 * Without --library it looks for libtembrisol.so beside itself (the build
 * tree's native/ folder, an installed prefix's lib/), then through the
 * loader's own search.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "host_args.h"
#include "host_library.h"
#include "image_file.h"
#include "tembrisol.h"
#include "tiny_checkpoint.h"
#include "tiny_vision.h"
#include "token_print.h"

typedef int (*version_fn)(void);
typedef size_t (*size_fn)(void);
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
typedef int (*attach_fn)(TembrisolV2Model*, const char*);
typedef int (*vision_info_fn)(const TembrisolV2Model*, VisionInfo*);
typedef int (*vision_resize_fn)(const TembrisolV2Model*, uint32_t, uint32_t, uint32_t, uint32_t, VisionResize*);
typedef int (*token_id_fn)(const TembrisolV2Model*, const char*, uint32_t*);
typedef int (*submit_vision_fn)(NativeRuntime*, const uint32_t*, uint64_t, uint64_t, const uint32_t*, uint64_t, float,
                                int32_t, float, float, float, float, float, uint32_t, uint64_t, int, const char*,
                                const ImageInput*, uint64_t, uint64_t*);

static void* lib;

/* The image the prompt carries: normalised pixels at the tower's size, and
 * the token ids that hold its place. */
struct prompt_image {
  float* pixels;
  uint32_t width, height;
  uint32_t tokens;
};

/* Bilinear resize with pixel centres aligned, then (v / 255 - mean) / std. */
static float* resize_normalise(const unsigned char* rgb, uint32_t width, uint32_t height, uint32_t out_width,
                               uint32_t out_height, const VisionInfo* info) {
  float* out = malloc((size_t)out_width * out_height * 3 * sizeof *out);
  if (out == NULL) return NULL;
  for (uint32_t y = 0; y < out_height; ++y) {
    double sy = ((double)y + 0.5) * height / out_height - 0.5;
    if (sy < 0.0) sy = 0.0;
    const uint32_t y0 = (uint32_t)sy, y1 = y0 + 1 < height ? y0 + 1 : y0;
    const double fy = sy - y0;
    for (uint32_t x = 0; x < out_width; ++x) {
      double sx = ((double)x + 0.5) * width / out_width - 0.5;
      if (sx < 0.0) sx = 0.0;
      const uint32_t x0 = (uint32_t)sx, x1 = x0 + 1 < width ? x0 + 1 : x0;
      const double fx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        const double a = rgb[((size_t)y0 * width + x0) * 3 + c], b = rgb[((size_t)y0 * width + x1) * 3 + c];
        const double d = rgb[((size_t)y1 * width + x0) * 3 + c], e = rgb[((size_t)y1 * width + x1) * 3 + c];
        const double v = (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * d + fx * e);
        out[((size_t)y * out_width + x) * 3 + c] = ((float)v * (1.0f / 255.0f) - info->image_mean[c]) / info->image_std[c];
      }
    }
  }
  return out;
}

/* The picture shown without --image on the tiny vision model. */
enum { kDrawnWidth = 128, kDrawnHeight = 96 };

/* Attaches the projector and prepares the image: the file at image_path, or
 * the host's own picture when it is NULL. 0 or -1 after a message. */
static int load_prompt_image(TembrisolV2Model* model, const char* mmproj, const char* image_path,
                             struct prompt_image* image) {
  attach_fn attach = (attach_fn)host_need("tembrisol_v2_model_attach_vision");
  vision_info_fn vision_info = (vision_info_fn)host_need("tembrisol_v2_vision_info");
  vision_resize_fn vision_resize = (vision_resize_fn)host_need("tembrisol_v2_vision_resize");
  if (host_check(attach(model, mmproj), "tembrisol_v2_model_attach_vision") < 0) return -1;
  VisionInfo info;
  if (host_check(vision_info(model, &info), "tembrisol_v2_vision_info") < 0) return -1;
  unsigned char* rgb = NULL;
  uint32_t width = 0, height = 0;
  char error[512];
  if (image_path == NULL) {
    rgb = draw_tiny_picture(kDrawnWidth, kDrawnHeight);
    width = kDrawnWidth;
    height = kDrawnHeight;
    if (rgb == NULL) {
      fprintf(stderr, "out of memory for the picture\n");
      return -1;
    }
  } else if (read_image_rgb(image_path, &rgb, &width, &height, error, sizeof error) != 0) {
    fprintf(stderr, "%s\n", error);
    return -1;
  }
  VisionResize fit;
  if (host_check(vision_resize(model, width, height, 0, 0, &fit), "tembrisol_v2_vision_resize") < 0) {
    free(rgb);
    return -1;
  }
  image->pixels = resize_normalise(rgb, width, height, fit.width, fit.height, &info);
  free(rgb);
  if (image->pixels == NULL) {
    fprintf(stderr, "out of memory for the image\n");
    return -1;
  }
  image->width = fit.width;
  image->height = fit.height;
  image->tokens = fit.tokens;
  printf("image %s: %ux%u, taken at %ux%u as %u image tokens\n", image_path ? image_path : "(drawn by the host)", width,
         height, fit.width, fit.height, fit.tokens);
  return 0;
}

static void print_usage(FILE* out) {
  fprintf(out,
          "usage: tembrisol_host [options] [MODEL [PROMPT]]\n"
          "\n"
          "Opens MODEL (a GGUF file or a Hugging Face checkpoint folder), generates up to\n"
          "--max-tokens tokens after PROMPT on the CPU backend and prints them as they come,\n"
          "then the prompt and generation speeds. Without MODEL it writes a tiny Qwen3.5\n"
          "checkpoint with random weights (its text is gibberish) into --model-dir and opens it.\n"
          "\n"
          "options:\n"
          HOST_LIBRARY_HELP
          "  --model-dir DIR    where the tiny checkpoint goes without MODEL (default: tiny-qwen35,\n"
          "                     tiny-vision with --tiny-vision)\n"
          "  --max-tokens N     tokens to generate, 1 to %d (default: 32)\n"
          "  --prompt TEXT      the prompt (default: \"the quick brown fox\")\n"
          "  --mmproj PATH      a Qwen3-VL vision projector GGUF (with --image)\n"
          "  --image PATH       a PNG or JPEG file put in front of the prompt (with --mmproj or\n"
          "                     --tiny-vision)\n"
          "  --tiny-vision      without MODEL: a tiny checkpoint whose vocabulary has the image\n"
          "                     tokens and a tiny projector that pairs with it; the image is\n"
          "                     --image or, without it, a small picture the host draws\n",
          HOST_MAX_TOKENS);
}

static int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int main(int argc, char** argv) {
  const char* path = NULL;
  const char* model_dir = NULL;
  const char* model_path = NULL;
  const char* prompt = "the quick brown fox";
  const char* image_path = NULL;
  const char* mmproj_path = NULL;
  uint64_t max_tokens = 32;
  int tiny_vision = 0;
  int positional = 0;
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
    } else if (strcmp(argv[i], "--prompt") == 0 && i + 1 < argc) {
      prompt = argv[++i];
    } else if (strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
      image_path = argv[++i];
    } else if (strcmp(argv[i], "--mmproj") == 0 && i + 1 < argc) {
      mmproj_path = argv[++i];
    } else if (strcmp(argv[i], "--tiny-vision") == 0) {
      tiny_vision = 1;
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
  if (tiny_vision && (model_path != NULL || mmproj_path != NULL)) {
    fprintf(stderr, "--tiny-vision writes its own model and projector: give no MODEL and no --mmproj\n");
    return HOST_USAGE_ERROR;
  }
  if (!tiny_vision && (image_path == NULL) != (mmproj_path == NULL)) {
    fprintf(stderr, "--image and --mmproj go together%s\n",
            image_path != NULL ? " (or --image with --tiny-vision, whose tiny model brings its own projector)" : "");
    return HOST_USAGE_ERROR;
  }
  if (model_dir == NULL) model_dir = tiny_vision ? "tiny-vision" : "tiny-qwen35";

  lib = host_load_library(path);
  if (!lib) return 1;
  version_fn version = (version_fn)host_need("tembrisol_v2_version");
  size_fn info_size = (size_fn)host_need("tembrisol_v2_runtime_info_size");
  size_fn options_size = (size_fn)host_need("tembrisol_v2_runtime_options_size");
  open_fn model_open = (open_fn)host_need("tembrisol_v2_model_open");
  close_fn model_close = (close_fn)host_need("tembrisol_v2_model_close");
  info_fn model_info = (info_fn)host_need("tembrisol_v2_model_info");
  config_fn model_config = (config_fn)host_need("tembrisol_v2_model_config");
  tokenize_fn tokenize = (tokenize_fn)host_need("tembrisol_v2_tokenize");
  token_text_fn token_text = (token_text_fn)host_need("tembrisol_v2_qwen_token_text");
  backend_fn backend_select = (backend_fn)host_need("tembrisol_backend_select");
  create_fn runtime_create = (create_fn)host_need("tembrisol_v2_qwen_runtime_create");
  prepare_fn runtime_prepare = (prepare_fn)host_need("tembrisol_v2_qwen_runtime_prepare");
  destroy_fn runtime_destroy = (destroy_fn)host_need("tembrisol_v2_qwen_runtime_destroy");
  submit_fn task_submit = (submit_fn)host_need("tembrisol_v2_qwen_task_submit");
  step_fn engine_step = (step_fn)host_need("tembrisol_v2_qwen_engine_step");
  task_error_fn task_error = (task_error_fn)host_need("tembrisol_v2_qwen_task_error");

  const char* err = host_last_error();
  printf("interface version %d, runtime info %zu bytes, runtime options %zu bytes, last error \"%s\"\n",
         version(), info_size(), options_size(), err ? err : "(null)");
  if (version() != TEMBRISOL_V2_INTERFACE_VERSION || info_size() != 1360 || options_size() != 136 ||
      err == NULL || err[0] != '\0') {
    fprintf(stderr, "unexpected frame answers\n");
    return 1;
  }

  char tiny_mmproj[4096];
  if (tiny_vision) {
    /* The projector is written last: a folder that has it is whole. */
    if (host_tiny_model(model_dir, TINY_VISION_PROJECTOR, write_tiny_vision,
                        "Qwen3.5 checkpoint and vision projector") != 0) {
      return 1;
    }
    snprintf(tiny_mmproj, sizeof tiny_mmproj, "%s/%s", model_dir, TINY_VISION_PROJECTOR);
    mmproj_path = tiny_mmproj;
    model_path = model_dir;
  } else if (model_path == NULL) {
    /* Written once: later runs open the same folder, and the library then
     * maps the quantized pack it cached on the first open. */
    if (host_tiny_model(model_dir, "config.json", write_tiny_checkpoint, "Qwen3.5 checkpoint") != 0) return 1;
    model_path = model_dir;
  }

  TembrisolV2Model* model = NULL;
  if (host_check(model_open(model_path, &model), "tembrisol_v2_model_open") < 0) return 1;
  ModelInfo info;
  ModelConfig config;
  if (host_check(model_info(model, &info), "tembrisol_v2_model_info") < 0 ||
      host_check(model_config(model, &config), "tembrisol_v2_model_config") < 0) {
    model_close(model);
    return 1;
  }
  printf("model: %s (%s, %s), %llu tensors, vocabulary %u\n", info.architecture, info.format,
         is_directory(model_path) ? "checkpoint folder" : "file", (unsigned long long)info.tensor_count,
         config.vocab_size);

  struct prompt_image image = {NULL, 0, 0, 0};
  uint32_t image_ids[3] = {0, 0, 0}; /* vision start, image pad, vision end */
  int image_marks = 0;               /* the vision start and end tokens exist */
  if (mmproj_path != NULL) {
    token_id_fn token_id = (token_id_fn)host_need("tembrisol_v2_token_id");
    if (token_id(model, "<|image_pad|>", &image_ids[1]) != 0) {
      fprintf(stderr, "the model's vocabulary has no <|image_pad|> token\n");
      model_close(model);
      return 1;
    }
    image_marks = token_id(model, "<|vision_start|>", &image_ids[0]) == 0 &&
                  token_id(model, "<|vision_end|>", &image_ids[2]) == 0;
    if (load_prompt_image(model, mmproj_path, image_path, &image) != 0) {
      model_close(model);
      return 1;
    }
  }

  uint64_t text_count = 0;
  tokenize(model, prompt, NULL, 0, &text_count);
  const uint64_t before = image.tokens == 0 ? 0 : (uint64_t)image.tokens + (image_marks ? 2 : 0);
  const uint64_t count = before + text_count;
  uint32_t* ids = text_count != 0 ? malloc(count * sizeof *ids) : NULL;
  if (text_count == 0 || ids == NULL ||
      host_check(tokenize(model, prompt, ids + before, text_count, &text_count), "tembrisol_v2_tokenize") < 0) {
    fprintf(stderr, "the prompt gives no tokens\n");
    free(ids);
    free(image.pixels);
    model_close(model);
    return 1;
  }
  uint64_t first_image_token = 0;
  if (image.tokens != 0) {
    uint64_t at = 0;
    if (image_marks) ids[at++] = image_ids[0];
    first_image_token = at;
    for (uint32_t k = 0; k < image.tokens; ++k) ids[at++] = image_ids[1];
    if (image_marks) ids[at++] = image_ids[2];
  }
  printf("prompt \"%s\": %llu tokens\n", prompt, (unsigned long long)count);

  int ok = 1;
  NativeRuntime* runtime = NULL;
  RuntimeOptions options;
  memset(&options, 0, sizeof options);
  options.context = count + max_tokens > 4096 ? count + max_tokens : 4096;
  options.image_max_tokens = image.tokens; /* the encoder's workspace, reserved at prepare */
  if (host_check(backend_select(1), "tembrisol_backend_select") < 0 ||
      host_check(runtime_create(model, &options, &runtime), "tembrisol_v2_qwen_runtime_create") < 0 ||
      host_check(runtime_prepare(runtime), "tembrisol_v2_qwen_runtime_prepare") < 0) {
    ok = 0;
  }

  uint64_t task = 0;
  uint32_t stops[2];
  uint64_t stop_count = 0;
  if (config.eos_token_id >= 0) stops[stop_count++] = (uint32_t)config.eos_token_id;
  if (config.eot_token_id >= 0 && config.eot_token_id != config.eos_token_id) stops[stop_count++] = (uint32_t)config.eot_token_id;
  const double submitted = host_now_seconds();
  if (ok && image.tokens == 0 &&
      host_check(task_submit(runtime, ids, count, max_tokens, stops, stop_count, &task), "tembrisol_v2_qwen_task_submit") < 0) {
    ok = 0;
  }
  if (ok && image.tokens != 0) {
    /* The greedy choice of task_submit, in the form that carries images. */
    submit_vision_fn submit_vision = (submit_vision_fn)host_need("tembrisol_v2_qwen_task_submit_vision");
    const ImageInput input = {image.pixels, image.width, image.height, first_image_token, 1};
    if (host_check(submit_vision(runtime, ids, count, max_tokens, stops, stop_count, 0.0f, 1, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                            64, 0, 1, NULL, &input, 1, &task),
              "tembrisol_v2_qwen_task_submit_vision") < 0) {
      ok = 0;
    }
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
    if (host_check(engine_step(runtime, events, 16, &written), "tembrisol_v2_qwen_engine_step") < 0) {
      ok = 0;
      break;
    }
    for (uint64_t e = 0; e < written; ++e) {
      const EngineEvent* ev = &events[e];
      if (ev->kind == TEMBRISOL_EVENT_PROGRESS && ev->value == count && prompt_done == 0.0) {
        prompt_done = host_now_seconds();
      } else if (ev->kind == TEMBRISOL_EVENT_TOKEN) {
        /* A stop token ends the task: it is counted, not printed. */
        int stop = 0;
        for (uint64_t s = 0; s < stop_count; ++s) stop |= ev->value == stops[s];
        char text[256];
        if (!stop && token_text(model, ev->value, text, sizeof text) == 0) print_token_text(text);
        ++generated;
        last_token = host_now_seconds();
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
  free(image.pixels);
  free(ids);
  model_close(model);
  dlclose(lib);
  printf(ok ? "done\n" : "finished with errors\n");
  return ok ? 0 : 1;
}
