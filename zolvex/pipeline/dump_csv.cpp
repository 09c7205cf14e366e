/*
 * Opens the dump file afresh, discarding old contents, fixes the classic locale so numbers print
 * the same everywhere, and writes the optional header line.
 */
#include "zolvex/pipeline/dump_csv.h"

#include <locale>

#include "zolvex/core/logging.h"

namespace zolvex {

bool open_dump_csv(std::ofstream& stream, const std::string& path, std::string_view header) {
  stream.open(path, std::ios::out | std::ios::trunc);
  stream.imbue(std::locale::classic());
  if (!stream) {
    log::warn("Could not open dump file {}", path);
    return false;
  }
  if (!header.empty()) stream << header << '\n';
  return true;
}

}  // namespace zolvex
