// libFuzzer harness for the Bailing cache snapshot loader. The input is
// loaded into a slot of a small host runtime of four layers (KDA, MLA, KDA,
// MLA); a load that succeeds is saved back, and the saved image must equal
// the input's header and payload byte for byte (kind bytes read as 0/1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "bailing/gpu_state.h"
#include "bailing/records.h"
#include "bailing/snapshot.h"

namespace tembrisol::v2 {
// This runtime never has a device state: the loader and saver reach neither.
void BailingGpuStateDeleter::operator()(BailingGpuState*) const noexcept {}
void transfer_bailing_slot_cache(BailingRuntime&, uint32_t, int) { std::abort(); }
}  // namespace tembrisol::v2

namespace {

namespace tv2 = tembrisol::v2;

BailingRuntime& runtime() {
  static BailingRuntime* rt = [] {
    auto* r = new BailingRuntime();
    tv2::BailingGeometry& g = r->geometry;
    g.hidden = 16;
    g.heads = 2;
    g.kv_lora_rank = 4;
    g.qk_rope = 2;
    g.kda_head_dim = 3;
    g.conv_width = 3;
    r->capacity = 6;
    r->layers.resize(4);
    for (size_t i = 0; i < r->layers.size(); ++i) r->layers[i].is_mla = i % 2;
    r->slots.resize(2);
    for (tv2::BailingSlot& s : r->slots) {
      s.caches.resize(r->layers.size());
      for (size_t i = 0; i < r->layers.size(); ++i) tv2::size_bailing_layer_cache(s.caches[i], r->layers[i], g, r->capacity);
    }
    return r;
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BailingRuntime& rt = runtime();
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past
  // the buffer the loader was given.
  std::vector<uint8_t> input(data, data + size);
  try {
    tv2::load_bailing_snapshot(rt, 0, input.empty() ? reinterpret_cast<const uint8_t*>("") : input.data(),
                               input.size());
  } catch (const std::exception&) {
    rt.slots[0].needs_reset = 0;
    return 0;
  }
  uint64_t needed = 0;
  tv2::save_bailing_snapshot(rt, 0, nullptr, 0, &needed);
  if (needed > input.size()) std::abort();
  std::vector<uint8_t> saved(needed);
  tv2::save_bailing_snapshot(rt, 0, saved.data(), saved.size(), &needed);
  for (size_t i = 0; i < saved.size(); ++i) {
    const bool kind = i >= 48 && i < 48 + rt.layers.size();
    const uint8_t want = kind ? (input[i] != 0 ? 1 : 0) : input[i];
    if (saved[i] != want) std::abort();
  }
  return 0;
}
