#pragma once

// Base of the calibration models that store themselves as bytes: the
// cross-validated polynomial model and the boundary-adjustment models. The
// stored form is rebuilt by dump_model() each time its size is asked for;
// get_model_to_buffer() copies what the last size call built, so callers ask
// for the size first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zolvex/core/exception.h"

namespace zolvex {

// Copies a stored model into a caller's buffer of exactly its size: another
// size is status 4 naming both, a null buffer status 2.
inline void copy_model_to_buffer(const std::vector<unsigned char>& model, std::uint8_t* buffer, std::size_t size) {
  if (size != model.size()) {
    throw ZvException("The buffer size " + std::to_string(size) + " is incompatible with the model size " +
                          std::to_string(model.size()),
                      ZV_STATUS_SIZE_MISMATCH);
  }
  if (size == 0) {
    return;
  }
  if (buffer == nullptr) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  std::memcpy(buffer, model.data(), size);
}

template <typename TrainingSet, typename Sample>
class EstimationAlgorithm {
 public:
  virtual ~EstimationAlgorithm() = default;

  virtual void fit(const TrainingSet& inputs, const TrainingSet& targets) = 0;
  virtual Sample predict(const Sample& input) = 0;
  virtual double score(const TrainingSet& inputs, const TrainingSet& targets) = 0;

  // Untrained: status 4. Otherwise rebuilds the stored form and returns its
  // length.
  virtual std::size_t get_buffer_model_size() {
    if (!trained_) {
      throw ZvException("Could not get the model size. Calibrator not initialied.", ZV_STATUS_SIZE_MISMATCH);
    }
    dump_model();
    return model_.size();
  }

  // size must be the length the last get_buffer_model_size() returned.
  virtual void get_model_to_buffer(std::uint8_t* buffer, std::size_t size) {
    copy_model_to_buffer(model_, buffer, size);
  }

  bool is_trained() const { return trained_; }

 protected:
  virtual void dump_model() = 0;

  std::vector<unsigned char> model_;
  bool trained_ = false;
};

}  // namespace zolvex
