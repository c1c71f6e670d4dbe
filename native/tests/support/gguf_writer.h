// A small GGUF writer for tests: metadata of every value type, tensors laid
// out at aligned offsets, and raw access to the bytes so that tests can
// truncate or corrupt them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tembrisol::test {

// GGUF metadata value type ids.
enum GgufType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kStr = 8, kArr = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Little-endian byte builder.
struct ByteSink {
  std::vector<uint8_t> bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void str(const std::string& s) { u64(s.size()); raw(s.data(), s.size()); }
  void raw(const void* p, size_t n);
};

struct GgufTensorSpec {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Offset from the data start; UINT64_MAX places the tensor after the
  // previous one at the next multiple of the alignment.
  uint64_t offset = UINT64_MAX;
};

class GgufWriter {
 public:
  explicit GgufWriter(uint32_t version = 3) : version_(version) {}

  GgufWriter& u32(const std::string& key, uint32_t v);
  GgufWriter& i32(const std::string& key, int32_t v);
  GgufWriter& u64(const std::string& key, uint64_t v);
  GgufWriter& i64(const std::string& key, int64_t v);
  GgufWriter& f32(const std::string& key, float v);
  GgufWriter& f64(const std::string& key, double v);
  GgufWriter& boolean(const std::string& key, bool v);
  GgufWriter& str(const std::string& key, const std::string& v);
  GgufWriter& u32s(const std::string& key, const std::vector<uint32_t>& v);
  GgufWriter& i32s(const std::string& key, const std::vector<int32_t>& v);
  GgufWriter& u64s(const std::string& key, const std::vector<uint64_t>& v);
  GgufWriter& i64s(const std::string& key, const std::vector<int64_t>& v);
  GgufWriter& f32s(const std::string& key, const std::vector<float>& v);
  GgufWriter& bools(const std::string& key, const std::vector<bool>& v);
  GgufWriter& strs(const std::string& key, const std::vector<std::string>& v);
  // Any value: its type id and its already encoded bytes.
  GgufWriter& raw(const std::string& key, uint32_t type, const std::vector<uint8_t>& value);

  // Keys written afterwards under this name are left out of the file.
  GgufWriter& omit(const std::string& key);

  // Sets general.alignment (UINT32) and the layout's alignment.
  GgufWriter& alignment(uint32_t a);

  GgufWriter& tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type,
                     std::vector<uint8_t> data, uint64_t offset = UINT64_MAX);

  // The whole file. Tensor data follows the infos at the aligned data start.
  std::vector<uint8_t> bytes() const;
  // Writes bytes() to path.
  void write(const std::string& path) const;

  // Where the data start falls in bytes(), and each tensor's offset from it.
  uint64_t data_start() const;
  std::vector<uint64_t> tensor_offsets() const;

 private:
  uint32_t version_;
  uint32_t alignment_ = 32;
  uint64_t key_count_ = 0;
  std::set<std::string> omitted_;
  ByteSink metadata_;
  std::vector<GgufTensorSpec> tensors_;
};

// Writes bytes to path (a test helper for corrupted variants).
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Deterministic filler bytes for tensor data.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);

}  // namespace tembrisol::test
