// Tiny mmproj vision projectors (architecture "clip", projector type
// "qwen3vl_merger") for tests: the tensor names, dimension order and
// metadata keys of a Qwen3-VL projector, deterministic weights of a scale
// that keeps activations near 1.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace tembrisol::test {

struct TinyVisionSpec {
  std::string architecture = "clip";
  std::string projector_type = "qwen3vl_merger";
  bool has_vision_encoder = true;
  uint32_t patch_size = 4;
  uint32_t image_size = 16;  // a 4 x 4 learned position table
  uint32_t width = 32;       // embedding_length
  uint32_t heads = 2;
  uint32_t ffn = 64;
  uint32_t blocks = 2;
  uint32_t merge = 2;
  uint32_t projection = 64;  // the language model's width
  float epsilon = 1e-6f;
  std::vector<float> mean{0.5f, 0.5f, 0.5f};
  std::vector<float> std_dev{0.5f, 0.5f, 0.5f};
  std::vector<bool> deepstack;  // "clip.vision.is_deepstack_layers"; empty: not written
  bool second_frame = true;     // "v.patch_embd.weight.1"
  // GGML type of the block and merger matrices: 0 F32, 1 F16, 8 Q8_0, 30 BF16.
  uint32_t matrix_type = 0;
  // Per tensor name, a type in place of the above (any type tiny_encode
  // writes), kept where the rows are whole blocks of it.
  std::map<std::string, uint32_t> types;
  uint32_t seed = 7;
  std::set<std::string> omit;
  std::map<std::string, std::vector<uint64_t>> reshape;  // dims innermost first
};

GgufWriter tiny_vision_writer(const TinyVisionSpec& spec);

// Writes the projector into the test's temporary folder; returns its path.
std::string write_tiny_vision(const TinyVisionSpec& spec, const std::string& file_name);

}  // namespace tembrisol::test
