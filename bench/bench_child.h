// Runs one measurement in a fresh child process and hands its figures back
// through a pipe: the worker pool's size is fixed for a process's life, so
// each thread count needs a process of its own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

namespace tembrisol::bench {

// Figures is a plain record with a `char error[N]` field; measure(figures)
// fills it in the child (an exception becomes the error text).
template <typename Figures, typename Measure>
Figures run_in_child(Measure&& measure) {
  static_assert(std::is_trivially_copyable_v<Figures>, "figures cross a pipe as bytes");
  const auto fail = [](Figures& f, const std::string& text) {
    std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
  };
  Figures f{};
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    fail(f, "pipe failed");
    return f;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    Figures mine{};
    try {
      measure(mine);
    } catch (const std::exception& e) {
      fail(mine, e.what());
    }
    const ssize_t written = write(pipe_ends[1], &mine, sizeof mine);
    std::fflush(nullptr);
    _exit(written == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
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
