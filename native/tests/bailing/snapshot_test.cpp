// Bailing cache snapshots: the size query, a round trip into another slot,
// and the loader's refusals in their order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bailing/snapshot.h"
#include "bailing_test_support.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

std::string error_of(int status) { return status == 0 ? "<succeeded>" : tembrisol_v2_last_error(); }

struct Fixture {
  std::unique_ptr<TembrisolV2Model> model;
  BailingRuntimePtr rt;
};

// Each fixture writes the default tiny spec and builds a runtime with the given token capacity and
// slot count.
Fixture make(uint32_t capacity, uint32_t slots) {
  Fixture f;
  testing::internal::CaptureStderr();
  f.model = open_bailing(write_tiny_bailing(TinyBailingSpec{}, "snapshot.gguf"));
  testing::internal::GetCapturedStderr();
  f.rt = host_runtime(*f.model, capacity, slots);
  return f;
}

// First a size query with a null buffer, then a save into a buffer of exactly that size. The size
// reported back must equal the buffer length.
std::vector<uint8_t> save(BailingRuntime* rt, int slot) {
  uint64_t size = 0;
  EXPECT_EQ(tembrisol_v2_bailing_cache_save_slot(rt, slot, nullptr, 0, &size), 0);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(tembrisol_v2_bailing_cache_save_slot(rt, slot, bytes.data(), size, &size), 0) << tembrisol_v2_last_error();
  EXPECT_EQ(size, bytes.size());
  return bytes;
}

// Writes a native-endian 32-bit value at a byte offset, used to patch header fields of a good
// snapshot.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

TEST(BailingSnapshot, SizeQueryAndRoundTripIntoAnotherSlot) {
  Fixture f = make(32, 3);
  BailingRuntime* rt = f.rt.get();
  const tv2::BailingGeometry& g = rt->geometry;
  const std::vector<uint32_t> prompt = {5, 9, 33, 2, 71, 8, 8, 40, 1, 64};
  const std::vector<uint32_t> rest = {12, 90, 3, 3, 55};
  std::vector<float> logits(96), continued(96), resumed(96);

  // An empty slot holds only the KDA states and windows.
  const uint64_t layers = rt->layers.size();
  // Per KDA layer, each head contributes a kda_head_dim-square block plus three windows that are
  // conv_width - 1 deep, all 4-byte words.
  const uint64_t kda = 4 * g.heads * g.kda_head_dim * (g.kda_head_dim + 3 * (g.conv_width - 1));
  // Starts at 1 so the test would notice if the query did not write the size.
  uint64_t size = 1;
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(rt, nullptr, 0, &size), 0);
  // 48 header bytes, one kind byte per layer, and two KDA layers (0 and 2) of `kda` bytes each.
  EXPECT_EQ(size, 48 + layers + 2 * kda);

  ASSERT_EQ(tembrisol_v2_bailing_eval(rt, prompt.data(), 10, logits.data()), 0);
  // A nonzero length with a null buffer is still only a size query.
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(rt, nullptr, 123, &size), 0);  // null buffer: a size query
  // Per MLA layer, 10 tokens × (kv_lora_rank + qk_rope) 4-byte words; there are two MLA layers.
  const uint64_t mla = 4 * 10 * (g.kv_lora_rank + g.qk_rope);
  EXPECT_EQ(size, 48 + layers + 2 * kda + 2 * mla);
  std::vector<uint8_t> short_buffer(size - 1);
  uint64_t needed = 0;
  // One byte too few is refused, and the size needed is still reported through the out parameter.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_cache_save(rt, short_buffer.data(), size - 1, &needed)),
            "bailing cache snapshot buffer is too small: the snapshot needs " + std::to_string(size) +
                " bytes, the buffer holds " + std::to_string(size - 1));
  EXPECT_EQ(needed, size);

  const std::vector<uint8_t> snapshot = save(rt, 0);
  ASSERT_EQ(tembrisol_v2_bailing_cache_load_slot(rt, 2, snapshot.data(), snapshot.size()), 0)
      << tembrisol_v2_last_error();
  // Slot 2 now holds the 10 prompt tokens taken from slot 0's snapshot.
  EXPECT_EQ(rt->slots[2].token_count, 10u);
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(rt, 0, rest.data(), 5, continued.data()), 0);
  ASSERT_EQ(tembrisol_v2_bailing_eval_slot(rt, 2, rest.data(), 5, resumed.data()), 0);
  // The logits must match exactly, not within a tolerance.
  EXPECT_EQ(resumed, continued);
  // Saving the resumed slot gives the same bytes as saving the original.
  EXPECT_EQ(save(rt, 2), save(rt, 0));
}

TEST(BailingSnapshot, LoaderRefusals) {
  Fixture f = make(32, 2);
  BailingRuntime* rt = f.rt.get();
  const std::vector<uint32_t> prompt = {5, 9, 33, 2, 71, 8};
  std::vector<float> logits(96);
  ASSERT_EQ(tembrisol_v2_bailing_eval(rt, prompt.data(), 6, logits.data()), 0);
  const std::vector<uint8_t> good = save(rt, 0);
  // The per-layer kind bytes start at 48, right after the header.
  const size_t kinds = 48, layers = rt->layers.size();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string error;
  } cases[] = {
      {"shorter than a header", [](auto& b) { b.resize(47); }, "bailing cache snapshot is truncated"},
      {"wrong magic", [](auto& b) { b[6] = '1'; }, "this is not a bailing cache snapshot"},
      {"magic without its zero", [](auto& b) { b[7] = ' '; }, "this is not a bailing cache snapshot"},
      {"version 2", [](auto& b) { put_u32(b, 8, 2); }, "bailing cache snapshot is version 2, this build writes 1"},
      {"another layer count", [](auto& b) { put_u32(b, 12, 5); },
       "bailing cache snapshot was taken from a differently shaped model"},
      {"another conv width", [](auto& b) { put_u32(b, 32, 3); },
       "bailing cache snapshot was taken from a differently shaped model"},
      {"more tokens than the capacity", [](auto& b) { put_u32(b, 36, 5000); },
       "bailing cache snapshot holds 5000 tokens, more than the runtime capacity of 32"},
      {"payload of another token count", [](auto& b) { put_u32(b, 36, 7); },
       "bailing cache snapshot payload does not match the geometry it claims"},
      {"one byte cut off", [](auto& b) { b.pop_back(); }, "bailing cache snapshot is truncated"},
      {"kind bytes swapped", [&](auto& b) { std::swap(b[kinds], b[kinds + 1]); },
       "bailing cache snapshot disagrees about which layers attend"},
  };
  // Each case corrupts a copy of a good snapshot, and the header offsets patched are: magic in
  // 0..7 ending in a zero byte, version at 8, layer count at 12, conv width at 32, token count at
  // 36. 5000 tokens exceed the capacity of 32. A claimed 7 tokens no longer matches the payload
  // saved from 6. Swapping kind bytes 0 and 1 exchanges a KDA layer and an MLA layer.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    EXPECT_EQ(error_of(tembrisol_v2_bailing_cache_load_slot(rt, 1, bytes.data(), bytes.size())), c.error) << c.what;
    // A refused load leaves slot 1 empty.
    EXPECT_EQ(rt->slots[1].token_count, 0u) << c.what;
  }
  // The layer count of 4 is what makes the patched value 5 a different shape.
  EXPECT_EQ(layers, 4u);
  // A longer buffer is fine: the loader reads only what the header claims.
  std::vector<uint8_t> longer = good;
  // Nine trailing bytes of 0xEE follow the snapshot and are not read.
  longer.resize(good.size() + 9, 0xEE);
  EXPECT_EQ(tembrisol_v2_bailing_cache_load_slot(rt, 1, longer.data(), longer.size()), 0) << tembrisol_v2_last_error();
}

TEST(BailingSnapshot, TheCapacityTextNamesBothCounts) {
  // A snapshot from a runtime of larger capacity holding 5000 tokens cannot
  // enter one of capacity 4096.
  Fixture big = make(5000, 1);
  tv2::BailingSlot& slot = big.rt->slots[0];
  // The token counts are set directly instead of evaluating 5000 tokens. The save writes whatever
  // the caches hold.
  slot.token_count = 5000;
  for (auto& c : slot.caches) c.length = 5000;
  uint64_t size = 0;
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(big.rt.get(), nullptr, 0, &size), 0);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(tembrisol_v2_bailing_cache_save(big.rt.get(), bytes.data(), size, &size), 0) << tembrisol_v2_last_error();
  Fixture small = make(4096, 1);
  // The same model shape but a capacity of 4096, so only the token count can be refused.
  EXPECT_EQ(error_of(tembrisol_v2_bailing_cache_load(small.rt.get(), bytes.data(), bytes.size())),
            "bailing cache snapshot holds 5000 tokens, more than the runtime capacity of 4096");
}
