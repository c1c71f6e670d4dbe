/*
 * Builds a GGUF file in memory. Metadata setters append encoded key/value bytes to one buffer in
 * call order, tensor() records specs, and bytes() lays out the header, the metadata, the tensor
 * infos and then the data at aligned offsets. omit only filters keys added after it, so it must
 * come before the matching setter. alignment() both changes the layout and writes
 * general.alignment at that point in the metadata order. data_start and tensor_offsets recompute
 * the layout from the current state on each call, so they match bytes() only when nothing is added
 * in between.
 */
#include "support/gguf_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tembrisol::test {

void ByteSink::raw(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  bytes.insert(bytes.end(), b, b + n);
}

namespace {
template <typename T, typename Put>
std::vector<uint8_t> encode_array(uint32_t type, const std::vector<T>& values, Put put) {
  ByteSink s;
  s.u32(type);
  s.u64(values.size());
  for (const T& v : values) put(s, v);
  return s.bytes;
}
}  // namespace

GgufWriter& GgufWriter::omit(const std::string& key) {
  omitted_.insert(key);
  return *this;
}

GgufWriter& GgufWriter::raw(const std::string& key, uint32_t type,
                            const std::vector<uint8_t>& value) {
  // An omitted key is dropped whole and not counted, so the header's key count matches the entries
  // written.
  if (omitted_.count(key) != 0) return *this;
  metadata_.str(key);
  metadata_.u32(type);
  metadata_.raw(value.data(), value.size());
  ++key_count_;
  return *this;
}

// Each scalar is encoded into a scratch sink and passed to raw under its type id. Signed values go
// through the unsigned putter of the same width, which keeps their two's-complement bits; bool
// goes out as one byte.
#define SCALAR(method, ctype, id, put)                             \
  GgufWriter& GgufWriter::method(const std::string& key, ctype v) { \
    ByteSink s;                                                    \
    s.put(v);                                                      \
    return raw(key, id, s.bytes);                                  \
  }
SCALAR(u32, uint32_t, kU32, u32)
SCALAR(i32, int32_t, kI32, u32)
SCALAR(u64, uint64_t, kU64, u64)
SCALAR(i64, int64_t, kI64, u64)
SCALAR(f32, float, kF32, f32)
SCALAR(f64, double, kF64, f64)
SCALAR(boolean, bool, kBool, u8)
SCALAR(str, const std::string&, kStr, str)
#undef SCALAR

GgufWriter& GgufWriter::u32s(const std::string& key, const std::vector<uint32_t>& v) {
  return raw(key, kArr, encode_array(kU32, v, [](ByteSink& s, uint32_t x) { s.u32(x); }));
}
GgufWriter& GgufWriter::i32s(const std::string& key, const std::vector<int32_t>& v) {
  return raw(key, kArr, encode_array(kI32, v, [](ByteSink& s, int32_t x) { s.u32(x); }));
}
GgufWriter& GgufWriter::u64s(const std::string& key, const std::vector<uint64_t>& v) {
  return raw(key, kArr, encode_array(kU64, v, [](ByteSink& s, uint64_t x) { s.u64(x); }));
}
GgufWriter& GgufWriter::i64s(const std::string& key, const std::vector<int64_t>& v) {
  return raw(key, kArr, encode_array(kI64, v, [](ByteSink& s, int64_t x) { s.u64(x); }));
}
GgufWriter& GgufWriter::f32s(const std::string& key, const std::vector<float>& v) {
  return raw(key, kArr, encode_array(kF32, v, [](ByteSink& s, float x) { s.f32(x); }));
}
GgufWriter& GgufWriter::bools(const std::string& key, const std::vector<bool>& v) {
  // vector<bool> is bit-packed and has no byte storage, so it is copied to one byte per flag
  // first.
  std::vector<uint8_t> flags(v.begin(), v.end());
  return raw(key, kArr, encode_array(kBool, flags, [](ByteSink& s, uint8_t x) { s.u8(x); }));
}
GgufWriter& GgufWriter::strs(const std::string& key, const std::vector<std::string>& v) {
  return raw(key, kArr,
             encode_array(kStr, v, [](ByteSink& s, const std::string& x) { s.str(x); }));
}

GgufWriter& GgufWriter::alignment(uint32_t a) {
  alignment_ = a;
  return u32("general.alignment", a);
}

GgufWriter& GgufWriter::tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type,
                               std::vector<uint8_t> data, uint64_t offset) {
  tensors_.push_back({name, std::move(dims), type, std::move(data), offset});
  return *this;
}

std::vector<uint64_t> GgufWriter::tensor_offsets() const {
  // An alignment of zero falls back to 32 rather than dividing by zero.
  const uint64_t a = alignment_ ? alignment_ : 32;
  std::vector<uint64_t> offsets;
  uint64_t next = 0;
  for (const GgufTensorSpec& t : tensors_) {
    // An explicit offset is used as given, even if misaligned or overlapping. An automatic one
    // goes after the furthest end so far, rounded up; e.g. with alignment 32, after a 10-byte
    // tensor at 0, next is 10 and rounds to 32.
    uint64_t at = t.offset != UINT64_MAX ? t.offset : (next + a - 1) / a * a;
    offsets.push_back(at);
    next = std::max(next, at + t.data.size());
  }
  return offsets;
}

uint64_t GgufWriter::data_start() const {
  // 24 header bytes: magic, version, tensor count and key count. Each tensor info is a u64 name
  // length plus the name, a u32 dim count, a u64 per dim, a u32 type and a u64 offset, matching
  // what bytes() writes.
  uint64_t infos = 24 + metadata_.bytes.size();
  for (const GgufTensorSpec& t : tensors_) infos += 8 + t.name.size() + 4 + 8 * t.dims.size() + 4 + 8;
  const uint64_t a = alignment_ ? alignment_ : 32;
  return (infos + a - 1) / a * a;
}

std::vector<uint8_t> GgufWriter::bytes() const {
  ByteSink s;
  s.raw("GGUF", 4);
  s.u32(version_);
  s.u64(tensors_.size());
  s.u64(key_count_);
  s.raw(metadata_.bytes.data(), metadata_.bytes.size());
  const std::vector<uint64_t> offsets = tensor_offsets();
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const GgufTensorSpec& t = tensors_[i];
    s.str(t.name);
    s.u32(static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) s.u64(d);
    s.u32(t.type);
    s.u64(offsets[i]);
  }
  const uint64_t start = data_start();
  // Pads the infos with zeros up to the aligned data start.
  s.bytes.resize(start, 0);
  for (size_t i = 0; i < tensors_.size(); ++i) {
    // Empty tensors keep their info but add no bytes; the buffer grows per tensor, so offsets
    // given out of order or past the end still fit, with any gaps left zero.
    if (tensors_[i].data.empty()) continue;
    const uint64_t at = start + offsets[i];
    if (s.bytes.size() < at + tensors_[i].data.size()) s.bytes.resize(at + tensors_[i].data.size(), 0);
    std::memcpy(s.bytes.data() + at, tensors_[i].data.data(), tensors_[i].data.size());
  }
  return s.bytes;
}

void GgufWriter::write(const std::string& path) const { write_file(path, bytes()); }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so a failed open and a failed write both throw.
  if (!f) throw std::runtime_error("cannot write test file " + path);
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Xorshift over 32 bits, emitting the low byte of each state, so the same n and seed always give
  // the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace tembrisol::test
