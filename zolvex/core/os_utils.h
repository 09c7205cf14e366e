#pragma once

// Registry reads and operating-system names of the library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolvex/core/export.h"

namespace zolvex {

// Names the calling thread for debuggers and top (at most 15 characters are
// kept). Every long-lived thread of the library names itself for its job.
void set_thread_name(const char* name) noexcept;

// A regular file this process can open for reading. A folder is not one,
// although on Linux it opens as a stream.
bool is_readable_file(const std::string& path) noexcept;

// Model and resource files above this size are refused before any byte is
// read: the largest the library ships is a few MiB, and a huge file given
// as a path would otherwise be read whole into memory.
inline constexpr std::uintmax_t kMaxResourceFileBytes = std::uintmax_t{256} << 20;

// The whole content of a model or resource file. Empty optional when the
// path is not a regular file this process can open (devices and pipes are
// never read: they may not end). A file above kMaxResourceFileBytes throws
// ZvException status 3 and nothing is read.
std::optional<std::vector<char>> read_resource_file(const std::string& path);

// The library's own resources: "assets/zolvex_resources" beside the module
// that holds this code (libzolvex.so; a program that links the code in). The
// install keeps that layout. Empty when the module cannot be named.
std::string library_resources_path();

// Reads a string value below the machine-wide registry hive (here: the file
// registry of compat/registry). Returns false, leaving `out` untouched, when
// the key or value is missing, unsafe, not valid UTF-8, or longer than the
// 1024-byte read buffer allows (511 UTF-16 units plus the terminator). One
// trailing "\n" or "\r\n" is dropped and the text ends at its first NUL.
// Unlike the Windows hive, names are case-sensitive. Never throws or logs.
bool get_string_reg_key(const std::wstring& subKey, const std::wstring& valueName, std::wstring& out);
// The same with UTF-8 strings.
bool get_string_reg_key(const std::string& subKey, const std::string& valueName, std::string& out);

// Names the operating system and joins path parts with its separator.
class ZV_API OSHandler {
 public:
  OSHandler();

  std::string os_name() const { return osName_; }
  std::string separator() const { return separator_; }
  std::string pardir() const { return pardir_; }
  // Each part followed by the separator, minus the last character; parts are
  // not normalised, so a part ending in a separator doubles it.
  std::string create_path(const std::vector<std::string>& parts) const;

 private:
  static std::string init_os_name();
  void init_separator();

  std::string separator_;
  std::string osName_;
  std::map<std::string, std::string> separators_;
  std::string pardir_;
};

}  // namespace zolvex
