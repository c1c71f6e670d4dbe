// The batch forms of the single-vector products (batch_products.h): every
// output of a batch of 1 to 16 vectors, and every LM-head winner, has
// exactly the bits the native single-vector launch gives its vector, for
// each weight type with a native Q8-activation kernel and for the f32-vector
// forms; rows and vectors that leave uneven groups; nothing is written past
// the last row; and a batch form answers false where the launch would not
// run the native kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/batch_products.h"
#include "kernels/weight_kernels_util.h"
#include "override_test_util.h"
#include "quant/weight_type_kernels.h"

namespace override_test {
namespace {

using weight_test::Bytes;
using weight_test::GgmlType;
using weight_test::Q8Rows;

// Every weight type with a native Q8-activation kernel; its kernel names
// come from the weight-type table.
struct Type {
  GgmlType type;
  const char* matvec;
  const char* head;  // null: no Q8-activation head
};
// Builds the type list once, pairing each weight type's Q8 matvec kernel from the weight-type
// table with its LM-head argmax kernel. A type with no table row fails the test here and is left
// out, so later positions in the list shift.
std::vector<Type> q8_types() {
  std::vector<Type> types;
  for (GgmlType t : {GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q2_K, GgmlType::Q3_K, GgmlType::Q5_K, GgmlType::Q6_K,
                     GgmlType::IQ2_XXS, GgmlType::IQ2_XS, GgmlType::IQ2_S, GgmlType::IQ3_XXS, GgmlType::IQ3_S,
                     GgmlType::IQ4_XS, GgmlType::IQ1_S, GgmlType::IQ1_M}) {
    const tv::WeightTypeKernels* row = tv::weight_type_kernels(t);
    EXPECT_NE(row, nullptr);
    if (row != nullptr) types.push_back({t, row->q8_matvec_warp, tv::q8_lm_head_argmax_kernel(t)});
  }
  return types;
}
// Built during static initialisation, before any test runs. Every test in the file reads this one
// list.
const std::vector<Type> kTypes = q8_types();

struct Shape {
  int n, rows;
};
// A short last group of rows and uneven chunks; several chunks of long rows;
// rows enough for a batch's and a greedy head's finer chunking (uneven).
const Shape kShapes[] = {{256, 67}, {1024, 130}, {256, 4099}};
// One vector, groups of the batch dots cut short, two full groups, the most.
const int kCounts[] = {1, 3, 8, 9, 16};

// The batch entry points take the weight type as a plain int, so this casts the enum value
// unchanged.
int type_id(GgmlType t) { return static_cast<int>(t); }

TEST(BatchProducts, Q8ActivationFormsGiveEachVectorItsSingleLaunchBits) {
  for (const Type& t : kTypes) {
    for (const Shape& s : kShapes) {
      const Bytes m = weight_test::random_matrix(t.type, static_cast<std::int64_t>(s.n) * s.rows, 3 + s.n + s.rows);
      // Sixteen quantised activation rows of n values each, which is enough for the largest count
      // in kCounts. A batch of count vectors uses rows 0 to count-1.
      const Q8Rows x(normal_values(static_cast<std::size_t>(s.n) * 16, 7 + s.n, 1.5f), s.n, 16);
      for (int count : kCounts) {
        const std::string what = std::string(t.matvec) + " n=" + std::to_string(s.n) + " rows=" +
                                 std::to_string(s.rows) + " vectors=" + std::to_string(count);
        // Each output has two slots past the last row, filled with -9. same_bits compares the
        // whole vector, so any write past the last row would break the match with the single
        // launch's padded vector.
        std::vector<std::vector<float>> batch(static_cast<std::size_t>(count),
                                              std::vector<float>(static_cast<std::size_t>(s.rows) + 2, -9.0f));
        std::vector<const std::int8_t*> codes;
        std::vector<const void*> scales;
        std::vector<float*> outputs;
        // One packed winner per vector. Each starts at 0 and is compared whole against the single
        // head launch's value.
        std::vector<unsigned long long> winners(static_cast<std::size_t>(count), 0);
        std::vector<unsigned long long*> winner_at;
        for (int v = 0; v < count; ++v) {
          codes.push_back(reinterpret_cast<const std::int8_t*>(x.row_codes(v)));
          scales.push_back(x.row_scales(v));
          outputs.push_back(batch[static_cast<std::size_t>(v)].data());
          winner_at.push_back(&winners[static_cast<std::size_t>(v)]);
        }
        // ASSERT rather than EXPECT, because the checks below read the batch outputs. A batch form
        // that declined would leave only the -9 fill behind.
        ASSERT_TRUE(tv::batch_q8_matvec(t.matvec, type_id(t.type), m.get(), codes.data(), scales.data(),
                                        outputs.data(), count, s.n, s.rows))
            << what;
        // The head is run only for types whose table gives a Q8-activation head kernel.
        if (t.head != nullptr) {
          ASSERT_TRUE(tv::batch_q8_lm_head(t.head, type_id(t.type), m.get(), codes.data(), scales.data(),
                                           winner_at.data(), count, s.n, s.rows))
              << what;
        }
        for (int v = 0; v < count; ++v) {
          std::vector<float> single(static_cast<std::size_t>(s.rows) + 2, -9.0f);
          const unsigned char* p = m.get();
          const signed char* c = x.row_codes(v);
          const std::uint16_t* sc = x.row_scales(v);
          float* o = single.data();
          int cols = s.n, rows = s.rows;
          // The single matvec launch uses one block per row, so 4099 rows gives 4099 blocks.
          ASSERT_EQ(launch_native(t.matvec, static_cast<unsigned>(s.rows), 1, 256, 0, {&p, &c, &sc, &o, &cols, &rows}),
                    0);
          // Bits must agree in every slot, including the two -9 padding slots.
          EXPECT_TRUE(same_bits(single, batch[static_cast<std::size_t>(v)])) << what << " vector " << v;
          if (t.head == nullptr) continue;
          unsigned long long winner = 0;
          unsigned long long* w = &winner;
          // The head's launch uses one block per eight rows, rounded up. For example, 4099 rows
          // gives (4099 + 7) / 8 = 513 blocks, and 67 rows gives 9.
          ASSERT_EQ(launch_native(t.head, static_cast<unsigned>((s.rows + 7) / 8), 1, 256, 0,
                                  {&p, &c, &sc, &w, &cols, &rows}),
                    0);
          EXPECT_EQ(winner, winners[static_cast<std::size_t>(v)]) << what << " head, vector " << v;
        }
      }
    }
  }
}

// Matrices of one type on the same activations in one pass (chunks that
// span two of them): each output is the single launch's on its matrix.
TEST(BatchProducts, GroupedMatricesGiveEachTheirSingleLaunchBits) {
  // Matrices of 67, 5 and 130 rows are laid end to end in one pass. This makes the work chunks
  // straddle the boundary between two matrices, and the 5-row matrix fits inside a single chunk.
  const int n = 512, count = 9;
  const int rows[] = {67, 5, 130};
  // If every type has a table row, these are Q8_0, Q4_K and IQ2_XS.
  for (const Type& t : {kTypes[0], kTypes[1], kTypes[7]}) {
    const Q8Rows x(normal_values(static_cast<std::size_t>(n) * count, 17, 1.5f), n, count);
    std::vector<Bytes> matrices;
    std::vector<const void*> weights;
    std::vector<std::vector<std::vector<float>>> out(3);
    std::vector<std::vector<float*>> at(3);
    // One entry per matrix. Each entry points to that matrix's per-vector output pointers, so
    // outputs[k][v] is vector v's result on matrix k.
    std::vector<float* const*> outputs;
    for (int k = 0; k < 3; ++k) {
      matrices.push_back(weight_test::random_matrix(t.type, static_cast<std::int64_t>(n) * rows[k], 40 + k));
      out[k].assign(count, std::vector<float>(static_cast<std::size_t>(rows[k]) + 2, -9.0f));
      for (auto& o : out[k]) at[k].push_back(o.data());
    }
    // The weight pointers and per-matrix pointer arrays are taken only after both matrices and at
    // are fully built.
    for (int k = 0; k < 3; ++k) {
      weights.push_back(matrices[k].get());
      outputs.push_back(at[k].data());
    }
    std::vector<const std::int8_t*> codes;
    std::vector<const void*> scales;
    for (int v = 0; v < count; ++v) {
      codes.push_back(reinterpret_cast<const std::int8_t*>(x.row_codes(v)));
      scales.push_back(x.row_scales(v));
    }
    // rows gives each matrix's row count. All three matrices share the same n columns and the same
    // nine activation vectors.
    ASSERT_TRUE(tv::batch_q8_matvec_group(t.matvec, type_id(t.type), weights.data(), rows, outputs.data(), 3,
                                          codes.data(), scales.data(), count, n))
        << t.matvec;
    for (int k = 0; k < 3; ++k) {
      for (int v = 0; v < count; ++v) {
        std::vector<float> single(static_cast<std::size_t>(rows[k]) + 2, -9.0f);
        const unsigned char* p = matrices[k].get();
        const signed char* c = x.row_codes(v);
        const std::uint16_t* sc = x.row_scales(v);
        float* o = single.data();
        int cols = n, m = rows[k];
        // Each matrix is checked against its own single launch, with m rows and one block per row.
        ASSERT_EQ(launch_native(t.matvec, static_cast<unsigned>(m), 1, 256, 0, {&p, &c, &sc, &o, &cols, &m}), 0);
        EXPECT_TRUE(same_bits(single, out[k][v])) << t.matvec << " matrix " << k << " vector " << v;
      }
    }
  }
}

TEST(BatchProducts, FloatVectorFormsGiveEachVectorItsSingleLaunchBits) {
  // Widths of whole and of partial vector steps; rows that leave short groups.
  const Shape shapes[] = {{96, 7}, {1024, 130}};
  for (const Shape& s : shapes) {
    const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.rows;
    // q8 is used alone by the transposed matvec and the float head. It is paired with up for the
    // SwiGLU form.
    const Bytes q8 = weight_test::random_matrix(GgmlType::Q8_0, elements, 21 + s.rows);
    const Bytes up = weight_test::random_matrix(GgmlType::Q8_0, elements, 22 + s.rows);
    const Bytes f32 = weight_test::random_matrix(GgmlType::F32, elements, 23 + s.rows);
    // Sixteen float vectors of n values laid end to end. Vector v starts at offset v * n.
    const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n) * 16, 9 + s.n);
    for (int count : kCounts) {
      const std::string what = "n=" + std::to_string(s.n) + " rows=" + std::to_string(s.rows) + " vectors=" +
                               std::to_string(count);
      std::vector<const float*> inputs;
      for (int v = 0; v < count; ++v) inputs.push_back(x.data() + static_cast<std::size_t>(v) * s.n);
      // Each form's batch outputs, then its single launches vector by vector.
      const auto outputs_of = [&](auto&& run) {
        std::vector<std::vector<float>> out(static_cast<std::size_t>(count),
                                            std::vector<float>(static_cast<std::size_t>(s.rows) + 2, -9.0f));
        std::vector<float*> at;
        for (auto& o : out) at.push_back(o.data());
        EXPECT_TRUE(run(at.data())) << what;
        return out;
      };
      // leading holds the kernel's weight pointers: one for most kernels, two for SwiGLU. The
      // input, output, n and rows are appended after them, matching the single kernel's argument
      // order.
      const auto single = [&](const char* kernel, std::vector<void*> leading, int v) {
        std::vector<float> out(static_cast<std::size_t>(s.rows) + 2, -9.0f);
        const float* in = inputs[static_cast<std::size_t>(v)];
        float* o = out.data();
        int n = s.n, rows = s.rows;
        leading.insert(leading.end(), {&in, &o, &n, &rows});
        // All the float-vector single launches use one block per eight rows. For example, 130 rows
        // gives 17 blocks and 7 rows gives 1.
        EXPECT_EQ(launch_native(kernel, static_cast<unsigned>((s.rows + 7) / 8), 1, 256, 0, leading), 0);
        return out;
      };
      const unsigned char* q8p = q8.get();
      const unsigned char* upp = up.get();
      const unsigned char* f32p = f32.get();
      const auto f32_batch = outputs_of([&](float* const* at) {
        return tv::batch_float_matvec("qwen_f32_matvec_warp", f32.get(), inputs.data(), at, count, s.n, s.rows);
      });
      const auto q8_batch = outputs_of([&](float* const* at) {
        return tv::batch_float_matvec("q8_matvec_transposed_warp", q8.get(), inputs.data(), at, count, s.n, s.rows);
      });
      const auto swiglu_batch = outputs_of([&](float* const* at) {
        return tv::batch_q8_swiglu(q8.get(), up.get(), inputs.data(), at, count, s.n, s.rows);
      });
      std::vector<unsigned long long> winners(static_cast<std::size_t>(count), 0);
      std::vector<unsigned long long*> winner_at;
      for (auto& w : winners) winner_at.push_back(&w);
      // The float-input head takes only the q8 matrix. Each winner is later compared with
      // q8_lm_head_argmax_warp on the same vector.
      ASSERT_TRUE(tv::batch_q8_float_lm_head(q8.get(), inputs.data(), winner_at.data(), count, s.n, s.rows)) << what;
      for (int v = 0; v < count; ++v) {
        const std::size_t k = static_cast<std::size_t>(v);
        EXPECT_TRUE(same_bits(single("qwen_f32_matvec_warp", {&f32p}, v), f32_batch[k])) << what << " f32 " << v;
        EXPECT_TRUE(same_bits(single("q8_matvec_transposed_warp", {&q8p}, v), q8_batch[k])) << what << " q8 " << v;
        // The SwiGLU batch has no kernel name of its own. It is checked against
        // q8_swiglu_transposed_warp with both matrices leading.
        EXPECT_TRUE(same_bits(single("q8_swiglu_transposed_warp", {&q8p, &upp}, v), swiglu_batch[k]))
            << what << " swiglu " << v;
        unsigned long long winner = 0;
        unsigned long long* w = &winner;
        const float* in = inputs[k];
        int n = s.n, rows = s.rows;
        ASSERT_EQ(launch_native("q8_lm_head_argmax_warp", static_cast<unsigned>((s.rows + 7) / 8), 1, 256, 0,
                                {&q8p, &in, &w, &n, &rows}),
                  0);
        EXPECT_EQ(winner, winners[k]) << what << " head " << v;
      }
    }
  }
}

TEST(BatchProducts, RefuseWhatTheyCannotTake) {
  const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, 256 * 8, 1);
  const Q8Rows x(normal_values(256 * 17, 2), 256, 17);
  std::vector<const std::int8_t*> codes;
  std::vector<const void*> scales;
  std::vector<std::vector<float>> out(17, std::vector<float>(8, -9.0f));
  std::vector<float*> outputs;
  for (int v = 0; v < 17; ++v) {
    codes.push_back(reinterpret_cast<const std::int8_t*>(x.row_codes(v)));
    scales.push_back(x.row_scales(v));
    outputs.push_back(out[static_cast<std::size_t>(v)].data());
  }
  const char* kernel = "q80_q8_matvec_transposed_warp";
  const int q8 = type_id(GgmlType::Q8_0);
  // A count of 0 is refused.
  EXPECT_FALSE(tv::batch_q8_matvec(kernel, q8, m.get(), codes.data(), scales.data(), outputs.data(), 0, 256, 8));
  // A count of 17 is refused, which is one more than the largest count the other tests accept.
  EXPECT_FALSE(tv::batch_q8_matvec(kernel, q8, m.get(), codes.data(), scales.data(), outputs.data(), 17, 256, 8));
  // Types without a native Q8-activation kernel, and kernels of no batch form.
  EXPECT_FALSE(tv::batch_q8_matvec("q40_matvec_transposed_warp", type_id(GgmlType::Q4_0), m.get(), codes.data(),
                                   scales.data(), outputs.data(), 2, 256, 8));
  std::vector<const float*> inputs(2, reinterpret_cast<const float*>(m.get()));
  // This kernel name has no batch form, so the float form declines.
  EXPECT_FALSE(tv::batch_float_matvec("bf16_matvec_warp", m.get(), inputs.data(), outputs.data(), 2, 64, 8));
  // Every refused call must leave its outputs unwritten, so the first slot of each output still
  // holds -9.
  for (const auto& o : out) EXPECT_EQ(o[0], -9.0f);
}

// The batch forms follow the launcher's choice: where the launch of a name
// would run its emulated twin (TEMBRISOL_CPU_FORCE_EMULATION or a listed
// name), its batch form declines, so a batch never gives other bits than
// the vectors' own launches.
TEST(OverrideRegistry, BatchFormsDeclineWhereTheLaunchIsEmulated) {
  const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, 256 * 8, 1);
  const Q8Rows x(normal_values(256 * 2, 2), 256, 2);
  const std::int8_t* codes[2] = {reinterpret_cast<const std::int8_t*>(x.row_codes(0)),
                                 reinterpret_cast<const std::int8_t*>(x.row_codes(1))};
  const void* scales[2] = {x.row_scales(0), x.row_scales(1)};
  std::vector<float> a(8), b(8);
  float* outputs[2] = {a.data(), b.data()};
  unsigned long long wa = 0, wb = 0;
  unsigned long long* winners[2] = {&wa, &wb};
  const float* inputs[2] = {reinterpret_cast<const float*>(m.get()), reinterpret_cast<const float*>(m.get())};
  // A name counts as native when the launcher resolves it to a native entry. A null native entry
  // means the launch would run the emulated twin.
  const auto native = [](const char* name) { return tv::resolve_cpu_kernel(name).native != nullptr; };
  const int q8 = type_id(GgmlType::Q8_0);
  // Each batch form's answer must equal the native check for the kernel its single launch would
  // use. The expected result is therefore true or false depending on the environment's emulation
  // settings.
  EXPECT_EQ(tv::batch_q8_matvec("q80_q8_matvec_transposed_warp", q8, m.get(), codes, scales, outputs, 2, 256, 8),
            native("q80_q8_matvec_transposed_warp"));
  EXPECT_EQ(tv::batch_q8_lm_head("q80_q8_lm_head_argmax_warp", q8, m.get(), codes, scales, winners, 2, 256, 8),
            native("q80_q8_lm_head_argmax_warp"));
  EXPECT_EQ(tv::batch_float_matvec("q8_matvec_transposed_warp", m.get(), inputs, outputs, 2, 64, 8),
            native("q8_matvec_transposed_warp"));
  // The SwiGLU and float-head forms take no kernel name. Their answer follows the fixed names
  // q8_swiglu_transposed_warp and q8_lm_head_argmax_warp.
  EXPECT_EQ(tv::batch_q8_swiglu(m.get(), m.get(), inputs, outputs, 2, 64, 8), native("q8_swiglu_transposed_warp"));
  EXPECT_EQ(tv::batch_q8_float_lm_head(m.get(), inputs, winners, 2, 64, 8), native("q8_lm_head_argmax_warp"));
}

}  // namespace
}  // namespace override_test
