// The shapes a model's configuration gives the tensors a binder binds, and
// the check that the tensors have them. Each family writes its tensors'
// shapes as a table of rules in a few named sizes and fills the sizes per
// layer: from the configuration key, or, where the runtime takes a size from
// a tensor, from that tensor unless the files give the key (a key that is
// given must then agree). A tensor of another shape is refused by name, with
// its shape, the shape the configuration gives it and the keys it comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/config_keys.h"
#include "model/model.h"

namespace tembrisol::v2 {

// The sizes the tables are written in; a family fills those its tables use.
enum class Size : uint8_t {
  One,
  Hidden,
  Heads,
  KvHeads,
  HeadDim,
  Ffn,        // dense FFN width
  ExpertFfn,  // routed expert width
  SharedFfn,  // shared expert width
  Experts,
  DeltaKeyHeads,
  DeltaValueHeads,
  DeltaHeadDim,
  DeltaKernel,
  Streams,  // hyper-connection streams
  MixRank,  // hyper-connection mixer rank
  IndexerHeads,
  IndexerKey,
  PleWidth,
  PleKernel,
  ValueExperts,
  Count
};

// One size: how the texts call it, its value and where it comes from ("GGUF
// key qwen35.attention.head_count", or the tensor the runtime takes it from).
struct SizeValue {
  std::string name;
  uint64_t value = 0;
  std::string from;
};

using LayerSizes = std::array<SizeValue, static_cast<size_t>(Size::Count)>;

inline SizeValue& size_of(LayerSizes& sizes, Size s) { return sizes[static_cast<size_t>(s)]; }
inline const SizeValue& size_of(const LayerSizes& sizes, Size s) { return sizes[static_cast<size_t>(s)]; }

// factor x a x b; a factor of 0 is no term.
struct Product {
  uint32_t factor = 0;
  Size a = Size::One;
  Size b = Size::One;
};

// One dimension of a shape: a sum of at most two products.
struct Dim {
  constexpr Dim() = default;
  constexpr Dim(Size a) : terms{Product{1, a, Size::One}, Product{}} {}  // NOLINT: tables write sizes bare
  constexpr Dim(uint32_t factor, Size a, Size b = Size::One) : terms{Product{factor, a, b}, Product{}} {}
  constexpr Dim(Product first, Product second) : terms{first, second} {}
  Product terms[2] = {};
  bool present() const { return terms[0].factor != 0; }
};

// A tensor and its shape, dimensions innermost first. The name follows
// "blk.<layer>." for a layer's tensor and stands whole for a global one.
struct ShapeRule {
  const char* name;
  std::array<Dim, 3> dims;
};

// The rules several families share. A query projection of one row block per
// head (the Qwen hybrids' query carries its gate rows and has its own rule);
// attn_k comes first, since the runtime may take the head width from it.
inline constexpr Dim kQueryWidth(1, Size::Heads, Size::HeadDim);
inline constexpr Dim kKvWidth(1, Size::KvHeads, Size::HeadDim);
extern const ShapeRule kAttentionProjectionShapes[4];
extern const ShapeRule kHeadNormShapes[2];
extern const ShapeRule kDenseFfnShapes[3];
// The routed experts and their router; the expert width first.
extern const ShapeRule kRoutedExpertShapes[4];
extern const ShapeRule kSharedExpertShapes[3];

// The size a key gives; the value is the configuration's.
SizeValue key_size(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t value);
// A size the configuration gives with a default for 0: the key's value, or
// `fallback` when it is 0 (or not given).
SizeValue key_size_or(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t value,
                      uint64_t fallback);
// A size the runtime takes from a tensor: the key's count when the files
// give the key (the tensor is then held to it), else `derived` from `tensor`.
SizeValue tensor_size(const TembrisolV2Model& model, ConfigKey key, const char* name, uint64_t derived,
                      const std::string& tensor);

// Checks the tensors of `rules` the model holds, for layer `layer` (-1: the
// global tensors), against the shapes `sizes` give them. `family` leads the
// refusal ("Qwen" gives "native Qwen tensor ...").
void check_tensor_shapes(const TembrisolV2Model& model, const char* family, int64_t layer, const ShapeRule* rules,
                         size_t count, const LayerSizes& sizes);
template <size_t N>
void check_tensor_shapes(const TembrisolV2Model& model, const char* family, int64_t layer,
                         const ShapeRule (&rules)[N], const LayerSizes& sizes) {
  check_tensor_shapes(model, family, layer, rules, N, sizes);
}

// The FFN of a Laguna or V2-Avoziri layer: dense, its width the gate's (the
// runtime reads it there) unless the files give feed_forward_length, or
// routed experts with a shared expert and a router bias.
void check_biased_moe_ffn_shapes(const TembrisolV2Model& model, const char* family, int64_t layer, bool dense,
                                 LayerSizes sizes);

// "[64, 128]", dimensions innermost first.
std::string shape_text(const TensorRecord& t);

// The rotary width a key gives the heads of an attention layer: when the
// files give it, an even count from 2 to the head width.
void check_rotary_width(const TembrisolV2Model& model, const char* family, int64_t layer, ConfigKey key,
                        uint64_t rotated, const SizeValue& head_dim);

}  // namespace tembrisol::v2
