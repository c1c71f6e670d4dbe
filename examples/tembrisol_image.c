/* A host program that generates a picture from a prompt with a diffusion
 * runtime of libtembrisol.so (loaded at run time) on the CPU backend and
 * writes it as a PNG file (libpng).
 *
 * The tower is three models: the caption encoder (a Qwen3 GGUF for Z-Image,
 * a Qwen3-VL one for Qwen-Image 2.1), the transformer folder and the
 * autoencoder folder (diffusers layout). --tower DIR names a folder holding
 * them as text_encoder.gguf, transformer/ and vae/. Without a tower it writes
 * a tiny one with random weights (--tiny z-image or qwen-image) into
 * --model-dir and runs on it at 64 x 64. The prompt is wrapped in the
 * encoder's chat turn (<|im_start|>user ... <|im_start|>assistant) when its
 * vocabulary has those tokens. One progress line per step and one for the
 * autoencoder's decode; steps and shift default to the tower's own values.
 *
 * usage: tembrisol_image [--help] [--library PATH] [--tower DIR |
 *                        --text-encoder PATH --transformer DIR
 *                        --autoencoder DIR | --tiny KIND] [--model-dir DIR]
 *                        [--prompt TEXT] [--width N] [--height N]
 *                        [--steps N] [--shift X] [--seed N]
 *                        [--caption-drop N] [--image-max-size N]
 *                        [--image-reserve] [--rgb] [--out FILE.png]
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host_args.h"
#include "host_library.h"
#include "image_file.h"
#include "tembrisol.h"
#include "tiny_towers.h"

typedef int (*backend_fn)(int);
typedef int (*open_fn)(const char*, TembrisolV2Model**);
typedef void (*close_fn)(TembrisolV2Model*);
typedef int (*tokenize_fn)(const TembrisolV2Model*, const char*, uint32_t*, uint64_t, uint64_t*);
typedef int (*token_id_fn)(const TembrisolV2Model*, const char*, uint32_t*);
typedef int (*create_fn)(const TembrisolV2Model*, const TembrisolV2Model*, const TembrisolV2Model*, int32_t, uint32_t,
                         uint32_t, uint32_t, uint32_t, DiffusionRuntime**);
typedef int (*info_fn)(const DiffusionRuntime*, DiffusionInfo*);
typedef void (*destroy_fn)(DiffusionRuntime*);
typedef int (*generate_fn)(DiffusionRuntime*, const uint32_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, float,
                           uint64_t, const float*, TembrisolDiffusionProgress, void*, uint8_t*);

/* The flags' ranges; the library refuses what the tower cannot take inside
 * them (Qwen-Image sides that are not multiples of 32, past its limits).
 * Every tower's sides are multiples of 16, checked before anything loads. */
enum { kSideMultiple = 16, kMaxSide = 16384, kMaxSteps = 1000, kMaxCaptionDrop = 1000000 };
static const double kMaxShift = 100.0;

static void print_usage(FILE* out) {
  fprintf(out,
          "usage: tembrisol_image [options]\n"
          "\n"
          "Generates a picture from --prompt with a Z-Image or Qwen-Image 2.1 tower on the CPU\n"
          "backend and writes it as a PNG file, with a line per step and one for the decode.\n"
          "Without a tower it writes a tiny one with random weights (its picture is noise) into\n"
          "--model-dir and runs on it at 64 x 64.\n"
          "\n"
          "options:\n"
          "  --help               this text\n"
          "  --library PATH       the library to load (default: libtembrisol.so beside this\n"
          "                       program, in ../native/ or ../lib/, else the loader's search)\n"
          "  --tower DIR          a folder holding text_encoder.gguf, transformer/ and vae/\n"
          "  --text-encoder PATH  the caption encoder GGUF (Qwen3 for Z-Image, Qwen3-VL for\n"
          "                       Qwen-Image 2.1), in place of the tower's\n"
          "  --transformer DIR    the transformer folder (diffusers layout), in place of the tower's\n"
          "  --autoencoder DIR    the autoencoder folder (diffusers layout), in place of the tower's\n"
          "  --tiny KIND          without a tower: the tiny tower to write, z-image (default) or\n"
          "                       qwen-image\n"
          "  --model-dir DIR      where the tiny tower goes (default: tiny-z-image, tiny-qwen-image)\n"
          "  --prompt TEXT        what to draw\n"
          "  --width N, --height N  the picture's size, multiples of %d from %d to %d (Qwen-Image\n"
          "                       2.1: of 32; default: 512 x 512, 64 x 64 on a tiny tower)\n"
          "  --steps N            diffusion steps, 1 to %d (default: the tower's)\n"
          "  --shift X            the schedule's shift, 0 to %g (default: the tower's; Qwen-Image\n"
          "                       derives it from the picture's size when it is 0)\n"
          "  --seed N             the noise's seed, 0 to 2^64 - 1 (default: 0)\n"
          "  --caption-drop N     leading prompt tokens left out of the caption, 0 to %d\n"
          "                       (Qwen-Image only)\n"
          "  --image-max-size N   the largest side the runtime is created for, 1 to %d (default:\n"
          "                       the tower's)\n"
          "  --image-reserve      reserve the workspace for the largest size at creation\n"
          "  --rgb                write three channels only (a Qwen-Image 2.1 autoencoder gives a\n"
          "                       fourth, written as the PNG's alpha channel)\n"
          "  --out FILE.png       the picture's file, a PNG whose name ends in .png (default:\n"
          "                       image.png)\n",
          kSideMultiple, kSideMultiple, kMaxSide, kMaxSteps, kMaxShift, kMaxCaptionDrop, kMaxSide);
}

struct progress {
  double start;
  double last;
  int skips_last_step; /* the schedule's last step changes nothing */
  unsigned width, height;
};

static int report_step(void* user, int step, int steps) {
  struct progress* p = user;
  const double now = host_now_seconds();
  if (step == 0) {
    printf("prompt encoded in %.2f s\n", now - p->start);
  } else {
    printf("step %d/%d  %.2f s\n", step, steps, now - p->last);
    /* The last step of a schedule that ends with two equal sigmas is not
     * evaluated, and the library reports only evaluated steps. */
    if (p->skips_last_step && step == steps - 1) {
      printf("step %d/%d  0.00 s (the schedule's last two sigmas are equal: nothing to do)\n", steps, steps);
      step = steps;
    }
    if (step == steps) printf("decoding the latents into %ux%u pixels with the autoencoder\n", p->width, p->height);
  }
  fflush(stdout);
  p->last = now;
  return 0;
}

static TembrisolV2Model* open_model(open_fn open, const char* path) {
  TembrisolV2Model* model = NULL;
  if (open(path, &model) != 0) {
    fprintf(stderr, "opening %s failed: %s\n", path, host_last_error());
    return NULL;
  }
  return model;
}

/* The prompt's token ids (malloc'd), in the encoder's chat turn when its
 * vocabulary has the turn tokens. */
static uint32_t* tokenize_prompt(tokenize_fn tokenize, token_id_fn token_id, const TembrisolV2Model* encoder,
                                 const char* prompt, uint64_t* count) {
  uint32_t start = 0, end = 0;
  const char* text = prompt;
  char* wrapped = NULL;
  if (token_id(encoder, "<|im_start|>", &start) == 0 && token_id(encoder, "<|im_end|>", &end) == 0) {
    static const char head[] = "<|im_start|>user\n";
    static const char tail[] = "<|im_end|>\n<|im_start|>assistant\n";
    wrapped = malloc(strlen(head) + strlen(prompt) + strlen(tail) + 1);
    if (wrapped == NULL) return NULL;
    sprintf(wrapped, "%s%s%s", head, prompt, tail);
    text = wrapped;
  }
  uint32_t* ids = NULL;
  if (tokenize(encoder, text, NULL, 0, count) == 0 || *count > 0) {
    ids = malloc((size_t)(*count ? *count : 1) * sizeof *ids);
    if (ids != NULL && tokenize(encoder, text, ids, *count, count) != 0) {
      fprintf(stderr, "tokenize failed: %s\n", host_last_error());
      free(ids);
      ids = NULL;
    }
  }
  free(wrapped);
  return ids;
}

/* The output file can be written: an existing file that is writable, or a
 * new name in a folder that is. Checked before any model is opened. */
static int check_output_path(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "--out %s is a folder; name a .png file\n", path);
      return -1;
    }
    if (access(path, W_OK) != 0) {
      fprintf(stderr, "cannot write --out %s: %s\n", path, strerror(errno));
      return -1;
    }
    return 0;
  }
  char folder[4096];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash == NULL) {
    snprintf(folder, sizeof folder, ".");
  } else if (slash == folder) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "cannot write --out %s: the folder %s does not exist\n", path, folder);
    return -1;
  }
  if (access(folder, W_OK | X_OK) != 0) {
    fprintf(stderr, "cannot write --out %s: the folder %s is not writable (%s)\n", path, folder, strerror(errno));
    return -1;
  }
  return 0;
}

/* The file is written as PNG whatever its name: a name that says otherwise
 * is refused. */
static int names_png(const char* path) {
  const size_t length = strlen(path);
  return length >= 4 && strcasecmp(path + length - 4, ".png") == 0;
}

static int write_tiny_z_image(const char* folder) { return write_tiny_tower(folder, kTinyZImage); }
static int write_tiny_qwen_image(const char* folder) { return write_tiny_tower(folder, kTinyQwenImage); }

/* Keeps the first three of four interleaved channels. */
static void drop_fourth_channel(uint8_t* pixels, uint64_t count) {
  for (uint64_t p = 0; p < count; ++p) memmove(pixels + 3 * p, pixels + 4 * p, 3);
}

int main(int argc, char** argv) {
  const char* library = NULL;
  const char* tower = NULL;
  const char* tiny = "z-image";
  const char* model_dir = NULL;
  const char* encoder_path = NULL;
  const char* transformer_path = NULL;
  const char* autoencoder_path = NULL;
  const char* prompt = "a lighthouse on a rocky cliff at dusk, oil painting";
  const char* out_path = "image.png";
  uint64_t width = 0, height = 0, steps = 0, caption_drop = 0, max_size = 0, seed = 0;
  double shift = 0.0;
  int shift_given = 0, reserve = 0, rgb_only = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const int has_value = i + 1 < argc;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      print_usage(stdout);
      return 0;
    } else if (strcmp(a, "--library") == 0 && has_value) {
      library = argv[++i];
    } else if (strcmp(a, "--tower") == 0 && has_value) {
      tower = argv[++i];
    } else if (strcmp(a, "--tiny") == 0 && has_value) {
      tiny = argv[++i];
    } else if (strcmp(a, "--model-dir") == 0 && has_value) {
      model_dir = argv[++i];
    } else if (strcmp(a, "--text-encoder") == 0 && has_value) {
      encoder_path = argv[++i];
    } else if (strcmp(a, "--transformer") == 0 && has_value) {
      transformer_path = argv[++i];
    } else if (strcmp(a, "--autoencoder") == 0 && has_value) {
      autoencoder_path = argv[++i];
    } else if (strcmp(a, "--prompt") == 0 && has_value) {
      prompt = argv[++i];
    } else if (strcmp(a, "--width") == 0 && has_value) {
      if (host_parse_multiple(a, argv[++i], kSideMultiple, kSideMultiple, kMaxSide, &width) != 0) {
        return HOST_USAGE_ERROR;
      }
    } else if (strcmp(a, "--height") == 0 && has_value) {
      if (host_parse_multiple(a, argv[++i], kSideMultiple, kSideMultiple, kMaxSide, &height) != 0) {
        return HOST_USAGE_ERROR;
      }
    } else if (strcmp(a, "--steps") == 0 && has_value) {
      if (host_parse_whole(a, argv[++i], 1, kMaxSteps, &steps) != 0) return HOST_USAGE_ERROR;
    } else if (strcmp(a, "--shift") == 0 && has_value) {
      if (host_parse_number(a, argv[++i], 0.0, kMaxShift, &shift) != 0) return HOST_USAGE_ERROR;
      shift_given = 1;
    } else if (strcmp(a, "--seed") == 0 && has_value) {
      if (host_parse_whole(a, argv[++i], 0, UINT64_MAX, &seed) != 0) return HOST_USAGE_ERROR;
    } else if (strcmp(a, "--caption-drop") == 0 && has_value) {
      if (host_parse_whole(a, argv[++i], 0, kMaxCaptionDrop, &caption_drop) != 0) return HOST_USAGE_ERROR;
    } else if (strcmp(a, "--image-max-size") == 0 && has_value) {
      if (host_parse_whole(a, argv[++i], 1, kMaxSide, &max_size) != 0) return HOST_USAGE_ERROR;
    } else if (strcmp(a, "--image-reserve") == 0) {
      reserve = 1;
    } else if (strcmp(a, "--rgb") == 0) {
      rgb_only = 1;
    } else if (strcmp(a, "--out") == 0 && has_value) {
      out_path = argv[++i];
    } else {
      fprintf(stderr, "unknown option or missing value: %s\n\n", a);
      print_usage(stderr);
      return HOST_USAGE_ERROR;
    }
  }
  const int named = tower != NULL || encoder_path != NULL || transformer_path != NULL || autoencoder_path != NULL;
  enum TinyTower tiny_kind = kTinyZImage;
  if (!named) {
    if (strcmp(tiny, "z-image") == 0) {
      tiny_kind = kTinyZImage;
    } else if (strcmp(tiny, "qwen-image") == 0) {
      tiny_kind = kTinyQwenImage;
    } else {
      fprintf(stderr, "--tiny %s: the tiny towers are z-image and qwen-image\n", tiny);
      return HOST_USAGE_ERROR;
    }
    if (model_dir == NULL) model_dir = tiny_kind == kTinyZImage ? "tiny-z-image" : "tiny-qwen-image";
    tower = model_dir;
    if (width == 0) width = 64;
    if (height == 0) height = 64;
  }
  if (width == 0) width = 512;
  if (height == 0) height = 512;
  static char paths[3][4096];
  if (tower != NULL) {
    snprintf(paths[0], sizeof paths[0], "%s/text_encoder.gguf", tower);
    snprintf(paths[1], sizeof paths[1], "%s/transformer", tower);
    snprintf(paths[2], sizeof paths[2], "%s/vae", tower);
    if (encoder_path == NULL) encoder_path = paths[0];
    if (transformer_path == NULL) transformer_path = paths[1];
    if (autoencoder_path == NULL) autoencoder_path = paths[2];
  }
  if (encoder_path == NULL || transformer_path == NULL || autoencoder_path == NULL) {
    fprintf(stderr, "name the whole tower: --tower DIR, or --text-encoder, --transformer and --autoencoder\n");
    return HOST_USAGE_ERROR;
  }
  if (check_output_path(out_path) != 0) return 1;
  if (!names_png(out_path)) {
    fprintf(stderr, "--out %s: the host writes PNG files only; give a name ending in .png\n", out_path);
    return HOST_USAGE_ERROR;
  }

  void* lib = host_load_library(library);
  if (lib == NULL) return 1;
  if (!named && host_tiny_model(model_dir, "vae/config.json",
                                tiny_kind == kTinyZImage ? write_tiny_z_image : write_tiny_qwen_image,
                                tiny_kind == kTinyZImage ? "Z-Image tower" : "Qwen-Image 2.1 tower") != 0) {
    return 1;
  }
  backend_fn select_backend = (backend_fn)host_need("tembrisol_backend_select");
  open_fn open = (open_fn)host_need("tembrisol_v2_model_open");
  close_fn close = (close_fn)host_need("tembrisol_v2_model_close");
  tokenize_fn tokenize = (tokenize_fn)host_need("tembrisol_v2_tokenize");
  token_id_fn token_id = (token_id_fn)host_need("tembrisol_v2_token_id");
  create_fn create = (create_fn)host_need("tembrisol_v2_diffusion_create");
  info_fn info = (info_fn)host_need("tembrisol_v2_diffusion_info");
  destroy_fn destroy = (destroy_fn)host_need("tembrisol_v2_diffusion_destroy");
  generate_fn generate = (generate_fn)host_need("tembrisol_v2_diffusion_generate");
  select_backend(1);

  int status = 1;
  TembrisolV2Model* models[3] = {open_model(open, encoder_path), NULL, NULL};
  if (models[0]) models[1] = open_model(open, transformer_path);
  if (models[1]) models[2] = open_model(open, autoencoder_path);
  DiffusionRuntime* runtime = NULL;
  uint32_t* tokens = NULL;
  uint8_t* image = NULL;
  uint64_t count = 0;
  if (!models[2]) goto done;
  tokens = tokenize_prompt(tokenize, token_id, models[0], prompt, &count);
  if (tokens == NULL || count == 0) {
    fprintf(stderr, "the prompt gives no tokens\n");
    goto done;
  }
  /* Flags: resident weights, the workspace for the full size on request. */
  if (create(models[0], models[1], models[2], 0, (uint32_t)max_size, (uint32_t)max_size, (uint32_t)count,
             reserve ? 32u : 0u, &runtime) != 0) {
    fprintf(stderr, "creating the diffusion runtime failed: %s\n", host_last_error());
    goto done;
  }
  DiffusionInfo tower_info;
  if (info(runtime, &tower_info) != 0) {
    fprintf(stderr, "diffusion info failed: %s\n", host_last_error());
    goto done;
  }
  if (steps == 0) steps = tower_info.default_steps;
  if (!shift_given) shift = (double)tower_info.default_shift;
  image = malloc((size_t)width * height * tower_info.image_channels);
  if (image == NULL) {
    fprintf(stderr, "out of memory for a %llux%llu image\n", (unsigned long long)width, (unsigned long long)height);
    goto done;
  }
  printf("prompt: %llu tokens; %llux%llu, %llu steps, shift %g, seed %llu\n", (unsigned long long)count,
         (unsigned long long)width, (unsigned long long)height, (unsigned long long)steps, shift,
         (unsigned long long)seed);
  struct progress progress;
  progress.start = progress.last = host_now_seconds();
  /* Z-Image (a tower with a shift of its own) ends its schedule of two or
   * more steps with two zero sigmas. */
  progress.skips_last_step = tower_info.default_shift > 0.0f && steps >= 2;
  progress.width = (unsigned)width;
  progress.height = (unsigned)height;
  if (generate(runtime, tokens, count, (uint32_t)caption_drop, (uint32_t)width, (uint32_t)height, (uint32_t)steps,
               (float)shift, seed, NULL, report_step, &progress, image) != 0) {
    fprintf(stderr, "generation failed: %s\n", host_last_error());
    goto done;
  }
  const double finished = host_now_seconds();
  printf("decoded in %.2f s; generated in %.2f s\n", finished - progress.last, finished - progress.start);
  uint32_t channels = tower_info.image_channels;
  if (rgb_only && channels == 4) {
    drop_fourth_channel(image, (uint64_t)width * height);
    channels = 3;
  }
  char error[512];
  if (write_image_png(out_path, image, (uint32_t)width, (uint32_t)height, channels, error, sizeof error) != 0) {
    fprintf(stderr, "%s\n", error);
    goto done;
  }
  printf("wrote %s (%ux%u, %s)\n", out_path, (unsigned)width, (unsigned)height,
         channels == 4 ? "RGBA: the autoencoder's fourth channel as alpha" : channels == 3 ? "RGB" : "gray");
  status = 0;
done:
  free(image);
  free(tokens);
  destroy(runtime);
  for (int m = 2; m >= 0; --m) {
    if (models[m]) close(models[m]);
  }
  dlclose(lib);
  return status;
}
