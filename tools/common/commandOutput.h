#pragma once

// The standard output of a shell command, for tests that inspect binaries
// with nm, objdump or readelf, or run the project's tools and clients.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tarsin::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not start or did not exit by itself
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Empty when the command cannot be started.
inline std::string output_of(const std::string& command) { return run_command(command).output; }

}  // namespace tarsin::testing
