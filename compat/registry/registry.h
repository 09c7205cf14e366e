#pragma once

// Read-only stand-in for the machine-wide registry hive: one file per value,
// at <root>/<sub key with '/' for '\'>/<value name>, holding the value's text.
// The root is $ZOLVEX_REGISTRY_ROOT, else /etc/zolvex/registry, read on every
// call. Names match case-sensitively.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace compat::registry {

std::filesystem::path Root();

// The raw bytes of one value. False when the sub key or value name holds an
// empty, "." or ".." component, a '/' or a NUL (nothing outside the root can
// be named), when the file is missing or unreadable, or when it is larger
// than maxBytes. `out` is left untouched on false.
bool ReadValue(std::string_view subKey, std::string_view valueName, std::string& out, std::size_t maxBytes);

}  // namespace compat::registry
