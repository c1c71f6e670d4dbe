/*
 * Loads one diffusion test tower from the shared fixtures folder: cases.json is parsed into root_,
 * and refs.bin is read into memory whole. Each case in the JSON names arrays by an offset, dtype
 * and shape record that points into refs.bin, and the accessors turn those records into floats,
 * bytes or numbers. load must succeed before any accessor is used. max_abs_diff and max_abs
 * compare the model's output with the reference arrays.
 */
#include "support/diffusion_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "support/scoped_env.h"
#include "support/test_paths.h"

namespace tembrisol::test {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("diffusion fixture: " + text); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// A missing folder or file returns false and writes a reason, so why must be non-null; a file that
// exists but cannot be read throws instead.
bool DiffusionFixture::load(const std::string& tower, std::string* why) {
  const std::string shared = shared_dir();
  if (shared.empty()) {
    *why = "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
    return false;
  }
  dir_ = shared + "/fixtures/diffusion/" + tower;
  if (!std::filesystem::exists(dir_ + "/cases.json") || !std::filesystem::exists(dir_ + "/refs.bin")) {
    *why = "no diffusion fixtures in " + dir_;
    return false;
  }
  const std::vector<uint8_t> text = read_file(dir_ + "/cases.json");
  root_ = v2::parse_json(reinterpret_cast<const char*>(text.data()), text.size());
  refs_ = read_file(dir_ + "/refs.bin");
  return true;
}

std::unique_ptr<TembrisolV2Model> DiffusionFixture::open(const std::string& relative) const {
  // These two environment settings are held while open_model runs, so the model opens with the HF
  // cache off and F32 weights.
  ScopedEnv cache("TEMBRISOL_HF_CACHE", "off");
  ScopedEnv type("TEMBRISOL_HF_QUANT", "F32");
  return v2::open_model(dir_ + "/" + relative);
}

// Linear search; the first case with the name wins, and a missing name throws.
const v2::JsonValue& DiffusionFixture::case_named(const std::string& name) const {
  for (const v2::JsonValue& c : v2::json_member(root_, "cases").elements) {
    if (v2::json_member(c, "name").string_value == name) return c;
  }
  fail("no case " + name);
}

std::vector<uint64_t> DiffusionFixture::shape(const v2::JsonValue& c, const std::string& field) const {
  std::vector<uint64_t> out;
  for (const v2::JsonValue& d : v2::json_member(v2::json_member(c, field), "shape").elements) {
    out.push_back(v2::json_uint(d, 0));
  }
  return out;
}

namespace {

struct Span {
  uint64_t offset = 0, count = 1;
  std::string dtype;
};

// count is the product of shape, so an empty shape counts one element. Example: offset 100 with
// shape [2, 3] f32 needs 24 bytes, so refs.bin must hold at least 124.
Span span_of(const v2::JsonValue& c, const std::string& field, const std::vector<uint8_t>& refs) {
  const v2::JsonValue& record = v2::json_member(c, field);
  if (record.kind != v2::JsonKind::Object) fail("case has no array " + field);
  Span s;
  s.offset = v2::json_uint(v2::json_member(record, "offset"), 0);
  s.dtype = v2::json_member(record, "dtype").string_value;
  for (const v2::JsonValue& d : v2::json_member(record, "shape").elements) s.count *= v2::json_uint(d, 0);
  // Every dtype other than f32 is taken as one byte per element.
  const uint64_t width = s.dtype == "f32" ? 4 : 1;
  if (s.offset + s.count * width > refs.size()) fail(field + " runs past refs.bin");
  return s;
}

}  // namespace

std::vector<float> DiffusionFixture::floats(const v2::JsonValue& c, const std::string& field) const {
  const Span s = span_of(c, field, refs_);
  std::vector<float> out(s.count);
  if (s.dtype == "f32") {
    std::memcpy(out.data(), refs_.data() + s.offset, s.count * 4);
  } else {
    // Non-f32 arrays are read one byte per element and widened to float.
    for (uint64_t i = 0; i < s.count; ++i) out[i] = refs_[s.offset + i];
  }
  return out;
}

std::vector<uint8_t> DiffusionFixture::bytes(const v2::JsonValue& c, const std::string& field) const {
  const Span s = span_of(c, field, refs_);
  if (s.dtype != "u8") fail(field + " is not u8");
  return {refs_.begin() + static_cast<std::ptrdiff_t>(s.offset),
          refs_.begin() + static_cast<std::ptrdiff_t>(s.offset + s.count)};
}

double DiffusionFixture::number(const v2::JsonValue& c, const std::string& field) const {
  // A missing or non-numeric field gives NaN.
  return v2::json_number(v2::json_member(c, field), std::numeric_limits<double>::quiet_NaN());
}

std::vector<uint32_t> DiffusionFixture::tokens(const v2::JsonValue& c) const {
  std::vector<uint32_t> out;
  for (const v2::JsonValue& t : v2::json_member(c, "tokens").elements) out.push_back(static_cast<uint32_t>(v2::json_uint(t, 0)));
  return out;
}

double DiffusionFixture::tolerance(const std::string& key) const {
  // -1 marks a missing key, so any negative tolerance is rejected as missing too.
  const double v = v2::json_number(v2::json_member(v2::json_member(root_, "tolerances"), key), -1.0);
  if (v < 0) fail("no tolerance " + key);
  return v;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Arrays of different lengths never pass a finite tolerance.
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= worst)) worst = d;  // NaN wins
  }
  return worst;
}

double max_abs(const std::vector<float>& a) {
  // An empty vector gives 0.
  double m = 0.0;
  for (float v : a) m = std::max(m, static_cast<double>(std::fabs(v)));
  return m;
}

}  // namespace tembrisol::test
