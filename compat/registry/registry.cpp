/*
 * Reads one value's bytes from a file under the registry root, the path built from the sub key's
 * backslash-separated components and then the value name, each checked before it is joined.
 * Directories, oversized files and short reads all give false.
 */
#include "compat/registry/registry.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace compat::registry {

namespace {

// Refuses any component that could climb out of its folder or name a nested path.
bool SafeComponent(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path Root() {
  const char* root = std::getenv("ZOLVEX_REGISTRY_ROOT");
  // An empty variable counts as unset.
  return (root != nullptr && *root != '\0') ? std::filesystem::path(root) : std::filesystem::path("/etc/zolvex/registry");
}

bool ReadValue(std::string_view subKey, std::string_view valueName, std::string& out, std::size_t maxBytes) {
  std::filesystem::path path = Root();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = subKey.find('\\', start);
    // Without a further '\\' the rest is taken whole: "A\\B" gives "A", then "B"; a trailing '\\'
    // leaves an empty part, refused.
    const std::string_view part = subKey.substr(start, end == std::string_view::npos ? end : end - start);
    if (!SafeComponent(part)) {
      return false;
    }
    path /= std::string(part);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  if (!SafeComponent(valueName) || valueName.find('\\') != std::string_view::npos) {
    return false;
  }
  path /= std::string(valueName);

  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > maxBytes) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file that shrank after its size was read ends short and fails.
  if (in.gcount() != static_cast<std::streamsize>(content.size())) {
    return false;
  }
  out = std::move(content);
  return true;
}

}  // namespace compat::registry
