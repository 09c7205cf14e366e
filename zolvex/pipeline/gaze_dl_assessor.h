#pragma once

// Feeds one face (both eye crops and the head pose) to a gaze network and
// reads the gaze point back. Inputs are matched by substrings of the
// model's feature names; a network may also take reference frames (known
// point + a representation the network computed for that frame), whose
// indices come from the "_<n>" suffix of the input names ("_1" is entry 0).
//
// Thread safety: estimate, set_refs_features and the representation
// accessors share one mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/types.h"
#include "zolvex/pipeline/dl_assessment.h"

namespace zolvex {

struct GazeInput_s {
  cv::Mat left_eye_crop;
  cv::Mat right_eye_crop;
  ZvHeadPose_struct head_pose{};
};

using GazeRepresentation = std::pair<ZvPoint2d_struct, std::vector<float>>;

// The first two values; fewer than two: status 3.
ZV_API ZvPoint2d_struct to_point(const std::vector<float>& values);

class ZV_API GazeDLAssessor {
 public:
  // Reference suffixes run from 1 to this.
  static constexpr uint32_t kMaxReferences = 64;

  explicit GazeDLAssessor(std::shared_ptr<dl_assessment::DLAssessor> assessor);

  ZvPoint2d_struct estimate(const GazeInput_s& input);
  // Replaces the cached representations with one per reference, in order.
  void set_refs_features(const std::vector<std::pair<ZvPoint2d_struct, GazeInput_s>>& references);
  std::vector<GazeRepresentation> get_representations() const;
  void set_representations(std::vector<GazeRepresentation> representations);
  uint32_t get_number_of_references() const { return number_of_references_; }

  // Reference index of a feature name: "<...>_<n>" gives n - 1, a name
  // whose suffix is not all digits gives 0, an empty suffix throws
  // std::invalid_argument, n of 0 or above kMaxReferences status 3.
  static uint32_t get_index(const std::string& name);

 private:
  void bind_target(const GazeInput_s& input);
  void bind_reference(const std::string& name);
  void bind_floats(const std::string& name, std::vector<float> values);
  void bind_image(const std::string& name, const cv::Mat& crop);
  void bind_outputs();
  void clear_buffers();
  // One pass of the network over input: the named output, none when the
  // network has no such output. The buffers are cleared either way.
  std::optional<std::vector<float>> run(const GazeInput_s& input, const char* output);
  // Checked before any binding: the buffers here are floats only.
  dl_assessment::Shape float_shape(const std::string& name);

  std::shared_ptr<dl_assessment::DLAssessor> assessor_;
  // Node-based maps: a bound buffer keeps its address while others are added.
  std::map<std::string, std::vector<float>> input_buffers_;
  std::map<std::string, cv::Mat> image_buffers_;
  std::vector<GazeRepresentation> representations_;
  std::map<std::string, std::vector<float>> output_buffers_;
  mutable std::mutex mutex_;
  uint32_t number_of_references_ = 0;
};

}  // namespace zolvex
