#pragma once

// Turns each source's gaze point into one cell of a rows x columns grid laid
// over the display (origin and size from the source's extrinsics): the cell
// holding the point is 1, every other cell 0.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "zolvex/core/data_action.h"

namespace zolvex {

class Classificator : public DataAction {
 public:
  // A grid without rows or columns: status 3.
  static std::shared_ptr<Classificator> create_classificator(std::uint32_t rows, std::uint32_t columns);
};

class ClassificationImpl : public Classificator {
 public:
  ClassificationImpl(std::uint32_t rows, std::uint32_t columns);

  // A point outside the display (edges included): status 9.
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "classificator"; }
  StageContract contract() const override { return {FaceResult::kGaze, FaceResult::kClassification}; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  std::uint32_t rows() const { return rows_; }
  std::uint32_t columns() const { return columns_; }

 private:
  std::ofstream dump_;
  std::mutex dumpMutex_;
  std::uint32_t rows_;
  std::uint32_t columns_;
};

}  // namespace zolvex
