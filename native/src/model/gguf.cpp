/*
 * Parses a memory-mapped GGUF file into a TembrisolV2Model with a bounds-checked GgufCursor:
 * header, metadata entries, tensor info table. Each metadata entry goes to the first row, exact
 * names before endings, whose name matches and which accepts the stored type; its store reads the
 * value into the model and the key is recorded in ArchConfig::given_keys, while other entries are
 * skipped, noted first when an architecture ending holds a type no row takes. Completion rules
 * then derive and check per-layer layouts; tensor offsets are moved onto the aligned data section,
 * sized to the next offset and held to their shapes.
 */
#include "model/gguf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors/arguments.h"

namespace tembrisol::v2 {

namespace {

// Every parse failure is a std::runtime_error; the metadata and tensor loops in read_gguf catch it
// and throw again with the entry's place appended.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Each reader here checks this before advancing, so cur never passes end and the difference cannot
// wrap.
uint64_t remaining(const GgufCursor& c) { return static_cast<uint64_t>(c.end - c.cur); }

// The cursor's place in the file, for error texts.
uint64_t offset_of(const GgufCursor& c) {
  // 0 when the cursor was built without a start.
  return c.start != nullptr ? static_cast<uint64_t>(c.cur - c.start) : 0;
}

template <typename T>
T read_le(GgufCursor& c, const char* truncated_text) {
  // Fails before moving the cursor, so a short read leaves it at the value's first byte.
  if (remaining(c) < sizeof(T)) fail(truncated_text);
  T v;
  // Copied rather than dereferenced because a value inside the mapping may sit at any byte offset,
  // not one aligned for T.
  std::memcpy(&v, c.cur, sizeof(T));  // x86-64 is little-endian, as GGUF is
  c.cur += sizeof(T);
  return v;
}

uint8_t read_u8(GgufCursor& c) { return read_le<uint8_t>(c, "truncated GGUF"); }
uint32_t read_u32(GgufCursor& c) { return read_le<uint32_t>(c, "truncated GGUF"); }
uint64_t read_u64(GgufCursor& c) { return read_le<uint64_t>(c, "truncated GGUF"); }

std::string read_string(GgufCursor& c) {
  // The 8-byte length prefix is held to the bytes left before anything is allocated, so a claimed
  // length larger than the rest of the file fails here instead of reserving memory.
  uint64_t length = read_u64(c);
  if (length > remaining(c)) {
    // Say where: a file cut short in its metadata or tensor table lands here.
    std::string where;
    // The offset subtracts the 8 prefix bytes already read, pointing back at the prefix: a prefix
    // at offset 100 leaves cur at 108 and the text says 100.
    if (c.start != nullptr) {
      where = " at offset " + std::to_string(static_cast<uint64_t>(c.cur - c.start) - 8);
    }
    fail("invalid GGUF string: the string" + where + " claims " + std::to_string(length) +
         " bytes but only " + std::to_string(remaining(c)) +
         " remain in the file (it is truncated or damaged)");
  }
  // The bytes are copied as they stand: no terminator is needed and embedded zero bytes stay in
  // the string.
  std::string s(reinterpret_cast<const char*>(c.cur), static_cast<size_t>(length));
  c.cur += length;
  return s;
}

// Reads one integer element of any integer type as a signed 128-bit-safe
// pair: the value and whether it was negative.
struct IntegerValue {
  // For a negative value this holds the int64's bits converted to unsigned (-4 is 2^64 - 4), so
  // casting back to int64 recovers it for texts.
  uint64_t magnitude = 0;
  bool negative = false;
};

IntegerValue read_integer_element(GgufCursor& c, uint32_t type) {
  IntegerValue v;
  // Each signed width is sign-extended to int64 before the conversion, so an INT8 of -1 and an
  // INT64 of -1 give the same pair.
  auto take_signed = [&v](int64_t s) {
    v.negative = s < 0;
    v.magnitude = static_cast<uint64_t>(s);
  };
  switch (type) {
    case kGgufUint8: v.magnitude = read_le<uint8_t>(c, "truncated GGUF"); break;
    case kGgufInt8: take_signed(read_le<int8_t>(c, "truncated GGUF")); break;
    case kGgufUint16: v.magnitude = read_le<uint16_t>(c, "truncated GGUF"); break;
    case kGgufInt16: take_signed(read_le<int16_t>(c, "truncated GGUF")); break;
    case kGgufUint32: v.magnitude = read_u32(c); break;
    case kGgufInt32: take_signed(read_le<int32_t>(c, "truncated GGUF")); break;
    case kGgufUint64: v.magnitude = read_u64(c); break;
    case kGgufInt64: take_signed(read_le<int64_t>(c, "truncated GGUF")); break;
    // FLOAT, BOOL, STRING and ARRAY types are refused without reading a byte.
    default: fail("GGUF integer value has an unexpected type");
  }
  return v;
}

// ---- reading kinds ---------------------------------------------------------

enum class Kind {
  ArchInt,     // UINT32 or UINT64, kept to 32 bits
  Integer,     // any integer type, refused when negative
  Uint32Only,  // UINT32 alone
  Float,       // FLOAT32 or FLOAT64
  Bool,
  String,
  Array,       // every list kind: the entry's reader checks the element type
};

bool kind_accepts(Kind kind, uint32_t type) {
  switch (kind) {
    // Signed types are not taken, so an INT32 block_count finds no row and is noted as mistyped.
    case Kind::ArchInt: return type == kGgufUint32 || type == kGgufUint64;
    case Kind::Integer:
      // The six integer types number below FLOAT32 in GGUF's order (as value_type_name lists
      // them), so the first test covers UINT8 through INT32; the 64-bit integers sit after ARRAY.
      return type <= kGgufInt32 || type == kGgufUint64 || type == kGgufInt64;
    case Kind::Uint32Only: return type == kGgufUint32;
    case Kind::Float: return type == kGgufFloat32 || type == kGgufFloat64;
    case Kind::Bool: return type == kGgufBool;
    case Kind::String: return type == kGgufString;
    case Kind::Array: return type == kGgufArray;
  }
  return false;
}

// Reached only for types kind_accepts passed as ArchInt, so anything not UINT32 is UINT64.
uint32_t read_arch_int(GgufCursor& c, uint32_t type) {
  if (type == kGgufUint32) return read_u32(c);
  return static_cast<uint32_t>(read_u64(c));  // low 32 bits
}

uint64_t read_integer(GgufCursor& c, uint32_t type) {
  IntegerValue v = read_integer_element(c, type);
  // A negative value is refused and shown signed: an INT32 of -1 reads "GGUF integer value is
  // negative: -1".
  if (v.negative) {
    fail("GGUF integer value is negative: " +
         std::to_string(static_cast<int64_t>(v.magnitude)));
  }
  return v.magnitude;
}

float read_float(GgufCursor& c, uint32_t type) {
  if (type == kGgufFloat32) return read_le<float>(c, "truncated GGUF");
  // Called only for FLOAT32 or FLOAT64; a double is narrowed to float.
  return static_cast<float>(read_le<double>(c, "truncated GGUF"));
}

// Any nonzero byte is true.
bool read_bool(GgufCursor& c) { return read_u8(c) != 0; }

struct ArrayHeader {
  uint32_t element_type = 0;
  uint64_t count = 0;
};

// An array starts with its element type (4 bytes) and its count (8 bytes); the elements follow.
ArrayHeader read_array_header(GgufCursor& c) {
  ArrayHeader h;
  h.element_type = read_u32(c);
  h.count = read_u64(c);
  return h;
}

// Room to reserve for `count` elements of at least `min_bytes` each: never
// more than the remaining bytes could hold, whatever the file claims.
size_t reservation(const GgufCursor& c, uint64_t count, uint64_t min_bytes) {
  // A claimed count of 2^40 with 100 bytes left and 4-byte elements reserves 25, so a damaged
  // count cannot force a huge allocation; the reading loop then fails on truncation.
  return static_cast<size_t>(std::min(count, remaining(c) / min_bytes));
}

// Lists of numbers take 32- and 64-bit integers only; 8- and 16-bit element types are refused by
// the list readers below.
bool is_list_integer_type(uint32_t t) {
  return t == kGgufUint32 || t == kGgufInt32 || t == kGgufUint64 || t == kGgufInt64;
}

// Meant for the four types is_list_integer_type accepts: 8 bytes for the 64-bit ones, 4 otherwise.
uint64_t integer_element_bytes(uint32_t t) {
  return (t == kGgufUint64 || t == kGgufInt64) ? 8 : 4;
}

std::vector<uint32_t> read_list32(GgufCursor& c) {
  ArrayHeader h = read_array_header(c);
  if (!is_list_integer_type(h.element_type)) fail("GGUF architecture array is not integer");
  std::vector<uint32_t> out;
  out.reserve(reservation(c, h.count, integer_element_bytes(h.element_type)));
  for (uint64_t i = 0; i < h.count; ++i) {
    IntegerValue v = read_integer_element(c, h.element_type);
    // Each element must fit in 32 bits: a UINT64 of 2^32 or any negative value refuses the whole
    // list.
    if (v.negative || v.magnitude > std::numeric_limits<uint32_t>::max()) {
      fail("GGUF architecture array value is out of range");
    }
    out.push_back(static_cast<uint32_t>(v.magnitude));
  }
  return out;
}

std::vector<uint64_t> read_list64(GgufCursor& c) {
  ArrayHeader h = read_array_header(c);
  if (!is_list_integer_type(h.element_type)) fail("GGUF architecture array is not integer");
  std::vector<uint64_t> out;
  out.reserve(reservation(c, h.count, integer_element_bytes(h.element_type)));
  for (uint64_t i = 0; i < h.count; ++i) {
    IntegerValue v = read_integer_element(c, h.element_type);
    // 64-bit elements are kept whole; only a negative one is refused.
    if (v.negative) fail("GGUF architecture array value is negative");
    out.push_back(v.magnitude);
  }
  return out;
}

std::vector<float> read_float_list(GgufCursor& c) {
  ArrayHeader h = read_array_header(c);
  if (h.element_type != kGgufFloat32 && h.element_type != kGgufFloat64) {
    fail("GGUF architecture array is not float");
  }
  std::vector<float> out;
  // Reserves by the element width, so a false count cannot ask for more room than the remaining
  // bytes could fill.
  out.reserve(reservation(c, h.count, h.element_type == kGgufFloat32 ? 4 : 8));
  for (uint64_t i = 0; i < h.count; ++i) out.push_back(read_float(c, h.element_type));
  return out;
}

// Appends the STRING elements to out and skips the others; returns the
// array's full element count.
uint64_t read_string_list(GgufCursor& c, std::vector<std::string>& out) {
  ArrayHeader h = read_array_header(c);
  // 8 bytes is the least one STRING element can take, its length prefix.
  out.reserve(out.size() + reservation(c, h.count, 8));
  for (uint64_t i = 0; i < h.count; ++i) {
    if (h.element_type == kGgufString) {
      out.push_back(read_string(c));
    } else {
      // Other element types are walked one at a time at depth 1, so nested arrays stay bounded as
      // in gguf_skip_value.
      gguf_skip_value(c, h.element_type, 1);
    }
  }
  // The count includes skipped elements, so a token list with non-string entries gives a
  // vocabulary size larger than the strings stored.
  return h.count;
}

// ---- the key table ---------------------------------------------------------

using Model = TembrisolV2Model;
using Store = void (*)(Model&, GgufCursor&, uint32_t type, const std::string& key);

// A store reads exactly one value of the type it was handed and leaves the cursor just past it,
// since the loop in read_gguf reads the next key from there.
struct KeyEntry {
  const char* key;  // a leading dot matches any name with that ending
  // The types the row takes; find_entry passes over a row whose kind does not accept the stored
  // type.
  Kind kind;
  Store store;
};

// Each macro makes a captureless lambda, which converts to the Store pointer, and names the
// ArchConfig field it writes.
#define ARCH_U32(key, field) \
  {key, Kind::ArchInt, [](Model& m, GgufCursor& c, uint32_t t, const std::string&) { \
     m.config.field = read_arch_int(c, t); }}
// Read as unsigned and converted, so a UINT32 of 4294967295 becomes -1.
#define ARCH_I32(key, field) \
  {key, Kind::ArchInt, [](Model& m, GgufCursor& c, uint32_t t, const std::string&) { \
     m.config.field = static_cast<int32_t>(read_arch_int(c, t)); }}
#define ARCH_F32(key, field) \
  {key, Kind::Float, [](Model& m, GgufCursor& c, uint32_t t, const std::string&) { \
     m.config.field = read_float(c, t); }}
#define ARCH_LIST32(key, field) \
  {key, Kind::Array, [](Model& m, GgufCursor& c, uint32_t, const std::string&) { \
     m.config.field = read_list32(c); }}
#define ARCH_LIST64(key, field) \
  {key, Kind::Array, [](Model& m, GgufCursor& c, uint32_t, const std::string&) { \
     m.config.field = read_list64(c); }}
#define ARCH_FLOATS(key, field) \
  {key, Kind::Array, [](Model& m, GgufCursor& c, uint32_t, const std::string&) { \
     m.config.field = read_float_list(c); }}
// Vision sizes take UINT32 alone and are written into m.vision, not the architecture
// configuration.
#define VISION_U32(key, field) \
  {key, Kind::Uint32Only, [](Model& m, GgufCursor& c, uint32_t, const std::string&) { \
     m.vision.field = read_u32(c); }}

// Any other length is refused with the key's name, so a four-value clip.vision.image_mean fails
// "clip.vision.image_mean must hold three channels"; a non-float array is refused by
// read_float_list.
void store_three_floats(std::array<float, 3>& out, GgufCursor& c, const std::string& key) {
  std::vector<float> values = read_float_list(c);
  if (values.size() != 3) fail(key + " must hold three channels");
  std::copy(values.begin(), values.end(), out.begin());
}

// Names without a leading dot come first: an exact name is tried before an
// ending that also matches it.
const KeyEntry kExactKeys[] = {
    {"general.alignment", Kind::Uint32Only,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) { m.alignment = read_u32(c); }},
    {"general.architecture", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       // Ending rows match whatever prefix a name has, so architecture keys met before this entry
       // are still read; the copy in config is what the completion rules and key names use.
       m.architecture = read_string(c);
       m.config.architecture = m.architecture;
     }},
    {"general.name", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) { m.name = read_string(c); }},
    {"split.no", Kind::Integer,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       // Clamped to INT64_MAX because read_integer gives an unsigned value and the field is
       // signed.
       m.split_no = static_cast<int64_t>(std::min<uint64_t>(read_integer(c, t), INT64_MAX));
     }},
    {"split.count", Kind::Integer,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       m.split_count = static_cast<int64_t>(std::min<uint64_t>(read_integer(c, t), INT64_MAX));
     }},
    {"split.tensors.count", Kind::Integer,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       m.split_tensor_count = read_integer(c, t);
     }},
    {"tokenizer.chat_template", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.chat_template = read_string(c);
     }},
    {"tokenizer.ggml.tokens", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       // read_string_list appends, and its returned count includes non-string elements; the count
       // is cut to 32 bits here.
       uint64_t count = read_string_list(c, m.vocabulary.tokens);
       m.config.vocab_size = static_cast<uint32_t>(count);
       // Whichever of the token list and tokenizer.ggml.vocab_size comes later in the file sets
       // both vocab_size and this flag.
       m.config.vocab_size_from_key = 0;
     }},
    {"tokenizer.ggml.merges", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       read_string_list(c, m.vocabulary.merges);
     }},
    {"tokenizer.ggml.token_type", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       std::vector<uint32_t> types = read_list32(c);
       // Read as a 32-bit list, so each type must fit in 32 bits, then copied element by element
       // into the vocabulary.
       m.vocabulary.token_types.assign(types.begin(), types.end());
     }},
    {"tokenizer.ggml.pre", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.vocabulary.pre_tokenizer_kind = read_string(c);
     }},
    {"tokenizer.ggml.vocab_size", Kind::ArchInt,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       m.config.vocab_size = read_arch_int(c, t);
       m.config.vocab_size_from_key = 1;
     }},
    ARCH_I32("tokenizer.ggml.eos_token_id", eos_token_id),
    ARCH_I32("tokenizer.ggml.eot_token_id", eot_token_id),
    ARCH_I32("tokenizer.ggml.bos_token_id", bos_token_id),
    {"tokenizer.ggml.mask_token_id", Kind::Integer,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       // Any integer type is taken; negatives are refused by read_integer, and the value is
       // converted to int32.
       m.config.mask_token_id = static_cast<int32_t>(read_integer(c, t));
     }},
    {"clip.has_vision_encoder", Kind::Bool,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.vision.has_vision_encoder = read_bool(c);
     }},
    {"clip.projector_type", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.vision.projector_type = read_string(c);
     }},
    {"clip.use_gelu", Kind::Bool,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.vision.use_gelu = read_bool(c);
     }},
    VISION_U32("clip.vision.image_size", image_size),
    VISION_U32("clip.vision.patch_size", patch_size),
    VISION_U32("clip.vision.embedding_length", embedding_length),
    VISION_U32("clip.vision.feed_forward_length", feed_forward_length),
    VISION_U32("clip.vision.block_count", block_count),
    VISION_U32("clip.vision.attention.head_count", head_count),
    VISION_U32("clip.vision.spatial_merge_size", spatial_merge_size),
    VISION_U32("clip.vision.projection_dim", projection_dim),
    {"clip.vision.attention.layer_norm_epsilon", Kind::Float,
     [](Model& m, GgufCursor& c, uint32_t t, const std::string&) {
       m.vision.layer_norm_epsilon = read_float(c, t);
     }},
    {"clip.vision.image_mean", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string& key) {
       store_three_floats(m.vision.image_mean, c, key);
     }},
    {"clip.vision.image_std", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string& key) {
       store_three_floats(m.vision.image_std, c, key);
     }},
    {"clip.vision.is_deepstack_layers", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       // Any ARRAY reaches this store, so the element type is checked here: UINT32, INT32 or BOOL.
       ArrayHeader h = read_array_header(c);
       if (h.element_type != kGgufUint32 && h.element_type != kGgufInt32 &&
           h.element_type != kGgufBool) {
         fail("clip.vision.is_deepstack_layers is not a flag array");
       }
       for (uint64_t i = 0; i < h.count; ++i) {
         // Both integer types are read as 4 bytes; flags 0, 0, 1, 0, 1 append layers 2 and 4 to
         // deepstack_layers.
         bool set = h.element_type == kGgufBool ? read_bool(c) : read_u32(c) != 0;
         if (set) m.vision.deepstack_layers.push_back(static_cast<uint32_t>(i));
       }
     }},
};

// One ending may head several rows of different kinds: .attention.head_count fills head_count from
// an integer and head_count_per_layer from an array, and .attention.sliding_window_pattern fills a
// period or per-layer flags, since find_entry picks by the stored type.
const KeyEntry kEndingKeys[] = {
    ARCH_U32(".embedding_length", embedding_length),
    ARCH_U32(".block_count", block_count),
    ARCH_U32(".attention.head_count", head_count),
    ARCH_LIST32(".attention.head_count", head_count_per_layer),
    ARCH_U32(".attention.head_count_kv", head_count_kv),
    ARCH_LIST32(".attention.head_count_kv", head_count_kv_per_layer),
    ARCH_U32(".context_length", context_length),
    ARCH_U32(".expert_count", expert_count),
    ARCH_U32(".expert_used_count", expert_used_count),
    ARCH_U32(".rope.dimension_count", rope_dimension_count),
    ARCH_U32(".full_attention_interval", full_attention_interval),
    ARCH_U32(".attention.sliding_window", sliding_window),
    {".attention.sliding_window_pattern", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       ArrayHeader h = read_array_header(c);
       // Kind::Array takes any array, so an integer array under this name is refused here rather
       // than skipped.
       if (h.element_type != kGgufBool) fail("GGUF sliding-window pattern must be boolean");
       auto& flags = m.config.sliding_window_layers;
       // Flags are appended; the reservation counts at least one byte per element against the
       // bytes left.
       flags.reserve(flags.size() + reservation(c, h.count, 1));
       for (uint64_t i = 0; i < h.count; ++i) flags.push_back(read_bool(c) ? 1 : 0);
     }},
    ARCH_U32(".attention.sliding_window_pattern", sliding_window_period),
    ARCH_U32(".feed_forward_length", feed_forward_length),
    ARCH_U32(".expert_feed_forward_length", expert_feed_forward_length),
    ARCH_U32(".embedding_length_per_layer_input", embedding_length_per_layer_input),
    ARCH_U32(".attention.shared_kv_layers", shared_kv_layers),
    ARCH_U32(".attention.key_length", key_length),
    ARCH_U32(".attention.value_length", value_length),
    ARCH_U32(".kda.head_dim", kda_head_dim),
    ARCH_U32(".ssm.conv_kernel", ssm_conv_kernel),
    ARCH_U32(".ssm.state_size", ssm_state_size),
    ARCH_U32(".ssm.group_count", ssm_group_count),
    ARCH_U32(".ssm.time_step_rank", ssm_time_step_rank),
    ARCH_U32(".ssm.inner_size", ssm_inner_size),
    {".kda.safe_gate", Kind::Bool,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.config.kda_safe_gate = read_bool(c);
     }},
    ARCH_F32(".kda.gate_lower_bound", kda_gate_lower_bound),
    ARCH_U32(".attention.key_length_swa", key_length_swa),
    ARCH_U32(".attention.value_length_swa", value_length_swa),
    ARCH_U32(".attention.key_length_mla", key_length_mla),
    ARCH_U32(".attention.value_length_mla", value_length_mla),
    ARCH_U32(".rope.dimension_count_swa", rope_dimension_count_swa),
    ARCH_F32(".rope.freq_base_swa", rope_freq_base_swa),
    ARCH_F32(".final_logit_softcapping", final_logit_softcapping),
    ARCH_F32(".attention.layer_norm_rms_epsilon", layer_norm_rms_epsilon),
    ARCH_F32(".rope.freq_base", rope_freq_base),
    {".rope.dimension_sections", Kind::Array,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       std::vector<uint32_t> sections = read_list32(c);
       // Values past the fourth are dropped; with fewer than four, the remaining slots keep what
       // they held.
       for (size_t i = 0; i < sections.size() && i < 4; ++i) {
         m.config.rope_dimension_sections[i] = sections[i];
       }
     }},
    ARCH_F32(".logit_scale", logit_scale),
    ARCH_U32(".leading_dense_block_count", leading_dense_block_count),
    ARCH_U32(".expert_shared_feed_forward_length", expert_shared_feed_forward_length),
    ARCH_U32(".expert_gating_func", expert_gating_func),
    ARCH_U32(".expert_group_count", expert_group_count),
    ARCH_U32(".expert_group_used_count", expert_group_used_count),
    ARCH_U32(".attention.group_norm_groups", group_norm_groups),
    ARCH_U32(".attention.value_expert_count", value_expert_count),
    ARCH_U32(".attention.value_expert_used_count", value_expert_used_count),
    {".expert_weights_norm", Kind::Bool,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       m.config.expert_weights_norm = read_bool(c);
     }},
    ARCH_F32(".expert_weights_scale", expert_weights_scale),
    ARCH_U32(".rope.scaling.original_context_length", rope_scaling_original_context_length),
    ARCH_F32(".rope.scaling.factor", rope_scaling_factor),
    ARCH_F32(".rope.scaling.yarn_attn_factor", rope_yarn_attn_factor),
    ARCH_F32(".rope.scaling.yarn_beta_fast", rope_yarn_beta_fast),
    ARCH_F32(".rope.scaling.yarn_beta_slow", rope_yarn_beta_slow),
    {".rope.scaling.type", Kind::String,
     [](Model& m, GgufCursor& c, uint32_t, const std::string&) {
       // Only the exact string yarn sets the flag; any other scaling type clears it.
       m.config.rope_scaling_yarn = read_string(c) == "yarn";
     }},
    ARCH_U32(".attention.q_lora_rank", q_lora_rank),
    ARCH_U32(".attention.kv_lora_rank", kv_lora_rank),
    ARCH_U32(".attention.output_lora_rank", output_lora_rank),
    ARCH_U32(".attention.output_group_count", output_group_count),
    ARCH_U32(".attention.indexer.head_count", indexer_head_count),
    ARCH_U32(".attention.indexer.key_length", indexer_key_length),
    ARCH_U32(".attention.indexer.top_k", indexer_top_k),
    ARCH_LIST32(".attention.compress_ratios", compress_ratios),
    ARCH_F32(".attention.compress_rope_freq_base", compress_rope_freq_base),
    ARCH_U32(".hyper_connection.count", hyper_connection_count),
    ARCH_U32(".hyper_connection.sinkhorn_iterations", hyper_connection_sinkhorn_iterations),
    ARCH_F32(".hyper_connection.epsilon", hyper_connection_epsilon),
    ARCH_U32(".expert_shared_count", expert_shared_count),
    ARCH_U32(".hash_layer_count", hash_layer_count),
    ARCH_U32(".hyper_connection.low_rank", hyper_connection_low_rank),
    ARCH_LIST32(".ple.layers", ple_layers),
    ARCH_U32(".ple.ngram_size", ple_ngram_size),
    ARCH_U32(".ple.heads_per_ngram", ple_heads_per_ngram),
    ARCH_U32(".ple.conv_kernel", ple_conv_kernel),
    ARCH_I32(".ple.eos_token_id", ple_eos_token_id),
    ARCH_LIST64(".ple.layer_multipliers", ple_layer_multipliers),
    ARCH_LIST64(".ple.head_offsets", ple_head_offsets),
    ARCH_LIST64(".ple.head_vocab_sizes", ple_head_vocab_sizes),
    ARCH_LIST32(".target_layers", target_layers),
    ARCH_U32(".block_size", block_size),
    ARCH_FLOATS(".swiglu_clamp_exp", swiglu_clamp_exp),
    ARCH_FLOATS(".swiglu_clamp_shexp", swiglu_clamp_shexp),
};

#undef ARCH_U32
#undef ARCH_I32
#undef ARCH_F32
#undef ARCH_LIST32
#undef ARCH_LIST64
#undef ARCH_FLOATS
#undef VISION_U32

bool ends_with(const std::string& name, const char* ending) {
  size_t n = std::strlen(ending);
  // Compares the tail in place; a name shorter than the ending never matches.
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

// Exact rows are searched in full before any ending row, and within a table the first row whose
// name and kind both match wins, so clip.vision.embedding_length stored as UINT32 fills the vision
// record rather than embedding_length.
const KeyEntry* find_entry(const std::string& name, uint32_t type) {
  for (const KeyEntry& e : kExactKeys) {
    if (name == e.key && kind_accepts(e.kind, type)) return &e;
  }
  for (const KeyEntry& e : kEndingKeys) {
    if (ends_with(name, e.key) && kind_accepts(e.kind, type)) return &e;
  }
  // Null: read_gguf notes the key when it should and skips its value.
  return nullptr;
}

// ---- keys of another type ---------------------------------------------------

const char* value_type_name(uint32_t type) {
  static const char* const kNames[] = {"UINT8", "INT8",   "UINT16", "INT16", "UINT32", "INT32",  "FLOAT32",
                                       "BOOL",  "STRING", "ARRAY",  "UINT64", "INT64", "FLOAT64"};
  // Indexed by the type id: callers keep the type at most FLOAT64, the last of the 13 names.
  return kNames[type];
}

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::ArchInt: return "an unsigned integer (UINT32 or UINT64)";
    case Kind::Integer: return "an integer";
    case Kind::Uint32Only: return "a UINT32";
    case Kind::Float: return "a float (FLOAT32 or FLOAT64)";
    case Kind::Bool: return "a BOOL";
    case Kind::String: return "a STRING";
    case Kind::Array: return "an ARRAY";
  }
  return "";
}

// What a value of a known type holds, read without moving the cursor:
// "FLOAT32 (6)", "INT32 (-4)", "ARRAY (3 elements of UINT32)". Empty when its
// bytes run past the end (skipping it then says so).
std::string value_text(const GgufCursor& at, uint32_t type) {
  // Works on a copy, so read_gguf's cursor stays at the value for gguf_skip_value.
  GgufCursor c = at;
  std::string held;
  try {
    switch (type) {
      case kGgufFloat32: held = float_text(read_float(c, type)); break;
      case kGgufFloat64: {
        char text[32];
        std::snprintf(text, sizeof text, "%g", read_le<double>(c, "truncated GGUF"));
        held = text;
        break;
      }
      case kGgufBool: held = read_bool(c) ? "true" : "false"; break;
      case kGgufString: {
        std::string text = read_string(c);
        constexpr size_t kShown = 40;
        // A string is shown up to 40 bytes with each byte outside printable ASCII replaced by '?',
        // and a cut one ends in "...": a 50-byte text shows its first 40.
        const bool cut = text.size() > kShown;
        text.resize(std::min(text.size(), kShown));
        for (char& ch : text) {
          if (ch < 0x20 || ch > 0x7e) ch = '?';
        }
        held = "\"" + text + (cut ? "...\"" : "\"");
        break;
      }
      case kGgufArray: {
        const ArrayHeader h = read_array_header(c);
        // An element type past FLOAT64 is shown by number, since value_type_name has no name for
        // it.
        const std::string element = h.element_type <= kGgufFloat64 ? value_type_name(h.element_type)
                                                                    : "type " + std::to_string(h.element_type);
        held = std::to_string(h.count) + (h.count == 1 ? " element of " : " elements of ") + element;
        break;
      }
      default: {
        // Reached only for the integer types, since the type is at most FLOAT64 and the others
        // have cases above.
        const IntegerValue v = read_integer_element(c, type);
        // Negatives print signed through the int64 cast, giving "INT32 (-4)".
        held = v.negative ? std::to_string(static_cast<int64_t>(v.magnitude)) : std::to_string(v.magnitude);
      }
    }
  } catch (const std::runtime_error&) {
    // A value running past the end gives an empty text, so nothing is noted and gguf_skip_value
    // then reports the truncation.
    return std::string();
  }
  return std::string(value_type_name(type)) + " (" + held + ")";
}

void forget_mistyped(ArchConfig& cfg, const std::string& key) {
  auto& keys = cfg.mistyped_keys;
  // Drops every earlier note for this full key, so a later entry with the same name, read or
  // mistyped, replaces it.
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&key](const auto& k) { return k.first == key; }), keys.end());
}

// A key named as an architecture key but stored with a type no entry takes
// is skipped, and its field keeps its default. The configuration notes it,
// so that a runtime reading the field names the key rather than the default.
void note_mistyped(ArchConfig& cfg, const GgufCursor& c, const std::string& key, uint32_t type) {
  std::string expected;
  // Collects what each ending row matching the key reads, without repeats: a FLOAT32
  // x.attention.head_count gives "an unsigned integer (UINT32 or UINT64) or an ARRAY".
  for (const KeyEntry& e : kEndingKeys) {
    if (!ends_with(key, e.key)) continue;
    const std::string text = kind_text(e.kind);
    if (expected.find(text) == std::string::npos) expected += (expected.empty() ? "" : " or ") + text;
  }
  // Names with no ending row, and types past FLOAT64 (which gguf_skip_value refuses), are not
  // noted.
  if (expected.empty() || type > kGgufFloat64) return;
  const std::string held = value_text(c, type);
  if (held.empty()) return;
  forget_mistyped(cfg, key);
  cfg.mistyped_keys.emplace_back(key, "is stored as " + held + ", where " + expected + " is read");
}

// ---- completion rules ------------------------------------------------------

void complete_laguna(ArchConfig& cfg) {
  const uint32_t n = cfg.block_count;
  // Built only when a sliding window is set, no per-layer pattern was read and the layer count is
  // known.
  if (cfg.sliding_window == 0 || !cfg.sliding_window_layers.empty() || n == 0) return;
  cfg.sliding_window_layers.resize(n);
  // Every fourth layer from 0 attends fully: six layers give flags 0, 1, 1, 1, 0, 1.
  for (uint32_t j = 0; j < n; ++j) cfg.sliding_window_layers[j] = (j % 4 == 0) ? 0 : 1;
  // With a head count for every layer, layer 0's count marks full attention, and each layer must
  // have it exactly when it is a full layer: heads 32, 16, 16, 16, 32 fit five layers, while 32 at
  // layer 1 fails.
  if (cfg.head_count_per_layer.size() >= n) {
    const uint32_t full_heads = cfg.head_count_per_layer[0];
    for (uint32_t j = 0; j < n; ++j) {
      const bool sliding = cfg.sliding_window_layers[j] != 0;
      if ((cfg.head_count_per_layer[j] == full_heads) == sliding) {
        fail("Laguna sliding-window layout disagrees with the per-layer head count");
      }
    }
  }
}

// Layer i of n is a full-attention (MLA) layer when the interval is 0, when
// (i + 1) is a multiple of it, or when i falls in the tail after the last
// whole period.
bool bailing_full_attention_layer(uint64_t i, uint64_t n, uint64_t interval) {
  // The interval test comes first, so 0 never reaches a modulo; ten layers with interval 4 make
  // layers 3 and 7 full, and 8 and 9 as the tail from 10 - 10 % 4 = 8.
  return interval == 0 || (i + 1) % interval == 0 || i >= n - (n % interval);
}

void complete_bailing(ArchConfig& cfg) {
  // The MLA key and value widths, when given, replace the plain ones.
  if (cfg.key_length_mla != 0) cfg.key_length = cfg.key_length_mla;
  if (cfg.value_length_mla != 0) cfg.value_length = cfg.value_length_mla;
  const uint32_t n = cfg.block_count;
  if (!cfg.head_count_kv_per_layer.empty()) {
    const auto& kv = cfg.head_count_kv_per_layer;
    if (cfg.full_attention_interval == 0) {
      // With no interval key, the interval is one past the first layer with nonzero KV heads:
      // counts 0, 0, 0, 8 give 4.
      uint64_t first = kv.size();
      for (uint64_t i = 0; i < kv.size(); ++i) {
        if (kv[i] != 0) {
          first = i;
          break;
        }
      }
      // All zero: no layer attends fully, so no interval can be derived.
      if (first == kv.size()) {
        fail("bailingmoe3 GGUF declares no full-attention layer in attention.head_count_kv");
      }
      cfg.full_attention_interval = static_cast<uint32_t>(first + 1);
    }
    // The array may run past the layers (an MTP draft block is counted by the
    // file's block_count); only the layers themselves follow the cadence,
    // over the layer count. An explicit interval is held to the array too:
    // a file whose two statements disagree cannot say which layers attend.
    const uint64_t period = cfg.full_attention_interval;
    // Without a block count the array's own length is the layer count.
    const uint64_t layers = n != 0 ? n : kv.size();
    // Every layer covered by both the count and the array must have KV heads exactly where the
    // cadence puts a full layer.
    for (uint64_t l = 0; l < layers && l < kv.size(); ++l) {
      if ((kv[l] != 0) != bailing_full_attention_layer(l, layers, period)) {
        fail("bailingmoe3 attention.head_count_kv disagrees with a period-" +
             std::to_string(period) + " cadence at layer " + std::to_string(l));
      }
    }
  }
  // Flags are built only when no pattern was read; an interval still 0 makes every layer a full
  // one (flag 0).
  if (cfg.sliding_window_layers.empty() && n != 0) {
    const uint32_t m = cfg.full_attention_interval;
    cfg.sliding_window_layers.resize(n);
    for (uint32_t k = 0; k < n; ++k) {
      cfg.sliding_window_layers[k] = bailing_full_attention_layer(k, n, m) ? 0 : 1;
    }
  }
}

// Qwen3.5 files name their layer cadence only by full_attention_interval.
// The same checkpoint opened as a Hugging Face folder carries one flag per
// layer (1: linear attention), so the GGUF road builds the same list.
void complete_qwen35(ArchConfig& cfg) {
  const uint32_t n = cfg.block_count;
  const uint32_t m = cfg.full_attention_interval;
  // Nothing to build when flags exist already, or when the layer count or the interval is 0.
  if (!cfg.sliding_window_layers.empty() || n == 0 || m == 0) return;
  cfg.sliding_window_layers.resize(n);
  // Every m-th layer is full: eight layers with m = 4 give 1, 1, 1, 0, 1, 1, 1, 0.
  for (uint32_t i = 0; i < n; ++i) cfg.sliding_window_layers[i] = (i + 1) % m != 0 ? 1 : 0;
}

void complete_qwen4exp(const ArchConfig& cfg) {
  // These rules only check and fill nothing; a zero count or rank is treated as a missing key.
  if (cfg.hyper_connection_count == 0 || cfg.hyper_connection_low_rank == 0) {
    fail("qwen4exp GGUF is missing the hyper_connection count/low_rank keys");
  }
  if (!cfg.ple_layers.empty()) {
    // An n-gram size of 0 or 1 leaves no heads, so at least 2 is required along with a nonzero
    // head count.
    if (cfg.ple_ngram_size <= 1 || cfg.ple_heads_per_ngram == 0) {
      fail("qwen4exp PLE geometry keys are missing");
    }
    if (cfg.ple_layer_multipliers.size() < cfg.ple_ngram_size) {
      fail("qwen4exp ple.layer_multipliers is shorter than ngram_size");
    }
    // 4 heads per n-gram with ngram_size 3 give 4 x 2 = 8 entries required in each array.
    const uint64_t heads =
        static_cast<uint64_t>(cfg.ple_heads_per_ngram) * (cfg.ple_ngram_size - 1);
    if (cfg.ple_head_offsets.size() < heads || cfg.ple_head_vocab_sizes.size() < heads) {
      fail("qwen4exp ple head offset/vocab arrays are shorter than the head count");
    }
    for (uint64_t h = 0; h < heads; ++h) {
      if (cfg.ple_head_vocab_sizes[h] == 0) {
        fail("qwen4exp ple.head_vocab_sizes has a zero entry (the n-gram hash takes it modulo)");
      }
    }
    // -1 is the field's default, so it means the key was not read.
    if (cfg.ple_eos_token_id == -1) fail("qwen4exp ple.eos_token_id is missing");
    if (cfg.embedding_length_per_layer_input == 0) {
      fail("qwen4exp embedding_length_per_layer_input is missing");
    }
  }
  // Only a non-empty ratio array is held to the layer count.
  if (!cfg.compress_ratios.empty() && cfg.compress_ratios.size() < cfg.block_count) {
    fail("qwen4exp compress-ratio array is shorter than the model layer count");
  }
}

void apply_completion_rules(TembrisolV2Model& model) {
  ArchConfig& cfg = model.config;
  // Per-layer tables are expanded to block_count entries below; every layer
  // keeps weights in the file, so a count past the file size is damage and
  // would otherwise demand gigabytes from a few header bytes.
  if (cfg.block_count > model.file_bytes) {
    fail("GGUF block count " + std::to_string(cfg.block_count) + " exceeds the file size");
  }
  detect_mtp_layer(model);
  // With only per-layer head counts, head_count becomes the largest of them.
  if (cfg.head_count == 0 && !cfg.head_count_per_layer.empty()) {
    cfg.head_count =
        *std::max_element(cfg.head_count_per_layer.begin(), cfg.head_count_per_layer.end());
  }
  const std::string& arch = cfg.architecture;
  // When Laguna's rule builds flags, the period rule below finds them and adds none.
  if (arch == "laguna") complete_laguna(cfg);
  if (cfg.sliding_window_period != 0 && cfg.sliding_window_layers.empty() &&
      cfg.block_count != 0) {
    const uint32_t q = cfg.sliding_window_period;
    cfg.sliding_window_layers.resize(cfg.block_count);
    for (uint32_t j = 0; j < cfg.block_count; ++j) {
      // The last layer of each period is full: q = 4 gives 1, 1, 1, 0, 1, 1, 1, 0.
      cfg.sliding_window_layers[j] = (j % q) + 1 < q ? 1 : 0;
    }
  }
  if (arch == "deepseek4" || arch == "dflash") {
    // An absent KV LoRA rank falls back to the key length.
    if (cfg.kv_lora_rank == 0) cfg.kv_lora_rank = cfg.key_length;
    if (cfg.expert_shared_feed_forward_length == 0 && cfg.expert_shared_count != 0) {
      // For example 2 shared experts of width 1024 give 2048.
      cfg.expert_shared_feed_forward_length =
          cfg.expert_shared_count * cfg.expert_feed_forward_length;
    }
    if (!cfg.compress_ratios.empty() && cfg.compress_ratios.size() < cfg.block_count) {
      fail("deepseek4 compress-ratio array is shorter than the model layer count");
    }
  }
  if (arch == "bailingmoe3") complete_bailing(cfg);
  if (arch == "qwen35" || arch == "qwen35moe") complete_qwen35(cfg);
  if (arch == "qwen4exp") complete_qwen4exp(cfg);
  // Checked after every rule: per-layer tables may run longer than the layer count but not
  // shorter.
  if (!cfg.sliding_window_layers.empty() && cfg.sliding_window_layers.size() < cfg.block_count) {
    fail("GGUF sliding-window pattern is shorter than the model layer count");
  }
  if (!cfg.head_count_kv_per_layer.empty() &&
      cfg.head_count_kv_per_layer.size() < cfg.block_count) {
    fail("GGUF per-layer KV-head array is shorter than the model layer count");
  }
  if (cfg.feed_forward_width == 0) {
    // The expert width wins when both are given.
    cfg.feed_forward_width = cfg.expert_feed_forward_length != 0 ? cfg.expert_feed_forward_length
                                                                 : cfg.feed_forward_length;
  }
}

// ---- data placement --------------------------------------------------------

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  // A GCC and Clang builtin: false when a x b does not fit in 64 bits, out then holding the
  // wrapped value.
  return !__builtin_mul_overflow(a, b, &out);
}

// Sizes every tensor as the distance to the next tensor's data (or the end
// of the file). One sort by offset instead of comparing every pair.
void size_tensors(std::vector<TensorRecord>& tensors, uint64_t file_bytes) {
  std::vector<uint64_t> offsets;
  offsets.reserve(tensors.size());
  for (const TensorRecord& t : tensors) offsets.push_back(t.offset);
  std::sort(offsets.begin(), offsets.end());
  // Duplicates are removed, so tensors sharing an offset get the same size.
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (TensorRecord& t : tensors) {
    auto next = std::upper_bound(offsets.begin(), offsets.end(), t.offset);
    // Offsets 0, 100, 100, 300 in a 500-byte file give sizes 100, 200, 200, 200; the caller bounds
    // each offset by the file size first, so this cannot wrap.
    t.size = (next == offsets.end() ? file_bytes : *next) - t.offset;
  }
}

// Every known type, the FP4 types included, must have the bytes its shape
// needs.
void check_tensor_shape(const TensorRecord& t, size_t index) {
  // A tensor with no dimensions is not checked.
  if (t.dims.empty()) return;
  const GgmlTypeTraits* traits = ggml_type_traits(t.type);
  // A type without block traits is not checked.
  if (traits == nullptr || traits->block_values == 0) return;
  const uint64_t width = t.dims[0];
  // Each row must hold whole blocks.
  if (width % traits->block_values != 0) {
    fail("GGUF tensor " + t.name + " has a row width of " + std::to_string(width) +
         " that is not a multiple of its " + std::to_string(traits->block_values) +
         "-element block (tensor index " + std::to_string(index) + ", type " + traits->name + ")");
  }
  uint64_t needed = 0;
  // Bytes needed = (width / block values) x block bytes x the other dimensions: 32-value blocks of
  // 18 bytes at 64 x 10 need 2 x 18 x 10 = 360.
  bool ok = checked_mul(width / traits->block_values, traits->block_bytes, needed);
  for (size_t i = 1; ok && i < t.dims.size(); ++i) ok = checked_mul(needed, t.dims[i], needed);
  if (!ok) fail("GGUF tensor " + t.name + " shape overflows (tensor index " + std::to_string(index) + ", type " +
                traits->name + ")");
  // The size is the gap to the next tensor, so bytes past the need are allowed; only a shortfall
  // fails.
  if (t.size < needed) {
    fail("GGUF tensor " + t.name + " is truncated: its shape needs " + std::to_string(needed) +
         " bytes but only " + std::to_string(t.size) +
         " are present (the file is incomplete or its header is wrong) (tensor index " +
         std::to_string(index) + ", type " + traits->name + ")");
  }
}

std::string metadata_type_text(uint32_t type) {
  return "type " + std::to_string(type) + ", where the types read are 0 to " + std::to_string(kGgufFloat64);
}

}  // namespace

void gguf_skip_value(GgufCursor& c, uint32_t type, int depth) {
  // Types past FLOAT64 have no known width, so their values cannot be stepped over.
  if (type > kGgufFloat64) fail("unsupported GGUF metadata type: " + metadata_type_text(type));
  uint64_t width = 0;
  switch (type) {
    case kGgufUint8: case kGgufInt8: case kGgufBool: width = 1; break;
    case kGgufUint16: case kGgufInt16: width = 2; break;
    case kGgufUint32: case kGgufInt32: case kGgufFloat32: width = 4; break;
    case kGgufUint64: case kGgufInt64: case kGgufFloat64: width = 8; break;
    // read_string checks its length against the bytes left.
    case kGgufString: read_string(c); return;
    case kGgufArray: {
      // Depth counts enclosing arrays from 0, so at most four nested levels are walked and the
      // recursion stays bounded.
      if (depth > 3) fail("GGUF metadata nests too deeply");
      ArrayHeader h = read_array_header(c);
      // An empty array is skipped after its 12-byte header without checking its element type.
      if (h.count == 0) return;
      if (h.element_type > kGgufFloat64) {
        fail("unsupported GGUF metadata type: array elements of " + metadata_type_text(h.element_type));
      }
      if (h.element_type != kGgufString && h.element_type != kGgufArray) {
        // Fixed-width elements are skipped in one step.
        uint64_t w = 0;
        switch (h.element_type) {
          case kGgufUint8: case kGgufInt8: case kGgufBool: w = 1; break;
          case kGgufUint16: case kGgufInt16: w = 2; break;
          case kGgufUint32: case kGgufInt32: case kGgufFloat32: w = 4; break;
          default: w = 8; break;
        }
        // Divides rather than multiplies, so a count of 2^62 eight-byte elements fails instead of
        // wrapping.
        if (h.count > remaining(c) / w) fail("truncated GGUF value");
        c.cur += h.count * w;
        return;
      }
      // Strings and arrays vary in width, so they are walked one element at a time.
      for (uint64_t i = 0; i < h.count; ++i) gguf_skip_value(c, h.element_type, depth + 1);
      return;
    }
  }
  if (remaining(c) < width) fail("truncated GGUF value");
  c.cur += width;
}

void read_gguf(TembrisolV2Model& model) {
  GgufCursor c;
  c.cur = model.map_base;
  c.end = model.map_base + model.file_bytes;
  c.start = model.map_base;
  // The magic is tested before the length, so a file shorter than 4 bytes is "not a GGUF file"
  // rather than truncated.
  const bool magic = model.map_base != nullptr && model.file_bytes >= 4 &&
                     std::memcmp(c.cur, "GGUF", 4) == 0;
  if (!magic) fail("not a GGUF file: it does not start with the GGUF magic");
  // The magic is there: a shorter file is a GGUF file cut short.
  if (model.file_bytes < 24) {
    // 24 = 4 magic + 4 version + 8 tensor count + 8 key count, so the header reads below cannot
    // run out of bytes.
    fail("truncated GGUF: the file ends after " + std::to_string(model.file_bytes) +
         " bytes, inside its 24-byte header");
  }
  c.cur += 4;
  model.gguf_version = read_u32(c);
  if (model.gguf_version != 2 && model.gguf_version != 3) {
    fail("unsupported GGUF version: " + std::to_string(model.gguf_version) +
         " (versions 2 and 3 are read)");
  }
  // The count comes from the file; it is used only through the capped reservation and the loop,
  // which fails on truncation.
  const uint64_t tensor_count = read_u64(c);
  model.metadata_key_count = read_u64(c);

  for (uint64_t k = 0; k < model.metadata_key_count; ++k) {
    const uint64_t entry_offset = offset_of(c);
    // Declared outside the try so the catch can name the key once it was read.
    std::string key;
    // Any std::exception from reading the entry is thrown again as a runtime_error naming the
    // entry's index, its key once read and its offset.
    try {
      key = read_string(c);
      uint32_t type = read_u32(c);
      // The store reads the value; a row whose kind does not accept the type is passed over, so
      // one name can serve several types.
      if (const KeyEntry* e = find_entry(key, type)) {
        e->store(model, c, type, key);
        // Recorded under the row's name (an ending such as .block_count, or the exact name) with
        // the file's full name, which is what the config_keys lookups search.
        model.config.given_keys[e->key] = "GGUF key " + key;
        // A key read after being noted as mistyped under the same name drops the note.
        forget_mistyped(model.config, key);
      } else {
        // Noted before skipping because value_text reads the value at the unmoved cursor.
        note_mistyped(model.config, c, key, type);
        gguf_skip_value(c, type, 0);
      }
    } catch (const std::exception& e) {
      // Say which entry: the texts of the readers below do not.
      fail(std::string(e.what()) + " (metadata entry " + std::to_string(k) + " of " +
           std::to_string(model.metadata_key_count) +
           (key.empty() ? std::string() : ", key " + key) + ", at offset " +
           std::to_string(entry_offset) + ")");
    }
  }

  // A tensor info takes at least 24 bytes (empty name, no dimensions).
  model.tensors.reserve(reservation(c, tensor_count, 24));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    const uint64_t info_offset = offset_of(c);
    TensorRecord t;
    try {
      t.name = read_string(c);
      uint32_t rank = read_u32(c);
      // Refused before dims is resized, so a damaged rank cannot allocate.
      if (rank > kGgufMaxDims) {
        fail("GGUF rank exceeds v2 ABI: " + std::to_string(rank) + " dimensions, at most " +
             std::to_string(kGgufMaxDims));
      }
      t.dims.resize(rank);
      for (uint32_t d = 0; d < rank; ++d) t.dims[d] = read_u64(c);
      const uint32_t type = read_u32(c);
      t.type = static_cast<GgmlType>(type);
      // Refused here, where the name is known, rather than by the first
      // kernel that meets the tensor.
      if (ggml_type_traits(t.type) == nullptr) {
        // A type id without traits is refused here; the catch adds the tensor's index, name and
        // info offset.
        fail("unsupported GGUF tensor type: id " + std::to_string(type) +
             " is no GGML type this library reads");
      }
      // Relative to the data section until it is rebased below.
      t.offset = read_u64(c);
    } catch (const std::exception& e) {
      fail(std::string(e.what()) + " (tensor " + std::to_string(i) + " of " +
           std::to_string(tensor_count) + (t.name.empty() ? std::string() : ", " + t.name) +
           ", its info at offset " + std::to_string(info_offset) + ")");
    }
    // Only a fully read record is kept; a failure above throws first.
    model.tensors.push_back(std::move(t));
  }

  // Runs after both tables are read and before the offsets are rebased.
  apply_completion_rules(model);

  // An alignment absent or given as 0 is taken as 32.
  const uint64_t alignment = model.alignment == 0 ? 32 : model.alignment;
  const uint64_t infos_end = static_cast<uint64_t>(c.cur - model.map_base);
  // Rounded up to the alignment: infos ending at 1000 with alignment 32 put the data at 1024.
  const uint64_t data_start = (infos_end + alignment - 1) / alignment * alignment;
  if (data_start > model.file_bytes) {
    fail("GGUF tensor data is outside the file: the data would start at offset " +
         std::to_string(data_start) + " (alignment " + std::to_string(alignment) + ") of a " +
         std::to_string(model.file_bytes) + "-byte file");
  }
  const uint64_t data_bytes = model.file_bytes - data_start;
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    TensorRecord& t = model.tensors[i];
    // An offset equal to data_bytes is allowed; size_tensors gives it size 0.
    if (t.offset > data_bytes) {
      fail("GGUF tensor offset out of bounds: tensor " + std::to_string(i) + " (" + t.name +
           ") starts at data offset " + std::to_string(t.offset) + " but the data section holds " +
           std::to_string(data_bytes) + " bytes");
    }
    // Rebased to file offsets, which size_tensors and the shape checks use.
    t.offset += data_start;
  }
  size_tensors(model.tensors, model.file_bytes);
  for (size_t i = 0; i < model.tensors.size(); ++i) check_tensor_shape(model.tensors[i], i);

  build_vocabulary_index(model.vocabulary);
}

}  // namespace tembrisol::v2
