#pragma once

// Reading what /proc says of a process.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarsin::testing {

// What a /proc file holds; empty once its process is gone (a read may fail
// half way, which a stream would throw for).
inline std::string ReadProcFile(const std::filesystem::path& file) {
  std::string content;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return content;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return n < 0 ? std::string() : content;
}

}  // namespace tarsin::testing
