/*
 * Parses and checks a safetensors shard header. The first eight bytes give the little-endian
 * length of a JSON object; that object is parsed and walked member by member into entries holding
 * a GGML type id, an innermost-first shape and an absolute byte range. Each entry's dtype, shape
 * overflow and byte range are checked before it is kept. The out parameters are assigned only
 * after every member passes, so a throw leaves the caller's vector as it was.
 */
#include "model/safetensors.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quant/ggml_types.h"
#include "text/json.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  // Walking from the last byte down, each shift moves earlier bytes up, so p[0] lands lowest:
  // bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void read_safetensors_header(std::vector<SafetensorsEntry>& entries, uint64_t& data_start,
                             const uint8_t* bytes, uint64_t byte_count) {
  if (bytes == nullptr || byte_count < 8) fail("not a safetensors file: too short");
  const uint64_t header_length = read_u64_le(bytes);
  if (header_length > byte_count - 8) fail("safetensors header runs past the end of the file");

  const JsonValue header =
      parse_json(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(header_length));
  if (header.kind != JsonKind::Object) fail("safetensors header is not a JSON object");

  const uint64_t start = 8 + header_length;
  const uint64_t available = byte_count - start;

  std::vector<SafetensorsEntry> out;
  out.reserve(header.members.size());
  for (const auto& [name, member] : header.members) {
    if (name == "__metadata__") continue;
    if (member.kind != JsonKind::Object) fail("safetensors entry is not an object: " + name);

    const JsonValue& dtype = json_member(member, "dtype");
    const std::string dtype_text = dtype.kind == JsonKind::String ? dtype.string_value : "";
    uint32_t type = 0;
    uint64_t element_size = 0;
    if (dtype_text == "BF16") {
      type = static_cast<uint32_t>(GgmlType::BF16);
      element_size = 2;
    } else if (dtype_text == "F16") {
      type = static_cast<uint32_t>(GgmlType::F16);
      element_size = 2;
    } else if (dtype_text == "F32") {
      type = static_cast<uint32_t>(GgmlType::F32);
      element_size = 4;
    } else {
      fail("unsupported safetensors dtype \"" + dtype_text +
           "\" (the runtime reads BF16, F16 and F32; quantized HF checkpoints are not supported "
           "on this path)");
    }

    const JsonValue& shape = json_member(member, "shape");
    if (shape.kind != JsonKind::Array) fail("safetensors entry has no shape: " + name);
    SafetensorsEntry entry;
    entry.name = name;
    entry.type = type;
    entry.shape.reserve(shape.elements.size());
    uint64_t count = 1;
    for (const JsonValue& dim : shape.elements) {
      if (dim.kind != JsonKind::Number) fail("safetensors shape is not numeric: " + name);
      const uint64_t d = json_uint(dim, 0);
      // Tests before multiplying so count cannot wrap; a zero dimension skips the test and makes
      // count 0, which is an empty tensor.
      if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d) {
        fail("safetensors shape overflows: " + name);
      }
      count *= d;
      entry.shape.push_back(d);
    }
    // The byte count must fit as well: otherwise a huge shape could wrap to
    // a small size that happens to match the data range.
    if (count > std::numeric_limits<uint64_t>::max() / element_size) {
      fail("safetensors shape overflows: " + name);
    }
    entry.rank_above_four = entry.shape.size() > 4 ? 1 : 0;
    // Headers list the outermost dimension first; reversing gives innermost first, so [4096,
    // 11008] becomes [11008, 4096].
    std::reverse(entry.shape.begin(), entry.shape.end());

    const JsonValue& offsets = json_member(member, "data_offsets");
    if (offsets.kind != JsonKind::Array || offsets.elements.size() != 2) {
      fail("safetensors entry has no data_offsets: " + name);
    }
    const uint64_t begin = json_uint(offsets.elements[0], 0);
    const uint64_t end = json_uint(offsets.elements[1], 0);
    if (end < begin) fail("safetensors data_offsets are inverted: " + name);
    // Offsets are relative to the data start, so checking both ends against the bytes after the
    // header keeps offset + size inside the buffer.
    if (begin > available || end > available) {
      fail("safetensors tensor lies outside the file: " + name);
    }
    // This product cannot wrap because of the check above; a BF16 tensor of shape [2, 3] must span
    // exactly 12 bytes.
    if (end - begin != count * element_size) {
      fail("safetensors tensor byte range does not match its shape: " + name);
    }
    entry.offset = start + begin;
    entry.size = end - begin;
    out.push_back(std::move(entry));
  }
  entries = std::move(out);
  data_start = start;
}

}  // namespace tembrisol::v2
