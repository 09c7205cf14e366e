/*
 * Reads data files from disk into memory. A name is resolved against a search root, the file is
 * opened at its end to learn its size, rewound, and read whole into a byte buffer or a string. Any
 * open, size or read failure is reported by throwing Exception with the name and full path. The
 * search root is derived on first use from the module's path and stored back into whichever
 * options were used, so later calls skip the lookup. Create always returns FileAssetManager and
 * ignores the platform.
 */
#include "common/assetManager.h"

#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/paths.h"

namespace tarsin {

namespace fs = std::filesystem;

namespace {

// When problem is empty, the stream is open, positioned at byte 0, and size is at least 1.
struct OpenedAsset {
  std::ifstream stream;
  std::streamoff size = 0;
  std::string problem;  // set when it cannot be read
};

// Opens at the end to learn the size. Only regular files count: a folder
// opens fine on Linux and reports a nonsense size, a FIFO blocks.
OpenedAsset Open(const std::string& name, const fs::path& path) {
  OpenedAsset asset;
  std::error_code ec;
  // The error_code overload makes a missing or unreachable path return false instead of throwing,
  // so the stream stays closed and the open-failure message below is used.
  if (fs::is_regular_file(path, ec)) {
    asset.stream.open(path, std::ios::binary | std::ios::ate);
  }
  if (!asset.stream.is_open()) {
    asset.problem = fmt::format("failed to open asset \"{}\" (\"{}\")", name, path.string());
    return asset;
  }
  const std::streamoff position = asset.stream.tellg();
  // tellg gives -1 on failure and 0 for an empty file; both are rejected, so an empty asset throws
  // rather than yielding a zero-length buffer.
  if (position < 1) {
    asset.problem = fmt::format("invalid asset \"{}\" (\"{}\"): pos={}", name, path.string(),
                                static_cast<long long>(position));
    return asset;
  }
  asset.size = position;
  asset.stream.seekg(0);
  return asset;
}

std::string ReadFailure(const std::string& name, const fs::path& path) {
  return fmt::format("failed to read asset \"{}\" (\"{}\")", name, path.string());
}

class FileAssetManager final : public AssetManager {
 public:
  // Reads exactly the size learned at open; if fewer bytes arrive, for example because the file
  // shrank meanwhile, the stream fails and this throws.
  AssetData Read(const std::string& name, AssetSearchOptions* options) override {
    const fs::path path = GetAssetPath(name, options);
    OpenedAsset asset = Open(name, path);
    if (!asset.problem.empty()) {
      TARSIN_THROW(Exception, asset.problem);
    }
    AssetData data;
    data.size = static_cast<uint64_t>(asset.size);
    data.data = std::make_unique<uint8_t[]>(data.size);
    asset.stream.read(reinterpret_cast<char*>(data.data.get()), asset.size);
    if (!asset.stream) {
      TARSIN_THROW(Exception, ReadFailure(name, path));
    }
    return data;
  }

  std::string ReadText(const std::string& name, AssetSearchOptions* options) override {
    const fs::path path = GetAssetPath(name, options);
    OpenedAsset asset = Open(name, path);
    if (!asset.problem.empty()) {
      TARSIN_THROW(Exception, asset.problem);
    }
    // The string is sized to the file length first and then filled in place, so embedded zero
    // bytes are kept.
    std::string text(static_cast<size_t>(asset.size), '\0');
    asset.stream.read(text.data(), asset.size);
    if (!asset.stream) {
      TARSIN_THROW(Exception, ReadFailure(name, path));
    }
    return text;
  }

  fs::path GetAssetPath(const std::string& name, AssetSearchOptions* options) override {
    // Null options fall back to own_, so the root derived here is cached across calls; caller
    // options are written to as well.
    AssetSearchOptions& used = options != nullptr ? *options : own_;
    if (used.searchRoot.empty()) {
      const fs::path module = GetLibraryPath(used.moduleAddress);
      // With no module path, the root is the relative "assets", which resolves against the working
      // directory.
      used.searchRoot = module.empty() ? fs::path("assets") : ParentFolder(module) / "assets";
    }
    return used.searchRoot / name;
  }

 private:
  AssetSearchOptions own_;
};

}  // namespace

AssetManager::~AssetManager() = default;

std::unique_ptr<AssetManager> AssetManager::Create(Platform* /*platform*/) {
  return std::make_unique<FileAssetManager>();
}

}  // namespace tarsin
