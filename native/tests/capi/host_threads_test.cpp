// OMP_NUM_THREADS cannot make the library take more memory than its default:
// the example host run with OMP_NUM_THREADS=100000 finishes on the GGUF road
// and on the checkpoint-folder road (whose import quantizes on an OpenMP team)
// within the peak memory of a run without it, and names the variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "support/tiny_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tembrisol::test;

struct HostRun {
  int exit_code = -1;
  long peak_kib = 0;
  std::string output;
};

// Runs the host with this process's environment less the thread variables,
// plus `omp` as OMP_NUM_THREADS when given; its peak resident memory comes
// from wait4.
HostRun run_host(const std::vector<std::string>& arguments, const char* omp, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("OMP_NUM_THREADS=", 0) == 0 || entry.rfind("TEMBRISOL_CPU_THREADS=", 0) == 0 ||
        entry.rfind("TEMBRISOL_HF_CACHE=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("TEMBRISOL_HF_CACHE=off");  // every open of the folder imports it anew
  if (omp != nullptr) env.push_back(std::string("OMP_NUM_THREADS=") + omp);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {TEMBRISOL_HOST_PATH, "--library", TEMBRISOL_LIBRARY_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  HostRun run;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

TEST(HostThreads, OmpNumThreadsTakesNoMoreMemoryThanTheDefault) {
  const std::string dir = temp_dir() + "/omp-threads";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string gguf = write_tiny_model(tiny_qwen35_moe(), "omp-threads-moe.gguf");
  const std::string processors = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  struct Road {
    const char* name;
    std::vector<std::string> default_run, omp_run;  // arguments
  };
  const Road roads[] = {
      {"GGUF", {gguf, "aa"}, {gguf, "aa"}},
      {"checkpoint folder", {"--model-dir", dir + "/default"}, {"--model-dir", dir + "/omp"}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::string> default_args = road.default_run, omp_args = road.omp_run;
    default_args.insert(default_args.end(), {"--max-tokens", "4"});
    omp_args.insert(omp_args.end(), {"--max-tokens", "4"});
    const HostRun plain = run_host(default_args, nullptr, dir + "/default.log");
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    const HostRun asked = run_host(omp_args, "100000", dir + "/omp.log");
    ASSERT_EQ(asked.exit_code, 0) << asked.output;
    EXPECT_NE(asked.output.find("generation: 4 tokens"), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find("[tembrisol] OMP_NUM_THREADS=\"100000\" is more than the "), std::string::npos)
        << asked.output;
    // The same threads as the default, give or take the cores against the
    // processors on a machine with two threads a core.
    EXPECT_LE(asked.peak_kib, plain.peak_kib + std::max(32L * 1024, plain.peak_kib / 4))
        << "default " << plain.peak_kib << " KiB, OMP_NUM_THREADS=100000 " << asked.peak_kib << " KiB on "
        << processors << " processors";
  }
}

}  // namespace
