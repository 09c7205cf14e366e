/*
 * Turns each source's gaze estimate into a one-hot rows x columns grid over the display that the
 * source's extrinsics describe, and writes the grids to a CSV. The grid size is fixed at
 * construction and also sets the CSV header width. apply reads the estimate and the display
 * geometry per source and stores a fresh grid. dump shares a single stream across records and
 * threads under dumpMutex_, opening it on first use.
 */
#include "zolvex/pipeline/classificator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

std::shared_ptr<Classificator> Classificator::create_classificator(std::uint32_t rows, std::uint32_t columns) {
  return std::make_shared<ClassificationImpl>(rows, columns);
}

// Rejecting zero here keeps the cell-width division and the columns_ - 1 and rows_ - 1 clamps in
// apply from ever seeing an empty grid.
ClassificationImpl::ClassificationImpl(std::uint32_t rows, std::uint32_t columns) : rows_(rows), columns_(columns) {
  if (rows_ == 0 || columns_ == 0) {
    throw ZvException("Classification grid needs at least one row and one column.", ZV_STATUS_INVALID_ARGUMENT);
  }
}

void ClassificationImpl::apply(std::shared_ptr<DataRecord> record) {
  for (std::uint64_t s = 0; s < record->get_number_of_sources(); ++s) {
    const auto source = static_cast<std::uint32_t>(s);
    const ZvPoint2d_struct p = record->get_estimation(source);
    // The display geometry comes from the first image format the record lists; a record with no
    // formats cannot be classified.
    const auto formats = record->get_supported_image_formats();
    if (formats.empty()) {
      throw ZvException("Record holds no image.", ZV_STATUS_INVALID_ARGUMENT);
    }
    const ZvExtrinsics_struct display = record->get_image_data(source, *formats.begin())->get_extrinsics();
    const double width = display.display_width;
    const double height = display.display_height;
    // dx and dy measure the estimate from the display origin held in the translation.
    const double dx = p.x - static_cast<double>(display.translation[0]);
    const double dy = p.y - static_cast<double>(display.translation[1]);
    // Written as a negated conjunction so a NaN coordinate also fails every comparison and is
    // rejected.
    if (!(dx >= 0 && dx <= width && dy >= 0 && dy <= height)) {
      throw ZvException("Estimation out of bounds", ZV_STATUS_OUT_OF_BOUNDS);
    }
    // A point on the far edge belongs to the last cell.
    const auto column = std::min<std::uint32_t>(columns_ - 1, static_cast<std::uint32_t>(std::floor(dx / (width / columns_))));
    const auto row = std::min<std::uint32_t>(rows_ - 1, static_cast<std::uint32_t>(std::floor(dy / (height / rows_))));
    // A new grid per source, so no cell from an earlier source or record stays set.
    std::vector<std::vector<double>> grid(rows_, std::vector<double>(columns_, 0.0));
    grid[row][column] = 1.0;
    record->set_classification(grid, source);
  }
}

void ClassificationImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  if (!dump_.is_open()) {
    // For a 2 x 3 grid the header ends confidence_0 to confidence_5, in the row-major order the
    // cells are written.
    std::string header = "record_id,source_id";
    for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(rows_) * columns_; ++k)
      header += ",confidence_" + std::to_string(k);
    // If the file cannot be opened this record is skipped, and the next call tries to open it
    // again.
    if (!open_dump_csv(dump_, folder + "/" + get_name() + ".csv", header)) return;
  }
  dump_ << record->get_record_id() << ',';
  // Each source adds its index and then its cells row by row, so every source lands on the
  // record's single line.
  for (std::uint64_t s = 0; s < record->get_number_of_sources(); ++s) {
    dump_ << s << ',';
    for (const auto& row : record->get_classification(static_cast<std::uint32_t>(s)))
      for (double value : row) dump_ << value << ',';
  }
  dump_ << '\n';
  // Flushing each line keeps the file complete up to the last record if the process stops.
  dump_.flush();
}

}  // namespace zolvex
