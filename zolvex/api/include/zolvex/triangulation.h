#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// The triangulation classes write no log lines except for failures.
class ZV_API TriangulationConfig {
 public:
  TriangulationConfig();
  TriangulationConfig(TriangulationConfig&& other);
  TriangulationConfig& operator=(TriangulationConfig&& other);
  TriangulationConfig(const TriangulationConfig&) = delete;
  TriangulationConfig& operator=(const TriangulationConfig&) = delete;
  ~TriangulationConfig();

 protected:
  class ZV_LOCAL TriangulationConfigImpl;
  std::unique_ptr<TriangulationConfigImpl> impl_;
};

// Triangulated eye centres, over the record of the face result they came from.
class ZV_API TriangulationData {
 public:
  TriangulationData();
  explicit TriangulationData(std::size_t number_of_sources);
  TriangulationData(TriangulationData&& other);
  TriangulationData& operator=(TriangulationData&& other);
  TriangulationData(const TriangulationData&) = delete;
  TriangulationData& operator=(const TriangulationData&) = delete;
  virtual ~TriangulationData();

  // Eye 0, then eye 1. A source, face or format without them: status 6.
  common::ZvVector<ZvPoint3d_struct> get_3d_eye_center(unsigned int source, unsigned int face_id,
                                                       ZvImageFormat_enum format) const;

 protected:
  class ZV_LOCAL TriangulationDataImpl;
  std::unique_ptr<TriangulationDataImpl> impl_;
};

// The two eye centres of face 0 seen by cameras 0 and 1, triangulated into
// camera 0's frame. Source 0's extrinsics carry camera-0 coordinates into
// camera 1's; the points come in the units of that translation.
class ZV_API Triangulation {
 public:
  // Needs no resources; the context is not kept.
  Triangulation(ZolvexContext& context, const TriangulationConfig& config);
  Triangulation(Triangulation&& other);
  Triangulation& operator=(Triangulation&& other);
  Triangulation(const Triangulation&) = delete;
  Triangulation& operator=(const Triangulation&) = delete;
  ~Triangulation();

  // Writes the 3-D eye centres of face 0 of source 0; source 1 and every other
  // face are left as they were. Fewer than two sources, or no face 0 in
  // either: status 3. The face result stays usable whatever happens.
  TriangulationData estimate(FaceDetectorData& face_data);

 protected:
  class ZV_LOCAL TriangulationImpl;
  std::unique_ptr<TriangulationImpl> impl_;
};

}  // namespace zolvex
