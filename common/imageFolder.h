#pragma once

// The images of a playback folder, listed without trusting its entries: an
// entry named like an image that cannot be played (a link that loops or
// leads nowhere, one whose target cannot be looked at or read, something
// that is not a file) is left out with the reason, and the other images are
// still listed. Nothing is logged here: the players live in modules with
// different loggers (or none), so each reports what was skipped itself.

#include <filesystem>
#include <string>
#include <vector>

namespace tarsin {

struct SkippedEntry {
  enum class Kind {
    kLinkLoop,      // following its links comes back round
    kDanglingLink,  // a link to a path that does not exist
    kUnreadable,    // its type or its bytes cannot be read (permissions, a name too long, a failing disk)
    kNotAFile,      // a folder, device, socket or pipe named like an image
  };

  std::filesystem::path path;
  Kind kind;
  std::string reason;  // for people: the kind and the system's word for it
};

struct ImageFolder {
  std::vector<std::filesystem::path> images;  // regular files with an image extension, in name order
  std::vector<SkippedEntry> skipped;          // in name order
};

// .png .jpg .jpeg .bmp .pbm .pgm .ppm .tif .tiff, in any case: the formats
// ReadImageFile decodes.
bool HasImageExtension(const std::filesystem::path& path);

// The images directly in `folder`. Entries without an image extension are
// passed over without a word. A folder that does not exist lists nothing;
// one that cannot be listed (or stops listing half-way) adds itself to the
// skipped entries, as unreadable.
ImageFolder ListImageFolder(const std::filesystem::path& folder);

}  // namespace tarsin
