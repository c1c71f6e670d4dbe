// Three-axis rotary positions of a prompt with image spans, and the
// comparisons of image-span lists that bound prefix reuse.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/engine/sequence_records.h"

namespace tembrisol::v2 {

// A run of `tokens` tokens starting at `start` ends at or before `limit`,
// tested without forming start + tokens (a huge start must not wrap).
inline bool image_span_fits(uint64_t start, uint64_t tokens, uint64_t limit) {
  return start <= limit && tokens <= limit - start;
}

// Token `t` is one of the span's image tokens.
inline bool image_span_covers(const ImageSpan& span, uint64_t t) {
  return t >= span.start && t - span.start < span.count;
}

struct MropePosition {
  uint32_t temporal = 0;
  uint32_t row = 0;
  uint32_t column = 0;
  std::array<uint32_t, 4> sections{};  // the model's rotary section sizes
};

// Positions of token t: inside an image, the image's first position plus the
// token's row and column in the merged grid; after an image, positions move
// on by max(rows, columns) instead of its token count.
MropePosition mrope_positions(const std::array<uint32_t, 4>& sections,
                              const std::vector<ImageSpan>& spans, uint64_t token);

// The first position below limit where an image of one list has no identical
// image in the other; limit when none.
uint64_t first_image_span_difference(const std::vector<ImageSpan>& a,
                                     const std::vector<ImageSpan>& b, uint64_t limit);

// The spans that start before `tokens`, in order.
std::vector<ImageSpan> image_spans_before(const std::vector<ImageSpan>& spans, uint64_t tokens);

}  // namespace tembrisol::v2
