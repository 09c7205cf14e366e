#pragma once

// Data files ("assets") found relative to a module's file rather than to the
// working directory: by default in "assets" beside the module.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/tarsinExport.h"

namespace tarsin {

class Platform;

struct AssetSearchOptions {
  std::filesystem::path searchRoot;     // empty: derive it, and store it here
  const void* moduleAddress = nullptr;  // null: the module holding this code
};

struct AssetData {
  uint64_t size = 0;
  std::unique_ptr<uint8_t[]> data;
};

// Each operation takes the asset's relative path and options that may be
// null (then the manager's own options are used). Read failures throw
// Exception.
class TARSIN_API AssetManager {
 public:
  virtual ~AssetManager();
  virtual AssetData Read(const std::string& name, AssetSearchOptions* options = nullptr) = 0;
  // The bytes exactly as stored, as text.
  virtual std::string ReadText(const std::string& name, AssetSearchOptions* options = nullptr) = 0;
  virtual std::filesystem::path GetAssetPath(const std::string& name, AssetSearchOptions* options = nullptr) = 0;

  static std::unique_ptr<AssetManager> Create(Platform* platform);
};

}  // namespace tarsin
