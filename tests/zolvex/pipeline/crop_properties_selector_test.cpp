// Crop properties per pipeline kind, written into the faces of a record.

#include "zolvex/pipeline/crop_properties_selector.h"

#include <gtest/gtest.h>

#include "stage_test_util.h"

namespace zolvex {
namespace {

using testing::make_record;
using testing::thrown_by;

TEST(CropPropertiesSelector, FaceBoxWithoutMarginOnlyForPupilDetection) {
  const struct {
    PipelineType_enum pipeline;
    double margin;
    double shift;
  } kCases[] = {
      {ZV_PIPELINE_PUPIL_DETECTION, 0.0, 0.0},
      {ZV_PIPELINE_GAZE, 0.13, -0.14},
      {ZV_PIPELINE_EYE_DETECTION, 0.13, -0.14},
      {ZV_PIPELINE_FACE_DETECTION, 0.13, -0.14},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pipeline);
    auto stage = CropPropertiesSelector::create_crop_properties_selector(c.pipeline, ZV_FACE_DETECTOR_MORVANE);
    EXPECT_EQ(stage->get_name(), "Crop Properties Selector");
    auto record = make_record(2, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8});
    // Two sensors, two formats and face ids 0 and 7 per pair, so the stage must update each face,
    // not only face 0.
    for (uint32_t s = 0; s < 2; ++s)
      for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8})
        for (uint32_t id : {0u, 7u}) record->add_algo_data(s, format, id, AlgoProcessedData::create_algo_processed_data());

    stage->apply(record);

    for (uint32_t s = 0; s < 2; ++s) {
      for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
        const auto faces = record->get_algo_data(s, format);
        // Two faces per sensor and format confirm that apply neither adds nor drops entries.
        ASSERT_EQ(faces.size(), 2u);
        for (const auto& [id, data] : faces) {
          const FaceBoundingBoxesProps face = data->get_face_bounding_box_props();
          EXPECT_EQ(face.margin, c.margin);
          EXPECT_EQ(face.vertical_shift, c.shift);
          const EyeBoundingBoxesProps eye = data->get_eye_bounding_box_props();
          EXPECT_EQ(eye.landmark_indices, (std::array<int32_t, 4>{36, 39, 42, 45}));
          EXPECT_EQ(eye.eye_box_scale, 0.25);
        }
      }
    }
  }
}

// A record with no faces, or with no images at all, including one with zero sensors, must pass
// without an exception and stay without faces.
TEST(CropPropertiesSelector, RecordsWithoutFacesOrImagesPassUnchanged) {
  auto stage = CropPropertiesSelector::create_crop_properties_selector(ZV_PIPELINE_GAZE, ZV_FACE_DETECTOR_MORVANE);
  for (auto record : {make_record(1), DataRecord::create_data_record(2), DataRecord::create_data_record(0)}) {
    // An empty message means thrown_by caught nothing.
    EXPECT_EQ(thrown_by([&] { stage->apply(record); }).message, "");
    EXPECT_TRUE(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).empty());
  }
}

// Detector type value 1 is not accepted, and the factory refuses it with INVALID_ARGUMENT when the
// stage is created rather than when it is applied.
TEST(CropPropertiesSelector, UnknownFaceDetectorTypeIsRefused) {
  const auto t = thrown_by([] {
    CropPropertiesSelector::create_crop_properties_selector(ZV_PIPELINE_GAZE, static_cast<FaceDetectorType_enum>(1));
  });
  EXPECT_TRUE(t.zv);
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message, "Invalid face detector type");
}

}  // namespace
}  // namespace zolvex
