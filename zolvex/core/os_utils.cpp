/*
 * Provides OS-level helpers: registry-style string reads from a file registry with UTF-8 checks
 * and Windows length limits, path joining, bounded reading of resource files, locating the
 * resource folder, and thread naming. Both get_string_reg_key overloads go through ReadText, which
 * fetches the raw bytes, trims them like a registry string and validates them with DecodeUtf8. The
 * wide overload encodes its names with EncodeUtf8 first and decodes the result again. OSHandler
 * sets its name and separator once, in its constructor.
 */
#include "zolvex/core/os_utils.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "compat/registry/registry.h"
#include "zolvex/core/exception.h"

namespace zolvex {

namespace {

// Windows reads values into a 1024-byte buffer of UTF-16 units including the
// terminator.
constexpr std::size_t kMaxUtf16Units = 1024 / 2 - 1;
// Enough file bytes for any text within that limit, plus a line end.
constexpr std::size_t kMaxFileBytes = kMaxUtf16Units * 3 + 2;

// Validates as it decodes. The lead byte gives the sequence length and its payload bits, each
// following byte must be a continuation byte, and six bits are shifted in per byte. Example: bytes
// C3 A9 give 0x03 << 6 | 0x29 = 0xE9.
std::optional<std::u32string> DecodeUtf8(const std::string& text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t cp;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::nullopt;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // kMinimum is indexed by length, so C0 80, a two-byte form of 0, gives 0 < 0x80 and is
      // rejected.
      return std::nullopt;  // overlong forms and surrogates
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Treats each wchar_t as one code point, which holds where wchar_t is 32 bits, as on Linux.
std::string EncodeUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    const auto cp = static_cast<std::uint32_t>(wc);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The value as UTF-8 text, shaped as the registry would return it.
std::optional<std::string> ReadText(const std::string& subKey, const std::string& valueName) {
  std::string raw;
  if (!compat::registry::ReadValue(subKey, valueName, raw, kMaxFileBytes)) {
    return std::nullopt;
  }
  // Only one line end is dropped: "abc\r\n" becomes "abc", and "abc\n\n" becomes "abc\n".
  if (!raw.empty() && raw.back() == '\n') {
    raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') {
      raw.pop_back();
    }
  }
  if (const auto nul = raw.find('\0'); nul != std::string::npos) {
    raw.resize(nul);
  }
  const auto decoded = DecodeUtf8(raw);
  if (!decoded) {
    return std::nullopt;
  }
  std::size_t units = 0;
  for (char32_t cp : *decoded) {
    // Counts UTF-16 units as Windows would store them. Code points above U+FFFF take a surrogate
    // pair, so 256 such characters count 512 units and exceed the 511 limit.
    units += cp >= 0x10000 ? 2 : 1;
  }
  if (units > kMaxUtf16Units) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace

bool get_string_reg_key(const std::string& subKey, const std::string& valueName, std::string& out) {
  try {
    auto text = ReadText(subKey, valueName);
    if (!text) {
      return false;
    }
    out = std::move(*text);
    return true;
  } catch (...) {
    return false;
  }
}

bool get_string_reg_key(const std::wstring& subKey, const std::wstring& valueName, std::wstring& out) {
  try {
    const auto text = ReadText(EncodeUtf8(subKey), EncodeUtf8(valueName));
    if (!text) {
      return false;
    }
    const auto decoded = DecodeUtf8(*text);
    // ReadText has already decoded this text successfully, so the optional holds a value here.
    out.assign(decoded->begin(), decoded->end());
    return true;
  } catch (...) {
    return false;
  }
}

OSHandler::OSHandler()
    : separators_{{"Windows", "\\"}, {"Mac OSX", "/"}, {"Linux", "/"}, {"Other", "/"}}, pardir_("..") {
  osName_ = init_os_name();
  // Must follow the assignment above, since init_separator looks up osName_.
  init_separator();
}

// Always "Linux", so the separator is always "/".
std::string OSHandler::init_os_name() { return "Linux"; }

void OSHandler::init_separator() {
  const auto it = separators_.find(osName_);
  // An unknown name must not leave an empty separator: create_path would
  // then cut real data.
  separator_ = it != separators_.end() ? it->second : "/";
}

std::string OSHandler::create_path(const std::vector<std::string>& parts) const {
  std::string path;
  for (const auto& part : parts) {
    path += part;
    path += separator_;
  }
  if (!path.empty()) {
    // Drops the trailing separator, a single character, as is every separator in the map.
    // {"a","b"} gives "a/b", and an empty list gives "".
    path.pop_back();
  }
  return path;
}

bool is_readable_file(const std::string& path) noexcept {
  try {
    std::error_code error;
    // The error_code overload keeps is_regular_file from throwing. The catch covers the stream,
    // since the function is noexcept.
    return std::filesystem::is_regular_file(path, error) && std::ifstream(path).is_open();
  } catch (...) {
    return false;
  }
}

std::optional<std::vector<char>> read_resource_file(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  if (size > kMaxResourceFileBytes) {
    throw ZvException("The file " + path + " has " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMaxResourceFileBytes) + " a model or resource file may have",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  // Only the measured size is read: a file that grows meanwhile cannot push
  // the read past the limit.
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount trims the vector when the file shrank between measuring and reading.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string library_resources_path() {
  Dl_info info{};
  // dladdr on this function's own address names the module that contains it, whether that is the
  // shared library or the program.
  if (dladdr(reinterpret_cast<const void*>(&library_resources_path), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::error_code error;
  // canonical turns a relative or symlinked module path into its real location before the folder
  // is taken.
  const std::filesystem::path module = std::filesystem::canonical(info.dli_fname, error);
  if (error) {
    return {};
  }
  return (module.parent_path() / "assets" / "zolvex_resources").string();
}

void set_thread_name(const char* name) noexcept {
  // Linux allows 16 bytes including the terminator. Longer names are cut to 15 characters here
  // rather than being rejected by pthread_setname_np.
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}

}  // namespace zolvex
