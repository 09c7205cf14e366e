#pragma once

// Opening of the per-stage CSV dump files, and the per-face line most
// stages write.

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "zolvex/core/data_record.h"

namespace zolvex {

// Opens `path` afresh with the classic locale (dumps must not depend on the
// user's decimal separator) and writes `header`, unless empty, as the first
// line. On failure it warns and returns false, leaving the stream closed so a
// later dump can try again.
bool open_dump_csv(std::ofstream& stream, const std::string& path, std::string_view header);

// Writes one flushed line for the record: its id, then for each face of every
// source "source,format,face id," followed by what row(source, format, face)
// writes.
template <typename Row>
void write_face_line(std::ostream& out, DataRecord& record, Row&& row) {
  out << record.get_record_id() << ',';
  for_each_face(record, [&](std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id, const auto& face) {
    out << source << ',' << static_cast<int>(format) << ',' << id << ',';
    row(source, format, face);
  });
  out << '\n';
  out.flush();
}

}  // namespace zolvex
