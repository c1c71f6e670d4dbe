/*
 * Reads the shared vision fixtures, one JSON object per line, into ResizeCase, EncodeCase and
 * PromptCase records. load_lines drives each file and tags any parse error with the path and line
 * number. image_of decodes the base64 RGB bytes and checks them against width x height x 3.
 * normalise_pixels turns those bytes into the float pixels the encoder takes.
 */
#include "support/vision_cases.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support/test_paths.h"
#include "text/json.h"

namespace tembrisol::test {

namespace {

using v2::JsonKind;
using v2::JsonValue;

// Rejects values that are not numbers, and negative values; any fraction is cut off by the cast.
uint32_t u32_of(const JsonValue& doc, const char* key) {
  const JsonValue& v = v2::json_member(doc, key);
  if (v.kind != JsonKind::Number || v.number < 0) throw std::runtime_error(std::string("expected a count: ") + key);
  return static_cast<uint32_t>(v.number);
}

// Accumulates 6 bits per character and emits a byte whenever 8 or more are pending, so four
// characters (24 bits) give three bytes. Bits shifted past the top of the 32-bit word are never
// needed, because at most 13 bits are still unread.
std::vector<uint8_t> base64_bytes(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the input; any leftover bits short of a byte are dropped.
    if (c == '=') break;
    const int v = value(c);
    // Whitespace and any character outside the alphabet are rejected.
    if (v < 0) throw std::runtime_error("bad base64 text");
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

FixtureImage image_of(const JsonValue& doc) {
  FixtureImage image;
  image.width = u32_of(doc, "width");
  image.height = u32_of(doc, "height");
  image.rgb = base64_bytes(v2::json_member(doc, "rgb_b64").string_value);
  // The width is cast to size_t before multiplying, so large sides do not wrap in 32 bits. An 8 x
  // 8 image needs 192 bytes.
  if (image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3) {
    throw std::runtime_error("pixel bytes do not match the size");
  }
  // position and image_id are optional and stay 0 when absent.
  if (v2::json_has_member(doc, "position")) image.position = v2::json_uint(v2::json_member(doc, "position"), 0);
  if (v2::json_has_member(doc, "image_id")) image.image_id = v2::json_uint(v2::json_member(doc, "image_id"), 0);
  image.merged_columns = u32_of(doc, "merged_columns");
  image.merged_rows = u32_of(doc, "merged_rows");
  return image;
}

// Rows of floats flattened.
std::vector<float> floats_of(const JsonValue& rows) {
  std::vector<float> out;
  for (const JsonValue& row : rows.elements) {
    for (const JsonValue& v : row.elements) out.push_back(static_cast<float>(v.number));
  }
  return out;
}

template <typename Case>
std::vector<Case> load_lines(const std::string& path, const std::function<Case(const JsonValue&)>& parse) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Case> cases;
  std::string line;
  // Blank lines still advance the counter, so error messages name the line as it appears in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      cases.push_back(parse(v2::parse_json(line.data(), line.size())));
    } catch (const std::exception& e) {
      // Any failure is rethrown as runtime_error with the path and line prefixed; the original
      // exception type is lost.
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + e.what());
    }
  }
  return cases;
}

}  // namespace

// Returns "" when no shared folder is set or resize.cases.jsonl is missing. The folder it returns
// ends in a slash, so callers append file names directly.
std::string vision_fixture_dir() {
  const std::string shared = shared_dir();
  if (shared.empty()) return "";
  const std::string dir = shared + "/fixtures/vision/";
  return std::filesystem::exists(dir + "resize.cases.jsonl") ? dir : "";
}

std::vector<ResizeCase> load_resize_cases(const std::string& path) {
  return load_lines<ResizeCase>(path, [](const JsonValue& doc) {
    ResizeCase c;
    c.name = v2::json_member(doc, "name").string_value;
    c.width = u32_of(doc, "width");
    c.height = u32_of(doc, "height");
    c.min_tokens = u32_of(doc, "min_tokens");
    c.max_tokens = u32_of(doc, "max_tokens");
    const JsonValue& e = v2::json_member(doc, "expected");
    c.fitted_width = u32_of(e, "width");
    c.fitted_height = u32_of(e, "height");
    c.merged_columns = u32_of(e, "merged_columns");
    c.merged_rows = u32_of(e, "merged_rows");
    c.tokens = u32_of(e, "tokens");
    return c;
  });
}

std::vector<EncodeCase> load_encode_cases(const std::string& path) {
  return load_lines<EncodeCase>(path, [](const JsonValue& doc) {
    EncodeCase c;
    c.name = v2::json_member(doc, "name").string_value;
    c.image = image_of(doc);
    c.tokens = u32_of(doc, "tokens");
    c.embeddings = floats_of(v2::json_member(doc, "embeddings"));
    c.embeddings_tanh = floats_of(v2::json_member(doc, "embeddings_tanh_merger"));
    // Both embedding variants must be non-empty and the same length. That length must divide
    // evenly by the token count, which gives the per-token width.
    if (c.embeddings.empty() || c.embeddings.size() != c.embeddings_tanh.size() || c.embeddings.size() % c.tokens != 0) {
      throw std::runtime_error("embeddings do not match the token count");
    }
    return c;
  });
}

std::vector<PromptCase> load_prompt_cases(const std::string& path) {
  return load_lines<PromptCase>(path, [](const JsonValue& doc) {
    PromptCase c;
    c.forward = parse_forward_case(doc);
    for (const JsonValue& image : v2::json_member(doc, "images").elements) c.images.push_back(image_of(image));
    const JsonValue& rope = v2::json_member(doc, "rope_positions");
    // Exactly three rows are needed, one per rope axis; each row is read element by element
    // without a range check.
    if (v2::json_size(rope) != 3) throw std::runtime_error("expected three rows of rope positions");
    for (int axis = 0; axis < 3; ++axis) {
      for (const JsonValue& v : rope.elements[axis].elements) {
        c.rope_positions[axis].push_back(static_cast<uint32_t>(v.number));
      }
    }
    return c;
  });
}

// Bytes are interleaved RGB, so i % 3 picks the channel. With mean 0.5 and std 0.5, byte 255
// becomes (1 − 0.5)/0.5 = 1 and byte 0 becomes −1.
std::vector<float> normalise_pixels(const std::vector<uint8_t>& rgb, const float mean[3], const float std_dev[3]) {
  std::vector<float> out(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) {
    const int c = static_cast<int>(i % 3);
    out[i] = (static_cast<float>(rgb[i]) * (1.0f / 255.0f) - mean[c]) / std_dev[c];
  }
  return out;
}

}  // namespace tembrisol::test
