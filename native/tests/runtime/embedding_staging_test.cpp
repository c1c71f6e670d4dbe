// Token ids are checked on the host before an embedding gather on either
// road: a table kept in host memory and staged, and a device-resident table
// that the gather kernels read directly. A valid id's row then gathers as the
// host decode gives it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "quant/weight_type_kernels.h"
#include "runtime/step_services.h"
#include "runtime_test_util.h"

namespace tembrisol::test {
namespace {

TEST(RuntimeEmbeddingStaging, OutOfRangeIdsAreRefusedOnBothRoads) {
  BackendScope cpu(1);
  const std::string missing = missing_required_kernels();
  if (!missing.empty()) GTEST_SKIP() << "prepare refuses until these kernels exist: " << missing;
  for (bool moe : {false, true}) {
    SCOPED_TRACE(moe ? "device-resident table" : "host table");
    TinyModelSpec spec = moe ? tiny_qwen35_moe() : tiny_qwen35_dense();
    spec.matrix_type = 8;
    OwnedModel m(write_tiny_model(spec, "embedding.gguf"));
    RuntimeOptions o = zero_options();
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(rt.runtime), 0) << tembrisol_v2_last_error();
    ASSERT_EQ(rt->weights.embedding_on_host, moe ? 0 : 1);

    for (const std::vector<uint32_t>& ids : {std::vector<uint32_t>{spec.vocab}, {3, spec.vocab + 7, 1}}) {
      try {
        v2::stage_embedding_rows(*rt, ids.data(), static_cast<uint32_t>(ids.size()));
        ADD_FAILURE() << "an id past the table was accepted";
      } catch (const std::runtime_error& e) {
        const uint32_t bad = ids.size() == 1 ? ids[0] : ids[1];
        EXPECT_EQ(std::string(e.what()), "native Qwen embedding token is out of range: " + std::to_string(bad));
      }
    }

    // The last row is valid: staged (row 0 of the staging rows) or read by id.
    const uint32_t token = spec.vocab - 1;
    const void* table = v2::stage_embedding_rows(*rt, &token, 1);
    ASSERT_NE(table, nullptr);
    const v2::TensorRecord& record = m.model->tensors[static_cast<size_t>(rt->weights.token_embedding)];
    const v2::WeightTypeKernels* kernels = v2::weight_type_kernels(record.type);
    ASSERT_NE(kernels, nullptr);
    std::vector<float> row(spec.hidden);
    const int index = moe ? static_cast<int>(token) : 0;
    const int hidden = static_cast<int>(spec.hidden);
    float* out = row.data();
    void* args[] = {&table, &out, const_cast<int*>(&index), const_cast<int*>(&hidden)};
    ASSERT_EQ(tembrisol_gpu_launch_named(kernels->embedding, 1, 1, 256, 0, nullptr, args), 0);
    const uint8_t* data = v2::tensor_data(*m.model, record);
    for (uint32_t c = 0; c < spec.hidden; ++c) {
      ASSERT_EQ(row[c], v2::qwen_tensor_value(data, record.type, uint64_t{token} * spec.hidden + c)) << c;
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
