/*
 * Turns a catalogue of F32, F16 and BF16 checkpoint tensors into one buffer of quantized tensors.
 * kQuantTargets gives each supported type's block shape, rank and wider type. quant_target_of
 * picks a type per tensor from the settings, and quantized_size sums the bytes those picks take.
 * quantize_catalogue first lays out every tensor's offset and size back to back. It then splits
 * each tensor into jobs of up to 65536 values that OpenMP threads run in any order. Each job
 * gathers its values from the source pieces, widens them to float, applies the entry's value
 * transform and quantizes straight into its own slice of the output.
 */
#include "model/quant_driver.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "backend/cpu/topology.h"
#include "quant/block_formats.h"
#include "quant/ggml_types.h"
#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

namespace {

constexpr uint32_t id(GgmlType t) { return uint32_t(t); }

// A multiple of both 256 and 32, so every job starts on a block boundary of each target. Since a
// tensor must be whole blocks, each job also covers whole blocks.
constexpr uint64_t kJobValues = 65536;

const QuantTarget* find_target(uint32_t type) {
  for (const QuantTarget& t : kQuantTargets) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

const QuantTarget& target_or_throw(uint32_t type) {
  const QuantTarget* t = find_target(type);
  if (t == nullptr) throw std::runtime_error("unknown quantization target");
  return *t;
}

// Throws instead of wrapping on overflow; a tensor with no dims counts as one value.
uint64_t element_count(const HfTensorEntry& entry) {
  uint64_t count = 1;
  for (uint64_t d : entry.dims) {
    if (__builtin_mul_overflow(count, d, &count)) {
      throw std::runtime_error("tensor is too large: " + entry.name);
    }
  }
  return count;
}

// Quantized byte size of a tensor of `count` values of target t.
uint64_t target_bytes(const HfTensorEntry& entry, const QuantTarget& t, uint64_t count) {
  // F32 has one-value blocks and skips the check. For Q4_K, 1024 values make 4 blocks of 144
  // bytes, 576 bytes.
  if (t.block_values > 1 && count % t.block_values != 0) {
    throw std::runtime_error("tensor is not a whole number of blocks: " + entry.name);
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(count / t.block_values, uint64_t(t.block_bytes), &bytes)) {
    throw std::runtime_error("tensor is too large: " + entry.name);
  }
  return bytes;
}

uint64_t source_value_bytes(uint32_t source_type) {
  // Any non-F32 type is taken as two bytes a value; quantize_catalogue refuses sources other than
  // F32, F16 and BF16 before any job runs.
  return source_type == id(GgmlType::F32) ? 4 : 2;
}

struct QuantizeJob {
  uint64_t tensor;
  uint64_t first;
  uint64_t count;
};

struct TensorPlan {
  const QuantTarget* target = nullptr;
  ImportanceSlice importance;  // first_element is filled per job
};

void widen_values(const uint8_t* bytes, uint32_t source_type, uint64_t count, float* out) {
  if (source_type == id(GgmlType::F32)) {
    std::memcpy(out, bytes, count * 4);
  } else if (source_type == id(GgmlType::F16)) {
    for (uint64_t i = 0; i < count; ++i) out[i] = qwen_half_value(load_u16(bytes + 2 * i));
  } else {
    for (uint64_t i = 0; i < count; ++i) out[i] = bf16_to_f32(load_u16(bytes + 2 * i));
  }
}

// Reads `count` source values from element `first` of the tensor into out:
// in place when one piece holds them, else copied piece by piece. False when
// the range leaves the tensor or a needed piece has no mapping.
bool gather(const HfTensorEntry& entry, uint64_t first, uint64_t count, float* out,
            std::vector<uint8_t>& buffer) {
  const uint64_t s = source_value_bytes(entry.source_type);
  const uint64_t begin = s * first;
  const uint64_t length = s * count;
  uint64_t position = 0;
  for (const HfSourcePiece& piece : entry.pieces) {
    if (position > begin) break;
    // First pass: the pieces lie end to end, and a range held by one piece is read in place. With
    // BF16 values and 1000-byte pieces, first 450 and count 100 give bytes [900, 1100). No single
    // piece holds that range, so the loop stops at the second piece and the copy below takes 100
    // bytes from each.
    if (begin - position <= piece.bytes && length <= piece.bytes - (begin - position)) {
      // A piece without a mapping cannot be read in place either.
      if (piece.base == nullptr) return false;
      widen_values(piece.base + piece.offset + (begin - position), entry.source_type, count, out);
      return true;
    }
    position += piece.bytes;
  }
  // The range is checked against the tensor's total bytes. Each piece's overlap is then copied to
  // the buffer at its distance from begin.
  if (begin > entry.bytes || length > entry.bytes - begin) return false;
  buffer.resize(length);
  uint64_t copied = 0;
  position = 0;
  for (const HfSourcePiece& piece : entry.pieces) {
    const uint64_t lo = std::max(position, begin);
    const uint64_t hi = std::min(position + piece.bytes, begin + length);
    if (lo < hi) {
      if (piece.base == nullptr) return false;
      std::memcpy(buffer.data() + (lo - begin), piece.base + piece.offset + (lo - position), hi - lo);
      copied += hi - lo;
    }
    position += piece.bytes;
    if (position >= begin + length) break;
  }
  // Pieces that leave part of the range uncovered leave copied short, which counts as a failure.
  if (copied < length) return false;
  widen_values(buffer.data(), entry.source_type, count, out);
  return true;
}

bool gather_job(const HfTensorEntry& entry, const QuantizeJob& job, float* scratch,
                std::vector<uint8_t>& buffer) {
  if (entry.permutation.empty()) return gather(entry, job.first, job.count, scratch, buffer);
  // Values move in runs of permutation.size() blocks of b values, and block k of each run reads
  // source block permutation[k]. With b = 64 and permutation {1, 0}, run is 128: value 0 reads
  // from 64, value 64 from 0, and value 128 from 192.
  const uint64_t b = entry.permutation_block;
  const uint64_t run = uint64_t(entry.permutation.size()) * b;
  for (uint64_t offset = 0; offset < job.count; offset += b) {
    const uint64_t v = job.first + offset;
    const uint64_t source = run * (v / run) + b * entry.permutation[(v % run) / b];
    if (!gather(entry, source, b, scratch + offset, buffer)) return false;
  }
  return true;
}

void apply_transform(uint32_t transform, float* values, uint64_t count) {
  // Any other transform code leaves the values as they are.
  if (transform == kHfValueAddOne) {
    for (uint64_t i = 0; i < count; ++i) values[i] += 1.0f;
  } else if (transform == kHfValueNegativeExp) {
    for (uint64_t i = 0; i < count; ++i) values[i] = -std::exp(values[i]);
  }
}

void quantize_values(const TensorPlan& plan, const float* values, uint64_t count, uint64_t first,
                     uint8_t* destination) {
  const ImportanceSlice& w = plan.importance;
  // Only the three IQ types take the importance slice and the job's first element; the rest
  // quantize the values alone, and a type not listed writes nothing.
  switch (GgmlType(plan.target->type)) {
    case GgmlType::F32: std::memcpy(destination, values, count * 4); break;
    case GgmlType::Q8_0: quantize_to_q80(values, count, destination); break;
    case GgmlType::Q2_K: quantize_to_q2k(values, count, destination); break;
    case GgmlType::Q3_K: quantize_to_q3k(values, count, destination); break;
    case GgmlType::Q4_K: quantize_to_q4k(values, count, destination); break;
    case GgmlType::Q5_K: quantize_to_q5k(values, count, destination); break;
    case GgmlType::Q6_K: quantize_to_q6k(values, count, destination); break;
    case GgmlType::IQ2_XS:
      quantize_to_iq2xs(values, count, destination, w.values, w.columns, w.elements_per_expert, first);
      break;
    case GgmlType::IQ3_XXS:
      quantize_to_iq3xxs(values, count, destination, w.values, w.columns, w.elements_per_expert, first);
      break;
    case GgmlType::IQ4_XS:
      quantize_to_iq4xs(values, count, destination, w.values, w.columns, w.elements_per_expert, first);
      break;
    default: break;
  }
}

// Per-thread scratch of one job's values.
struct FloatScratch {
  struct Free {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t(32)); }
  };
  std::unique_ptr<float[], Free> values;
  float* get() {
    // Allocated on a thread's first job and reused for all its later jobs: 65536 floats, 256 KiB,
    // aligned to 32 bytes.
    if (!values) {
      values.reset(static_cast<float*>(::operator new[](kJobValues * sizeof(float), std::align_val_t(32))));
    }
    return values.get();
  }
};

bool is_iq_target(uint32_t type) {
  return type == id(GgmlType::IQ2_XS) || type == id(GgmlType::IQ3_XXS) ||
         type == id(GgmlType::IQ4_XS);
}

}  // namespace

// Each row gives the type, values per block, bytes per block, rank and a wider type. Ranks rise as
// bytes per value rise, and Q5_K, Q6_K, Q8_0 and F32 each name themselves as wider.
const QuantTarget kQuantTargets[10] = {
    {id(GgmlType::IQ2_XS), 256, 74, -2, id(GgmlType::Q3_K)},
    {id(GgmlType::Q2_K), 256, 84, -1, id(GgmlType::Q3_K)},
    {id(GgmlType::IQ3_XXS), 256, 98, 0, id(GgmlType::Q4_K)},
    {id(GgmlType::Q3_K), 256, 110, 1, id(GgmlType::Q4_K)},
    {id(GgmlType::IQ4_XS), 256, 136, 2, id(GgmlType::Q5_K)},
    {id(GgmlType::Q4_K), 256, 144, 3, id(GgmlType::Q5_K)},
    {id(GgmlType::Q5_K), 256, 176, 4, id(GgmlType::Q5_K)},
    {id(GgmlType::Q6_K), 256, 210, 5, id(GgmlType::Q6_K)},
    {id(GgmlType::Q8_0), 32, 34, 6, id(GgmlType::Q8_0)},
    {id(GgmlType::F32), 1, 4, 7, id(GgmlType::F32)},
};

int32_t quant_target_block_bytes(uint32_t type) { return target_or_throw(type).block_bytes; }
uint32_t quant_target_block_size(uint32_t type) { return target_or_throw(type).block_values; }
int32_t quant_target_rank(uint32_t type) { return target_or_throw(type).rank; }

uint32_t widen_quant_target(uint32_t type) {
  const QuantTarget* t = find_target(type);
  // A type with no row in the table comes back unchanged.
  return t == nullptr ? type : t->wider;
}

uint32_t quant_target_of(const HfTensorEntry& entry, const QuantizationSettings& settings) {
  const std::vector<uint64_t>& d = entry.dims;
  // One-dimensional tensors and [n, 1] columns take the fallback type.
  if (d.size() < 2 || (d.size() == 2 && d[1] == 1)) return settings.fallback_type;
  uint32_t type = settings.default_type;
  if (entry.name == "token_embd.weight") {
    type = settings.token_embd_type;
  } else if (entry.name == "output.weight") {
    type = settings.output_type;
  }
  if (type == id(GgmlType::F32)) return settings.fallback_type;
  const uint32_t block = quant_target_block_size(type);
  // Rows that the chosen blocks do not divide drop to Q8_0 when 32 divides them, else to the
  // fallback. For 2880 values under Q4_K, 256 leaves 64 over, and 2880 = 90 * 32, so the result is
  // Q8_0.
  if (block > 1 && d[0] % block != 0) {
    type = d[0] % 32 == 0 ? id(GgmlType::Q8_0) : settings.fallback_type;
  }
  return type;
}

uint64_t quantized_size(const HfTensorCatalogue& catalogue, const QuantizationSettings& settings) {
  uint64_t total = 0;
  // Uses the same type choice and byte rule as quantize_catalogue, so for the same catalogue and
  // settings the estimate equals the data size an import lays out.
  for (const HfTensorEntry& entry : catalogue) {
    const QuantTarget& t = target_or_throw(quant_target_of(entry, settings));
    if (__builtin_add_overflow(total, target_bytes(entry, t, element_count(entry)), &total)) {
      throw std::runtime_error("tensor is too large: " + entry.name);
    }
  }
  return total;
}

QuantizedWeights quantize_catalogue(const HfTensorCatalogue& catalogue,
                                    const QuantizationSettings& settings,
                                    const ImportanceMatrix* importance) {
  QuantizedWeights result;
  result.entries.resize(catalogue.size());
  std::vector<TensorPlan> plans(catalogue.size());
  uint64_t total = 0;
  // This first pass fixes every output offset before any job runs, so threads write their own
  // slices without coordinating.
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const HfTensorEntry& entry = catalogue[i];
    const uint32_t type = quant_target_of(entry, settings);
    const QuantTarget& target = target_or_throw(type);
    plans[i].target = &target;
    // Importance is used only for IQ targets. A vector of d[0] weights serves every row. A 3-D
    // tensor may instead carry d[0] * d[2] weights, one vector per index of the last dimension,
    // which steps every d[0] * d[1] elements. Any other length leaves the tensor without
    // importance.
    if (is_iq_target(type) && importance != nullptr && !entry.dims.empty()) {
      const auto found = importance->find(entry.name);
      if (found != importance->end()) {
        const uint64_t m = found->second.size();
        const std::vector<uint64_t>& d = entry.dims;
        if (m == d[0]) {
          plans[i].importance = {found->second.data(), d[0], 0, 0};
        } else if (d.size() == 3 && m == d[0] * d[2]) {
          plans[i].importance = {found->second.data(), d[0], d[0] * d[1], 0};
        }
      }
    }
    const uint64_t size = target_bytes(entry, target, element_count(entry));
    QuantizedTensorEntry& out = result.entries[i];
    out.name = entry.name;
    out.dims = entry.dims;
    out.type = type;
    out.offset = total;
    out.size = size;
    if (__builtin_add_overflow(total, size, &total)) {
      throw std::runtime_error("tensor is too large: " + entry.name);
    }
    result.source_bytes += entry.bytes;
  }
  // The whole output is allocated once, and each job writes only its own blocks of it.
  result.data.resize(total);

  std::vector<QuantizeJob> jobs;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const HfTensorEntry& entry = catalogue[i];
    const uint32_t source = entry.source_type;
    if (source != id(GgmlType::F32) && source != id(GgmlType::F16) && source != id(GgmlType::BF16)) {
      throw std::runtime_error("cannot widen tensor type " + ggml_type_id_text(static_cast<int32_t>(source)));
    }
    if (!entry.permutation.empty()) {
      // Steps of one permutation block must stay inside one job.
      const uint64_t b = entry.permutation_block;
      bool valid = b != 0 && kJobValues % b == 0;
      for (uint32_t p : entry.permutation) valid = valid && p < entry.permutation.size();
      if (!valid) throw std::runtime_error("unsupported column-block permutation in " + entry.name);
    }
    const uint64_t count = element_count(entry);
    for (uint64_t first = 0; first < count; first += kJobValues) {
      jobs.push_back({i, first, std::min(kJobValues, count - first)});
    }
  }

  int gather_failed = 0;
  std::exception_ptr failure;
  const int64_t job_count = int64_t(jobs.size());
  // OpenMP's team held to the processors: OMP_NUM_THREADS cannot make the
  // import start more threads than it can run.
  const int team = omp_team_limit();
#pragma omp parallel num_threads(team)
  {
    FloatScratch scratch;
    std::vector<uint8_t> buffer;
#pragma omp for schedule(dynamic, 1)
    for (int64_t j = 0; j < job_count; ++j) {
      const QuantizeJob& job = jobs[std::size_t(j)];
      const HfTensorEntry& entry = catalogue[job.tensor];
      const TensorPlan& plan = plans[job.tensor];
      // Nothing may leave the parallel region by exception.
      try {
        float* values = scratch.get();
        // A gather failure only sets the flag and skips the job; the loop carries on, and the flag
        // becomes an exception after the region.
        if (!gather_job(entry, job, values, buffer)) {
#pragma omp atomic write
          gather_failed = 1;
          continue;
        }
        apply_transform(entry.value_transform, values, job.count);
        uint8_t* destination = result.data.data() + result.entries[job.tensor].offset +
                               job.first / plan.target->block_values * uint64_t(plan.target->block_bytes);
        quantize_values(plan, values, job.count, job.first, destination);
      } catch (...) {
#pragma omp critical(tembrisol_quantize_failure)
        // Only the first exception is kept. It is rethrown once every thread has left the region.
        if (!failure) failure = std::current_exception();
      }
    }
  }
  // When both happened, the exception takes precedence over the gather failure.
  if (failure) std::rethrow_exception(failure);
  if (gather_failed) throw std::runtime_error("failed to gather a tensor from its shards");
  return result;
}

void free_quantized_weights(QuantizedWeights& weights) {
  // Swapping with empty vectors releases their storage, which clear() would keep.
  std::vector<QuantizedTensorEntry>().swap(weights.entries);
  std::vector<uint8_t>().swap(weights.data);
  weights.source_bytes = 0;
}

}  // namespace tembrisol::v2
