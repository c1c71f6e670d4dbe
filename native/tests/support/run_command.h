// Running a host program from a test through the shell.
#pragma once

#include <cstdio>
#include <string>

namespace tembrisol::test {

// What the command writes to its standard output (append "2>&1" for its
// errors too), with its wait status in `status` (-1 when it cannot start).
inline std::string run_command(const std::string& command, int& status) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  status = pclose(pipe);
  return out;
}

}  // namespace tembrisol::test
