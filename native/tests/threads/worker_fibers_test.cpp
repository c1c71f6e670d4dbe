// A generation's fibers on the CPU backend. Every pool worker that runs a
// block needing fibers keeps one fiber per GPU thread of the largest such
// block (256 for the LM-head argmax); with a mapping or two per fiber stack
// a pool of about 128 workers ran the process out of mappings
// (vm.max_map_count) and every generation failed with nothing but the
// kernel's name.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/cpu/worker_pool.h"
#include "forward/decode_test_util.h"
#include "platform/memory_residency.h"
#include "runtime/runtime_test_util.h"
#include "support/address_space.h"
#include "support/run_command.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

constexpr const char* kChildModel = "TEMBRISOL_TEST_WORKER_MAPPINGS_MODEL";

struct ChildFigures {
  int workers = 0;
  long long mappings = -1;
  std::string printed;
};

// Runs the generation below in a child process with a pool of `threads`.
ChildFigures run_child(const std::string& model, int threads) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ChildFigures f;
  int status = -1;
  f.printed = run_command(std::string(kChildModel) + "='" + model + "' TEMBRISOL_CPU_THREADS=" +
                              std::to_string(threads) + " '" + self +
                              "' --gtest_filter=WorkerFibers.AGenerationAddsAFewMappingsPerWorker 2>&1",
                          status);
  const std::size_t at = f.printed.find("generation workers=");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(f.printed.c_str() + at, "generation workers=%d mappings=%lld", &f.workers, &f.mappings) != 2) {
    f.workers = 0;
  }
  return f;
}

// A generation of a few tokens with the pool of TEMBRISOL_CPU_THREADS workers
// (8, or as many as this process may use), against the same with one: the
// further workers each add their own stack and heap and a run or two of
// fiber stacks, not a mapping per fiber.
TEST(WorkerFibers, AGenerationAddsAFewMappingsPerWorker) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector adds mappings of its own for every fiber";
#endif
  if (const char* model = std::getenv(kChildModel)) {
    BackendScope cpu(1);
    OwnedModel m(model);
    ASSERT_NE(m.model, nullptr);
    DecodeRun run(m.model, zero_options());
    ASSERT_EQ(run.error(), "");
    int token = 1;
    for (int i = 0; i < 6; ++i) ASSERT_EQ(run.decode(token, &token), "");
    std::printf("generation workers=%d mappings=%lld\n", tembrisol::v2::cpu_pool_size(),
                static_cast<long long>(tembrisol::v2::platform::process_mapping_count()));
    return;
  }
  // F32 matrices and a vocabulary of 4,096: the LM head runs as the
  // f32_lm_head_argmax_warp kernel on fibers, 512 blocks, some on every worker.
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.vocab = 4096;
  const std::string model = write_tiny_model(spec, "worker-mappings.gguf");
  const ChildFigures one = run_child(model, 1);
  const ChildFigures many = run_child(model, 8);
  ASSERT_EQ(one.workers, 1) << one.printed;
  ASSERT_GT(many.workers, 0) << many.printed;
  if (many.workers == 1) GTEST_SKIP() << "this process may use one processor only";
  const double per_worker = static_cast<double>(many.mappings - one.mappings) / (many.workers - 1);
  EXPECT_LE(per_worker, 8) << "one worker: " << one.mappings << " mappings; " << many.workers
                           << " workers: " << many.mappings;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr const char* kNoRoomModel = "TEMBRISOL_TEST_FIBERS_NO_ROOM_MODEL";

// A generation whose fibers cannot be made (the address space limited to 1
// MiB more than a prepared runtime has mapped, in a child process with a
// one-thread pool) fails with the kernel's name followed by what could not
// be mapped and why.
TEST(WorkerFibers, AGenerationThatCannotMakeFibersSaysWhy) {
  if (const char* model = std::getenv(kNoRoomModel)) {
    BackendScope cpu(1);
    OwnedModel m(model);
    ASSERT_NE(m.model, nullptr);
    DecodeRun run(m.model, zero_options());
    ASSERT_EQ(run.error(), "");
    rlimit limit{};
    limit.rlim_cur = mapped_bytes() + (1u << 20);
    limit.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    int token = 1;
    std::printf("decode=%s\n", run.decode(1, &token).c_str());
    return;
  }
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.vocab = 4096;
  const std::string model = write_tiny_model(spec, "fibers-no-room.gguf");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string printed =
      run_command(std::string(kNoRoomModel) + "='" + model + "' TEMBRISOL_CPU_THREADS=1 '" + self +
                      "' --gtest_filter=WorkerFibers.AGenerationThatCannotMakeFibersSaysWhy 2>&1",
                  status);
  ASSERT_EQ(status, 0) << printed;
  // The kernel's name and the stack figures depend on the forward; the
  // parts of the text come in this order.
  std::size_t at = printed.find("decode=native Qwen");
  for (const char* part : {" CUDA kernel failed: ", ": cannot create block fiber for a block of ", " threads: cannot map ",
                           " fiber stacks of ", " bytes with their guard pages): Cannot allocate memory; the process holds ",
                           " mappings, vm.max_map_count is "}) {
    ASSERT_NE(at, std::string::npos) << printed;
    at = printed.find(part, at);
  }
  EXPECT_NE(at, std::string::npos) << printed;
}
#endif

}  // namespace
}  // namespace tembrisol::test
