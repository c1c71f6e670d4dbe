// The per-stage references of the diffusion towers in the shared fixtures
// (fixtures/diffusion/<tower>/): the case list of cases.json, whose arrays
// are {offset, dtype, shape} records into refs.bin, and the tolerances.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "text/json.h"

namespace tembrisol::test {

class DiffusionFixture {
 public:
  // False, with the reason in *why, when the shared folder or the tower's
  // files are missing (tests then skip). Throws on a malformed file.
  bool load(const std::string& tower, std::string* why);

  // The tower's folder.
  const std::string& dir() const { return dir_; }
  // Opens a file or folder of the tower with float32 import and no pack
  // cache (the folders are read-only).
  std::unique_ptr<TembrisolV2Model> open(const std::string& relative) const;

  // The case of that name; throws when absent.
  const v2::JsonValue& case_named(const std::string& name) const;
  // A field's array (f32, or u8 widened).
  std::vector<float> floats(const v2::JsonValue& c, const std::string& field) const;
  std::vector<uint8_t> bytes(const v2::JsonValue& c, const std::string& field) const;
  std::vector<uint64_t> shape(const v2::JsonValue& c, const std::string& field) const;
  double number(const v2::JsonValue& c, const std::string& field) const;
  std::vector<uint32_t> tokens(const v2::JsonValue& c) const;
  double tolerance(const std::string& key) const;

 private:
  std::string dir_;
  v2::JsonValue root_;
  std::vector<uint8_t> refs_;
};

// Largest |a - b| over two arrays of one size (infinity when sizes differ).
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);
double max_abs(const std::vector<float>& a);

}  // namespace tembrisol::test
