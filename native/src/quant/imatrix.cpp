/*
 * Parses the legacy importance-matrix layout: a u32 entry count, then per entry a u32 name length,
 * the name, two u32 fields whose second is the value count, and that many f32 values. Every count
 * is range-checked and, when the file size is known, weighed against the bytes still left before
 * any value is read. Values then arrive in bounded pieces, negative and NaN ones become 0, and a
 * map is returned only once all entries have parsed.
 */
#include "quant/imatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <filesystem>

namespace tembrisol::v2 {

namespace {

constexpr int32_t kMaxEntries = 1000000;
constexpr int32_t kMaxNameLength = 4096;
// 2^20 values, 4 MiB per piece, caps each growth step of the value vector.
constexpr uint64_t kValuesPerRead = uint64_t{1} << 20;

// Reads exactly n bytes; false on a short read.
bool read_bytes(std::ifstream& in, void* out, std::size_t n) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

bool read_u32(std::ifstream& in, uint32_t& out) {
  unsigned char b[4];
  if (!read_bytes(in, b, 4)) return false;
  // Assembled little-endian, giving the same result on any host byte order.
  out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

}  // namespace

ImportanceMatrix read_imatrix_dat(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw std::runtime_error("cannot open imatrix file " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("cannot open imatrix file " + path);

  // The file size bounds every length field, so a corrupted value count is
  // refused before anything is allocated for it.
  const auto file_size = std::filesystem::file_size(path, ec);
  // When the size cannot be read, as for a pipe, the bound becomes the largest value and only the
  // short-read checks stop a bad count.
  const uint64_t size = ec ? UINT64_MAX : uint64_t(file_size);

  uint32_t raw_count = 0;
  if (!read_u32(in, raw_count)) throw std::runtime_error("imatrix file is empty: " + path);
  if (raw_count == 0x46554747u) {
    throw std::runtime_error(path +
                             " is a GGUF-format imatrix; this loader reads the legacy .dat "
                             "format (llama-imatrix --output-format dat)");
  }
  // Words of 2^31 and above turn negative here and fail the count < 1 test.
  const int32_t count = static_cast<int32_t>(raw_count);
  if (count < 1 || count > kMaxEntries) {
    throw std::runtime_error(path + " does not look like an imatrix file");
  }

  const std::string truncated = "truncated imatrix entry in " + path;
  uint64_t position = 4;
  ImportanceMatrix matrix;
  std::string name;
  for (int32_t e = 0; e < count; ++e) {
    uint32_t raw_length = 0;
    if (!read_u32(in, raw_length)) throw std::runtime_error(truncated);
    const int32_t length = static_cast<int32_t>(raw_length);
    if (length < 1 || length > kMaxNameLength) throw std::runtime_error(truncated);
    name.resize(std::size_t(length));
    if (!read_bytes(in, name.data(), name.size())) throw std::runtime_error(truncated);
    uint32_t calls = 0, n = 0;
    if (!read_u32(in, calls) || !read_u32(in, n) || n == 0) throw std::runtime_error(truncated);
    position += 12 + uint64_t(length);
    const uint64_t value_bytes = uint64_t(n) * 4;
    // Written as a subtraction so that position + value_bytes cannot wrap. With size 100 and
    // position 60, n = 20 needs 80 bytes against 40 left and is refused.
    if (position > size || value_bytes > size - position) throw std::runtime_error(truncated);
    // Grown as the values arrive: a pipe has no size to check the count
    // against, and a corrupted count must not allocate ahead of the data.
    std::vector<float> values;
    for (uint64_t done = 0; done < n;) {
      const uint64_t piece = std::min<uint64_t>(n - done, kValuesPerRead);
      values.resize(std::size_t(done + piece));
      if (!read_bytes(in, values.data() + done, std::size_t(piece) * 4)) {
        throw std::runtime_error(truncated);
      }
      done += piece;
    }
    position += value_bytes;
    for (float& v : values) {
      if (std::isnan(v) || v < 0.0f) v = 0.0f;
    }
    // A name seen twice keeps only its later values.
    matrix[name] = std::move(values);
  }
  return matrix;
}

// Swapping with a temporary empty map destroys the old contents along with the temporary.
void free_importance_matrix(ImportanceMatrix& matrix) { ImportanceMatrix().swap(matrix); }

}  // namespace tembrisol::v2
