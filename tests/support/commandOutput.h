#pragma once

// The standard output of a shell command, for tests that inspect binaries
// with nm, objdump or readelf. Empty when the command cannot be started.

#include <array>
#include <cstdio>
#include <string>

namespace tarsin::testing {

inline std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), n);
  ::pclose(pipe);
  return text;
}

}  // namespace tarsin::testing
