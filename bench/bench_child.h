// Runs one measurement in a fresh child process and hands its figures back
// through a pipe: the worker pool's size is fixed for a process's life, so
// each thread count needs a process of its own.
//
// The CPU feature cap (TEMBRISOL_CPU_BACKEND) is read while the library
// loads, so a measurement under another cap runs in a fresh program instead:
// the child executes this benchmark program again with the cap set, asks it
// (through --benchmark_filter) for the same benchmark instance, and that
// program, finding TEMBRISOL_BENCH_CHILD_FD set, measures in its own process
// and writes the figures to the pipe.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

namespace tembrisol::bench {

// The caps a benchmark may ask for by index: 0 the machine's own (or
// whatever the environment already set), 1 AVX2, 2 AVX2 with AVX-VNNI,
// 3 AVX-512, 4 scalar.
inline const char* cap_name(long index) {
  switch (index) {
    case 1: return "avx2";
    case 2: return "avxvnni";
    case 3: return "avx512";
    case 4: return "scalar";
    default: return "";
  }
}

namespace detail {

template <typename Figures>
void write_figures(int fd, const Figures& f) {
  const char* bytes = reinterpret_cast<const char*>(&f);
  size_t done = 0;
  while (done < sizeof f) {
    const ssize_t n = write(fd, bytes + done, sizeof f - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

template <typename Figures, typename Measure>
Figures measure_here(Measure& measure) {
  Figures mine{};
  try {
    measure(mine);
  } catch (const std::exception& e) {
    std::snprintf(mine.error, sizeof mine.error, "%s", e.what());
  }
  return mine;
}

}  // namespace detail

// Figures is a plain record with a `char error[N]` field; measure(figures)
// fills it in the child (an exception becomes the error text). With a cap
// (cap_name) other than the one this process runs under, `filter` must be a
// --benchmark_filter pattern that selects the calling benchmark instance
// alone.
template <typename Figures, typename Measure>
Figures run_in_child(Measure&& measure, const char* cap = "", const std::string& filter = "") {
  static_assert(std::is_trivially_copyable_v<Figures>, "figures cross a pipe as bytes");
  const auto fail = [](Figures& f, const std::string& text) {
    std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
  };
  // Inside the program a parent executed for a cap: measure, report, leave.
  if (const char* fd_text = std::getenv("TEMBRISOL_BENCH_CHILD_FD")) {
    const int fd = std::atoi(fd_text);
    if (const char* err = std::getenv("TEMBRISOL_BENCH_CHILD_STDERR")) dup2(std::atoi(err), 2);
    const Figures mine = detail::measure_here<Figures>(measure);
    detail::write_figures(fd, mine);
    std::fflush(nullptr);
    _exit(0);
  }
  const char* current = std::getenv("TEMBRISOL_CPU_BACKEND");
  const bool exec_needed = cap != nullptr && cap[0] != '\0' && (current == nullptr || std::strcmp(current, cap) != 0);
  Figures f{};
  if (exec_needed && filter.empty()) {
    fail(f, "a capped measurement needs its benchmark filter");
    return f;
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    fail(f, "pipe failed");
    return f;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    if (exec_needed) {
      // The executed program's own reports go nowhere; the measurement's
      // notes (profiles) still reach this process's standard error.
      const int saved_err = dup(2);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      setenv("TEMBRISOL_CPU_BACKEND", cap, 1);
      setenv("TEMBRISOL_BENCH_CHILD_FD", std::to_string(pipe_ends[1]).c_str(), 1);
      setenv("TEMBRISOL_BENCH_CHILD_STDERR", std::to_string(saved_err).c_str(), 1);
      const std::string filter_arg = "--benchmark_filter=" + filter;
      char self[4096];
      const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
      if (length > 0) {
        self[length] = '\0';
        char* const argv[] = {self, const_cast<char*>(filter_arg.c_str()), nullptr};
        execv(self, argv);
      }
      Figures mine{};
      fail(mine, "cannot run the benchmark program again under a cap");
      detail::write_figures(pipe_ends[1], mine);
      _exit(1);
    }
    const Figures mine = detail::measure_here<Figures>(measure);
    detail::write_figures(pipe_ends[1], mine);
    std::fflush(nullptr);
    _exit(0);
  }
  close(pipe_ends[1]);
  if (child < 0) {
    close(pipe_ends[0]);
    fail(f, "fork failed");
    return f;
  }
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&f);
  while (got < sizeof f) {
    const ssize_t n = read(pipe_ends[0], bytes + got, sizeof f - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != sizeof f) {
    f = Figures{};
    fail(f, "the measuring process ended early (status " + std::to_string(status) + ")");
  }
  return f;
}

}  // namespace tembrisol::bench
