#pragma once

// Opening of the per-stage CSV dump files.

#include <fstream>
#include <string>
#include <string_view>

namespace zolvex {

// Opens `path` afresh with the classic locale (dumps must not depend on the
// user's decimal separator) and writes `header`, unless empty, as the first
// line. On failure it warns and returns false, leaving the stream closed so a
// later dump can try again.
bool open_dump_csv(std::ofstream& stream, const std::string& path, std::string_view header);

}  // namespace zolvex
