/*
 * Maps token indices of a prompt with image spans to three-axis rotary positions, and compares
 * span lists to bound prefix reuse. mrope_positions walks the spans in order and keeps a running
 * shift, so that positions after an image advance by its grid extent rather than by its token
 * count.
 */
#include "runtime/image_positions.h"

#include <algorithm>

namespace tembrisol::v2 {

MropePosition mrope_positions(const std::array<uint32_t, 4>& sections,
                              const std::vector<ImageSpan>& spans, uint64_t t) {
  MropePosition p;
  p.sections = sections;
  const bool no_sections = std::all_of(sections.begin(), sections.end(), [](uint32_t s) { return s == 0; });
  // With no images, or with all sections zero, every axis is just the token index.
  if (spans.empty() || no_sections) {
    p.temporal = p.row = p.column = static_cast<uint32_t>(t);
    return p;
  }
  uint64_t shift = 0;
  for (const ImageSpan& span : spans) {
    if (span.start > t) continue;
    if (image_span_covers(span, t)) {
      const uint64_t width = span.columns == 0 ? 1 : span.columns;
      const uint64_t local = t - span.start;
      p.temporal = static_cast<uint32_t>(span.start - shift);
      p.row = static_cast<uint32_t>(span.start + local / width - shift);
      p.column = static_cast<uint32_t>(span.start + local % width - shift);
      return p;
    }
    // A 3x4 image of 12 tokens adds 12 - 4 = 8 to the shift, so the token right after it sits at
    // start + 4.
    shift += span.count - std::min<uint64_t>(std::max(span.rows, span.columns), span.count);
  }
  p.temporal = p.row = p.column = static_cast<uint32_t>(t - shift);
  return p;
}

uint64_t first_image_span_difference(const std::vector<ImageSpan>& a,
                                     const std::vector<ImageSpan>& b, uint64_t limit) {
  uint64_t r = limit;
  auto scan = [&r](const std::vector<ImageSpan>& from, const std::vector<ImageSpan>& other) {
    for (const ImageSpan& span : from) {
      if (span.start >= r) continue;
      if (std::find(other.begin(), other.end(), span) == other.end()) r = span.start;
    }
  };
  // Both directions are scanned, so a span found only in b also lowers r.
  scan(a, b);
  scan(b, a);
  return r;
}

std::vector<ImageSpan> image_spans_before(const std::vector<ImageSpan>& spans, uint64_t tokens) {
  std::vector<ImageSpan> out;
  for (const ImageSpan& span : spans) {
    if (span.start < tokens) out.push_back(span);
  }
  return out;
}

}  // namespace tembrisol::v2
