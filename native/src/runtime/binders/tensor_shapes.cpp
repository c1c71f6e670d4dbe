/*
 * Computes the shape each table rule expects from a layer's sizes, and refuses a tensor of any
 * other shape with a message naming both shapes and where each size came from. key_size,
 * key_size_or and tensor_size build the SizeValues a family fills a LayerSizes with.
 * check_tensor_shapes then evaluates each rule's dimensions through dim_value. On a mismatch, it
 * builds the explanation through dim_formula and note_sources. The shared tables are defined here
 * for the families to pass in.
 */
#include "runtime/binders/tensor_shapes.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "errors/memory_need.h"
#include "runtime/layer_plan.h"

namespace tembrisol::v2 {

namespace {

uint64_t term_value(const Product& p, const LayerSizes& sizes) {
  // A factor of 0 marks the unused second term of a Dim, so it adds nothing to the sum.
  if (p.factor == 0) return 0;
  // Size::One stands for 1, so Dim(Size::Hidden) evaluates to 1 x hidden x 1. With 16 heads of
  // 256, Dim(2, Heads, HeadDim) gives 8192.
  const auto value = [&sizes](Size s) { return s == Size::One ? uint64_t{1} : size_of(sizes, s).value; };
  return bytes_product({p.factor, value(p.a), value(p.b)});
}

uint64_t dim_value(const Dim& d, const LayerSizes& sizes) {
  // The two terms are summed. The DeltaNet channels with 16 key heads, 32 value heads and width
  // 128 give 2 x 16 x 128 + 32 x 128 = 8192.
  return bytes_sum({term_value(d.terms[0], sizes), term_value(d.terms[1], sizes)});
}

// "2 x head_count x head_dim" (names) or "2 x 4 x 32" (values).
std::string dim_formula(const Dim& d, const LayerSizes& sizes, bool values) {
  std::string out;
  for (const Product& p : d.terms) {
    if (p.factor == 0) continue;
    // A factor of 1 is left out, so a single size reads as its bare name.
    std::string term = p.factor != 1 ? std::to_string(p.factor) : std::string();
    for (Size s : {p.a, p.b}) {
      if (s == Size::One) continue;
      const SizeValue& v = size_of(sizes, s);
      if (!term.empty()) term += " x ";
      term += values ? std::to_string(v.value) : v.name;
    }
    // Only a factor of 1 with no sizes leaves the term empty here; any other factor has already
    // been written.
    if (term.empty()) term = std::to_string(p.factor);  // a fixed count
    if (!out.empty()) out += " + ";
    out += term;
  }
  return out;
}

// Adds each size a dimension uses just once, in the order first met, so the refusal lists each
// source once even when several wrong dimensions share it.
void note_sources(const Dim& d, const LayerSizes& sizes, std::vector<Size>& seen) {
  for (const Product& p : d.terms) {
    if (p.factor == 0) continue;
    for (Size s : {p.a, p.b}) {
      if (s != Size::One && std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
    }
  }
}

// The rank is the count of leading present dimensions: [hidden] has rank 1 and [hidden, ffn] has
// rank 2.
size_t rank_of(const ShapeRule& rule) {
  size_t rank = 0;
  while (rank < rule.dims.size() && rule.dims[rank].present()) ++rank;
  return rank;
}

}  // namespace

const ShapeRule kAttentionProjectionShapes[4] = {
    {"attn_k.weight", {Size::Hidden, kKvWidth}},
    {"attn_q.weight", {Size::Hidden, kQueryWidth}},
    {"attn_v.weight", {Size::Hidden, kKvWidth}},
    {"attn_output.weight", {kQueryWidth, Size::Hidden}},
};
const ShapeRule kHeadNormShapes[2] = {
    {"attn_q_norm.weight", {Size::HeadDim}},
    {"attn_k_norm.weight", {Size::HeadDim}},
};
const ShapeRule kDenseFfnShapes[3] = {
    {"ffn_gate.weight", {Size::Hidden, Size::Ffn}},
    {"ffn_up.weight", {Size::Hidden, Size::Ffn}},
    {"ffn_down.weight", {Size::Ffn, Size::Hidden}},
};
const ShapeRule kRoutedExpertShapes[4] = {
    {"ffn_gate_exps.weight", {Size::Hidden, Size::ExpertFfn, Size::Experts}},
    {"ffn_gate_inp.weight", {Size::Hidden, Size::Experts}},
    {"ffn_up_exps.weight", {Size::Hidden, Size::ExpertFfn, Size::Experts}},
    {"ffn_down_exps.weight", {Size::ExpertFfn, Size::Hidden, Size::Experts}},
};
const ShapeRule kSharedExpertShapes[3] = {
    {"ffn_gate_shexp.weight", {Size::Hidden, Size::SharedFfn}},
    {"ffn_up_shexp.weight", {Size::Hidden, Size::SharedFfn}},
    {"ffn_down_shexp.weight", {Size::SharedFfn, Size::Hidden}},
};

// The Laguna and V2-Avoziri routers' bias.
const ShapeRule kRouterBiasShapes[] = {
    {"exp_probs_b.bias", {Size::Experts}},
};

SizeValue key_size(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t value) {
  return {name, value, config_key_name(model, key)};
}

SizeValue key_size_or(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t value,
                      uint64_t fallback) {
  // A zero value counts as missing and takes the fallback, with a source text that says so.
  if (value != 0) return key_size(model, key, name, value);
  return {name, fallback, "the default " + std::to_string(fallback) + ", " + config_key_name(model, key) +
                              " being 0 or not given"};
}

SizeValue tensor_size(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t derived,
                      const std::string& tensor) {
  // A given key wins even when the tensor says otherwise. The shape check then refuses the tensor
  // against the key, which is what holds the key and the tensor to agreement.
  if (const auto count = config_key_count(model, key)) return {name, *count, config_key_name(model, key)};
  return {name, derived, tensor};
}

std::string shape_text(const TensorRecord& t) {
  std::string out = "[";
  for (size_t i = 0; i < t.dims.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(t.dims[i]);
  return out + "]";
}

void check_tensor_shapes(const TembrisolV2Model& model, const char* family, int64_t layer, const ShapeRule* rules,
                         size_t count, const LayerSizes& sizes) {
  for (size_t r = 0; r < count; ++r) {
    const ShapeRule& rule = rules[r];
    // A negative layer, such as -1, makes the rule's name the whole global tensor name.
    const std::string name = layer >= 0 ? layer_tensor_name(layer, rule.name) : std::string(rule.name);
    const int64_t index = find_tensor_index(model, name);
    if (index < 0) continue;  // the binder has required what it needs
    const TensorRecord& t = model.tensors[static_cast<size_t>(index)];
    const size_t rank = rank_of(rule);
    // Dimensions past either shape count as 1: [64] and [64, 1] are one shape.
    std::vector<size_t> wrong;
    // The loop runs over the longer of the two ranks. Rule [64] against tensor [64, 1] passes,
    // while against [64, 2] it flags dimension 1.
    for (size_t i = 0; i < std::max(rank, t.dims.size()); ++i) {
      const uint64_t expected = i < rank ? dim_value(rule.dims[i], sizes) : 1;
      const uint64_t actual = i < t.dims.size() ? t.dims[i] : 1;
      if (expected != actual) wrong.push_back(i);
    }
    if (wrong.empty()) continue;
    std::string expected_shape = "[";
    // The expected shape lists only the rule's own dimensions, without the padding 1s.
    for (size_t i = 0; i < rank; ++i) {
      expected_shape += (i == 0 ? "" : ", ") + std::to_string(dim_value(rule.dims[i], sizes));
    }
    expected_shape += "]";
    std::string why;
    std::vector<Size> sources;
    for (size_t i : wrong) {
      if (!why.empty()) why += "; ";
      // A dimension past the rule's rank has no formula and adds no source.
      if (i >= rank) {
        why += "it has a dimension " + std::to_string(i) + " of " + std::to_string(t.dims[i]) +
               " where the configuration gives none";
        continue;
      }
      const Dim& d = rule.dims[i];
      const std::string names = dim_formula(d, sizes, false), values = dim_formula(d, sizes, true);
      // Shows the formula and, when they differ, its values, e.g. "dimension 1 is 2 x head_count x
      // head_dim = 2 x 16 x 256".
      why += "dimension " + std::to_string(i) + " is " + names + (names != values ? " = " + values : "");
      note_sources(d, sizes, sources);
    }
    std::string from;
    for (Size s : sources) {
      const SizeValue& v = size_of(sizes, s);
      // Each source reads as its name followed by where it came from, whether a key or the tensor
      // it was taken from.
      from += (from.empty() ? " (" : ", ") + v.name + " from " + v.from;
    }
    if (!from.empty()) from += ")";
    // Only the first mismatching tensor is reported; the rest of the table is left unchecked.
    throw std::runtime_error(std::string("native ") + family + " tensor " + name + " has shape " + shape_text(t) +
                             ", but the configuration gives it " + expected_shape + ": " + why + from);
  }
}

// sizes is taken by value, so the dense width set here never reaches the caller's LayerSizes.
void check_biased_moe_ffn_shapes(const TembrisolV2Model& model, const char* family, int64_t layer, bool dense,
                                 LayerSizes sizes) {
  if (dense) {
    const TensorRecord& gate = model.tensors[require_tensor_index(model, layer_tensor_name(layer, "ffn_gate.weight"))];
    // The dense width is the gate's dimension 1 unless feed_forward_length is given; a gate of
    // rank below 2 gives 0.
    size_of(sizes, Size::Ffn) = tensor_size(model, ConfigKey::FeedForwardLength, "ffn_width",
                                            gate.dims.size() > 1 ? gate.dims[1] : 0, gate.name);
    check_tensor_shapes(model, family, layer, kDenseFfnShapes, sizes);
    return;
  }
  // A routed layer checks its experts, its shared expert and its router bias; the dense table is
  // not checked for it.
  check_tensor_shapes(model, family, layer, kRoutedExpertShapes, sizes);
  check_tensor_shapes(model, family, layer, kSharedExpertShapes, sizes);
  check_tensor_shapes(model, family, layer, kRouterBiasShapes, sizes);
}

void check_rotary_width(const TembrisolV2Model& model, const char* family, int64_t layer, ConfigKey key,
                        uint64_t rotated, const SizeValue& head_dim) {
  // When the files leave the key out, nothing is checked, whatever rotated holds.
  if (!config_key_given(model, key)) return;
  // Only an even count from 2 to the head width is accepted. With 128-wide heads, 64 and 128 pass,
  // while 0, 63 and 130 throw.
  if (rotated != 0 && rotated % 2 == 0 && rotated <= head_dim.value) return;
  throw std::runtime_error(std::string("native ") + family + " rotary width does not fit attention layer " +
                           std::to_string(layer) + ": " + config_key_name(model, key) + " gives " +
                           std::to_string(rotated) + " rotated dimensions, but its heads are " +
                           std::to_string(head_dim.value) + " wide (" + head_dim.name + " from " + head_dim.from +
                           "); a head turns an even count of dimensions, from 2 to its width");
}

}  // namespace tembrisol::v2
