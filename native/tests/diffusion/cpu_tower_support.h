// A diffusion runtime put together by hand on the CPU backend (the corpus
// kernels compiled in, run block by block), resident or streamed: models
// attached, weights loaded by the stage loaders the test calls, streams,
// events and staging buffers made as creation makes them.
#pragma once

#include <gtest/gtest.h>

#include "diffusion/diffusion_runtime.h"
#include "tembrisol.h"

namespace tembrisol::test {

class CpuBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tembrisol_backend_select(1), 0);
    char log[256] = "";
    ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, log, sizeof log), 0) << log;
  }
  void TearDown() override { tembrisol_backend_select(0); }
};

// Before the loaders run: the compute stream, and for a streamed runtime the
// copy stream and the four events.
inline void prepare_cpu_runtime(v2::DiffusionRuntime& rt, bool streamed, uint32_t max_prompt_tokens = 512) {
  rt.max_prompt_tokens = max_prompt_tokens;
  rt.max_width = rt.max_height = 1024;
  ASSERT_EQ(tembrisol_gpu_stream_create(&rt.stream), 0);
  if (!streamed) return;
  rt.streamed = 1;
  ASSERT_EQ(tembrisol_gpu_stream_create(&rt.copy_stream), 0);
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(tembrisol_gpu_event_create(&rt.uploaded[s]), 0);
    ASSERT_EQ(tembrisol_gpu_event_create(&rt.consumed[s]), 0);
  }
}

// After the loaders: the two staging buffers of a streamed runtime.
inline void finish_cpu_runtime(v2::DiffusionRuntime& rt) {
  if (rt.streamed == 0) return;
  for (void*& buffer : rt.staging) ASSERT_EQ(tembrisol_gpu_alloc(rt.staging_bytes, &buffer), 0);
}

}  // namespace tembrisol::test
