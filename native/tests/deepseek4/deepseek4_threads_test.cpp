// The DeepSeek4 host work promises results that do not depend on the team
// size. The worker pool and the team size are fixed for a process's life, so
// the test runs itself again in two fresh processes (OMP_NUM_THREADS 1 and
// 8, which size both, up to the processors) and compares what they computed
// bit for bit.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"
#include "model/model.h"
#include "support/test_paths.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

extern char** environ;

namespace {

constexpr const char* kDigestVariable = "TEMBRISOL_DS4_DIGEST";

std::vector<float> pattern(size_t n, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(step * static_cast<float>(i) + 0.3f);
  return v;
}

void append(std::vector<float>& out, const std::vector<float>& v) { out.insert(out.end(), v.begin(), v.end()); }

// Everything that runs on a team (the parallel single operations, the
// one-token forward and the batched rows), on shapes big enough to split.
std::vector<float> compute_digest() {
  std::vector<float> digest;
  const int rows = 16, dim = 64, keys = 40;
  const std::vector<float> q = pattern(rows * dim, 0.37f), kv = pattern(keys * dim, 0.11f);
  const std::vector<float> sinks = pattern(rows, 1.7f);
  std::vector<float> out(rows * dim);
  EXPECT_EQ(tembrisol_v2_deepseek4_attention(q.data(), kv.data(), sinks.data(), nullptr, rows, dim, keys, 0.125f, out.data()), 0);
  append(digest, out);

  const int heads = 8, key_count = 300;
  const std::vector<float> iq = pattern(heads * dim, 0.23f), ik = pattern(key_count * dim, 0.071f);
  const std::vector<float> w = pattern(heads, 0.9f);
  std::vector<float> scores(key_count);
  EXPECT_EQ(tembrisol_v2_deepseek4_indexer_scores(iq.data(), ik.data(), w.data(), heads, dim, key_count, scores.data()), 0);
  append(digest, scores);

  const int copies = 4, width = 1024, mixes = copies * (copies + 2);
  const std::vector<float> x = pattern(copies * width, 0.05f), fn = pattern(mixes * copies * width, 0.013f);
  const std::vector<float> scale = {0.4f, 0.6f, 0.8f}, base = pattern(mixes, 0.5f);
  std::vector<float> mix(mixes), pre(copies), post(copies), comb(copies * copies);
  EXPECT_EQ(tembrisol_v2_deepseek4_hyper_connection(x.data(), fn.data(), scale.data(), base.data(), width, copies, 20,
                                                    1e-6f, 1e-6f, nullptr, mix.data(), pre.data(), post.data(),
                                                    comb.data(), nullptr, nullptr), 0);
  append(digest, mix);
  append(digest, comb);

  // A model wide enough that its products, experts and prefill groups fork.
  tembrisol::test::TinyDeepseek4Spec spec;
  spec.hidden = 256;
  spec.expert_ffn = 256;
  spec.heads = 4;
  spec.head_dim = 64;
  spec.q_rank = 64;
  spec.indexer_dim = 64;
  spec.vocab = 512;
  spec.ratios = {4, 0};
  spec.indexer_top_k = 1;
  spec.matrix_type = 8;
  auto model = tembrisol::v2::open_model(tembrisol::test::write_tiny_deepseek4(spec, "threads.gguf"));
  Deepseek4Runtime* single = nullptr;
  Deepseek4Runtime* batched = nullptr;
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), 64, &single), 0);
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), 64, &batched), 0);
  std::vector<uint32_t> tokens(12);
  for (uint32_t i = 0; i < tokens.size(); ++i) tokens[i] = (i * 97 + 5) % spec.vocab;
  std::vector<float> logits(spec.vocab);
  for (uint32_t t : tokens) {
    EXPECT_EQ(tembrisol_v2_deepseek4_forward(single, t, logits.data()), 0);
    append(digest, logits);
  }
  std::vector<float> batch(tokens.size() * spec.vocab);
  EXPECT_EQ(tembrisol_v2_deepseek4_forward_batch(batched, tokens.data(), static_cast<uint32_t>(tokens.size()),
                                                 batch.data(), batch.size()), 0);
  append(digest, batch);
  tembrisol_v2_deepseek4_runtime_free(single);
  tembrisol_v2_deepseek4_runtime_free(batched);
  return digest;
}

// Runs this test in a new process with OMP_NUM_THREADS = threads; returns
// the team size the child saw followed by its digest bytes.
std::string run_child(int threads) {
  const std::string file = tembrisol::test::temp_dir() + "/digest-" + std::to_string(threads);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0 && std::strncmp(*e, kDigestVariable, std::strlen(kDigestVariable)) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  env.push_back(std::string(kDigestVariable) + "=" + file);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Deepseek4Threads, ResultsDoNotDependOnTheTeamSize) {
  if (const char* file = std::getenv(kDigestVariable)) {
    const int team = std::min(tembrisol::v2::capped_thread_count(), tembrisol::v2::cpu_pool_size());
    const std::vector<float> digest = compute_digest();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&team), sizeof team);
    out.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size() * sizeof(float)));
    return;
  }
  const std::string one = run_child(1), eight = run_child(8);
  ASSERT_GT(one.size(), sizeof(int));
  ASSERT_EQ(one.size(), eight.size());
  int team_one = 0, team_eight = 0;
  std::memcpy(&team_one, one.data(), sizeof(int));
  std::memcpy(&team_eight, eight.data(), sizeof(int));
  EXPECT_EQ(team_one, 1);
  // Teams are held to the processors this process may use.
  EXPECT_EQ(team_eight, std::min(8, omp_get_num_procs()));
  EXPECT_TRUE(one.compare(sizeof(int), std::string::npos, eight, sizeof(int), std::string::npos) == 0)
      << "results differ between one and eight threads";
}

}  // namespace
