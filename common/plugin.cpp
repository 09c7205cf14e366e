#include "common/plugin.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/paths.h"

namespace tarsin {

namespace {

// dlerror() may return null; its text must be copied before the next dl call.
std::string TakeLoaderError() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& name) : PluginLibrary(name, ParentFolder(GetLibraryPath())) {}

PluginLibrary::PluginLibrary(const std::string& name, const std::filesystem::path& primaryFolder) {
  const std::string file = name + kPluginSuffix;
  const std::filesystem::path fullPath = primaryFolder / file;
  // RTLD_NOW: a missing dependency fails here, not at the first call.
  handle_ = dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const std::string reason = TakeLoaderError();
    // "PATH" here is the dynamic loader's search path.
    log::Warn("[Plugin] Failed to load library at path \"{}\". Looking in PATH.", fullPath.string());
    log::Debug("[Plugin] {}", reason);
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      TARSIN_THROW(Exception, fmt::format("failed to load library \"{}\": {}", name, TakeLoaderError()));
    }
  }
  log::Debug("[Plugin] Successfully loaded library \"{}\"", name);
}

PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

void* PluginLibrary::Symbol(const char* name) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    TARSIN_THROW(Exception, fmt::format("failed to load symbol \"{}\": {}", name, TakeLoaderError()));
  }
  return symbol;
}

}  // namespace tarsin
