#pragma once

// Folders of the running program and of its modules, and system error texts.

#include <filesystem>
#include <string>

#include "common/tarsinExport.h"

namespace tarsin {

// Absolute file name of the running program.
TARSIN_API std::filesystem::path GetExecutablePath();

// Absolute file name of the module (program or library) that contains
// `address`; null means the module that contains this code. Empty, with an
// error line, when no module contains it.
TARSIN_API std::filesystem::path GetLibraryPath(const void* address = nullptr);

// "TarsinLogs" beside the module that contains this code; when this process
// cannot write there (a library installed under a system prefix), the
// per-user one that ChooseLogsDirectory names.
TARSIN_API std::filesystem::path GetDefaultLogsDirectory();

// The logs folder: `besideModule` when `writable`, else "tarsin/TarsinLogs"
// in the user's state folder ($XDG_STATE_HOME when absolute, else
// $HOME/.local/state); `besideModule` when neither variable helps. Either
// variable may be null.
std::filesystem::path ChooseLogsDirectory(const std::filesystem::path& besideModule, bool writable,
                                          const char* stateHome, const char* home);

// The machine-wide application-data folder: THT_PROGRAMDATA, else /var/lib.
TARSIN_API std::filesystem::path GetAppDataPath();

// Text of the calling thread's errno; empty when errno is 0.
TARSIN_API std::string GetLastErrorAsString();

// The path without its last element and the separators that end what is left.
TARSIN_API std::filesystem::path ParentFolder(const std::filesystem::path& file);

}  // namespace tarsin
