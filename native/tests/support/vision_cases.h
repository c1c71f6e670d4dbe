// The vision fixtures of the shared references (vision/*.cases.jsonl): grid
// fits, encoded images and prompts holding images, with the pixels decoded
// from base64 RGB bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/forward_cases.h"

namespace tembrisol::test {

// The folder of the vision fixtures, "" when absent (tests skip then).
std::string vision_fixture_dir();

struct ResizeCase {
  std::string name;
  uint32_t width = 0, height = 0, min_tokens = 0, max_tokens = 0;
  uint32_t fitted_width = 0, fitted_height = 0, merged_columns = 0, merged_rows = 0, tokens = 0;
};
std::vector<ResizeCase> load_resize_cases(const std::string& path);

struct FixtureImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3 bytes, row-major
  uint64_t position = 0;     // prompt cases
  uint64_t image_id = 0;
  uint32_t merged_columns = 0, merged_rows = 0;
};

struct EncodeCase {
  std::string name;
  FixtureImage image;
  uint32_t tokens = 0;
  std::vector<float> embeddings;       // tokens x width, exact-GELU merger
  std::vector<float> embeddings_tanh;  // the tanh-GELU merger the library uses
};
std::vector<EncodeCase> load_encode_cases(const std::string& path);

struct PromptCase {
  ForwardCase forward;  // prompt ids, top8, greedy ids and their logits
  std::vector<FixtureImage> images;
  std::array<std::vector<uint32_t>, 3> rope_positions;  // temporal, row, column per prompt token
};
std::vector<PromptCase> load_prompt_cases(const std::string& path);

// (byte / 255 - mean) / std per channel, as float: the pixels a host hands
// the tower.
std::vector<float> normalise_pixels(const std::vector<uint8_t>& rgb, const float mean[3], const float std_dev[3]);

}  // namespace tembrisol::test
