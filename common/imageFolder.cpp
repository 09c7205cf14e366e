#include "common/imageFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

namespace tarsin {

namespace fs = std::filesystem;

namespace {

using Kind = SkippedEntry::Kind;

bool NotFound(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

SkippedEntry Skip(const fs::path& path, Kind kind, const std::string& what, const std::error_code& ec = {}) {
  return {path, kind, ec ? what + " (" + ec.message() + ")" : what};
}

// Why the entry cannot be played; nullopt when it can. Every call takes an
// error code: a throwing status() would give up on the whole folder.
std::optional<SkippedEntry> Examine(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    return Skip(path, Kind::kUnreadable, "cannot be looked at", ec);
  }
  if (fs::is_symlink(status)) {
    status = fs::status(path, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) {
      return Skip(path, Kind::kLinkLoop, "a loop of links", ec);
    }
    if (NotFound(ec)) {
      return Skip(path, Kind::kDanglingLink, "a link to nothing", ec);
    }
    if (ec) {
      return Skip(path, Kind::kUnreadable, "its target cannot be looked at", ec);
    }
  }
  if (!fs::is_regular_file(status)) {
    return Skip(path, Kind::kNotAFile, "not a file");  // a pipe would block the reader for good
  }
  // Asked now rather than when its frame is due, so that it is reported
  // with the rest instead of failing a frame.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    return Skip(path, Kind::kUnreadable, "cannot be read", std::error_code(errno, std::generic_category()));
  }
  return std::nullopt;
}

}  // namespace

bool HasImageExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".pbm", ".pgm", ".ppm", ".tif", ".tiff"};
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

ImageFolder ListImageFolder(const fs::path& folder) {
  ImageFolder listed;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) {
    if (!NotFound(ec)) {
      listed.skipped.push_back(Skip(folder, Kind::kUnreadable, "cannot be listed", ec));
    }
    return listed;
  }
  // increment(ec), not ++: a failing read of the folder ends the listing
  // with what was found so far instead of throwing it away.
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (!HasImageExtension(path)) {
      continue;
    }
    if (std::optional<SkippedEntry> skipped = Examine(path)) {
      listed.skipped.push_back(std::move(*skipped));
    } else {
      listed.images.push_back(path);
    }
  }
  if (ec) {
    listed.skipped.push_back(Skip(folder, Kind::kUnreadable, "could not be listed to the end", ec));
  }
  std::sort(listed.images.begin(), listed.images.end());
  std::sort(listed.skipped.begin(), listed.skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.path < b.path; });
  return listed;
}

}  // namespace tarsin
