// The corpus texts as NVRTC receives them (their NVRTC compiles are in the
// GPU tests' nvrtc_corpus_check.cpp).
#include <gtest/gtest.h>

#include <string>

#include "kernels/corpus_text.h"

namespace {

TEST(CorpusNvrtc, TextsOpenWithTwoBlankLines) {
  for (const char* text : {tembrisol::v2::qwen_cuda_source, tembrisol::v2::architecture_cuda_source,
                           tembrisol::v2::diffusion_cuda_source, tembrisol::v2::ds4_cuda_source}) {
    EXPECT_EQ(std::string(text).substr(0, 2), "\n\n");
  }
  EXPECT_NE(std::string(tembrisol::v2::qwen_cuda_source).find("#include <cuda_fp16.h>"), std::string::npos);
}

}  // namespace
