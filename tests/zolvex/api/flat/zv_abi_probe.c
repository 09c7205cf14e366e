/* Prints the sizes and field offsets of the flat interface's records as the
 * C compiler lays them out from zv_api.h, as JSON, for the ctypes suite. */

#include <stddef.h>
#include <stdio.h>

#include <zolvex/zv_api.h>

/* Prints, as one JSON object, each record's sizeof and the offset of every listed field, then the
   size of the image-format enum, so that the ctypes layout can be checked against what the C
   compiler produces from the header. BEGIN opens a record's object with its size, FIELD adds one
   offset followed by a comma, and END adds the final offset without one and closes the object.
   Each record must therefore be written as BEGIN, then its FIELDs, then END naming its final
   field, or the JSON breaks. */
#define FIELD(type, field) printf("    \"%s\": %zu,\n", #field, offsetof(type, field))
#define BEGIN(type) printf("  \"%s\": {\n    \"sizeof\": %zu,\n", #type, sizeof(type))
/* END closes each record with "}," so a comma follows every record, and a later entry that ends
   without one must close the top-level object. */
#define END(type, last) printf("    \"%s\": %zu\n  },\n", #last, offsetof(type, last))

int main(void) {
  printf("{\n");
  BEGIN(ZvImage_struct);
  FIELD(ZvImage_struct, width);
  FIELD(ZvImage_struct, height);
  FIELD(ZvImage_struct, data);
  FIELD(ZvImage_struct, format);
  END(ZvImage_struct, timestamp);
  BEGIN(ZvIntrinsics_struct);
  FIELD(ZvIntrinsics_struct, camera_matrix);
  FIELD(ZvIntrinsics_struct, distortion);
  FIELD(ZvIntrinsics_struct, width);
  FIELD(ZvIntrinsics_struct, height);
  END(ZvIntrinsics_struct, reserved);
  BEGIN(ZvExtrinsics_struct);
  FIELD(ZvExtrinsics_struct, rotation);
  FIELD(ZvExtrinsics_struct, translation);
  FIELD(ZvExtrinsics_struct, display_width);
  END(ZvExtrinsics_struct, display_height);
  BEGIN(ZvHeadPose_struct);
  FIELD(ZvHeadPose_struct, x);
  FIELD(ZvHeadPose_struct, y);
  FIELD(ZvHeadPose_struct, z);
  FIELD(ZvHeadPose_struct, x_angle);
  FIELD(ZvHeadPose_struct, y_angle);
  END(ZvHeadPose_struct, z_angle);
  BEGIN(ZvPoint2d_struct);
  FIELD(ZvPoint2d_struct, x);
  END(ZvPoint2d_struct, y);
  BEGIN(ZvPoint3d_struct);
  FIELD(ZvPoint3d_struct, x);
  FIELD(ZvPoint3d_struct, y);
  END(ZvPoint3d_struct, z);
  BEGIN(ZvBoundingBox_struct);
  FIELD(ZvBoundingBox_struct, x);
  FIELD(ZvBoundingBox_struct, y);
  FIELD(ZvBoundingBox_struct, width);
  END(ZvBoundingBox_struct, height);
  BEGIN(ZvRoi_struct);
  FIELD(ZvRoi_struct, x);
  FIELD(ZvRoi_struct, y);
  FIELD(ZvRoi_struct, width);
  END(ZvRoi_struct, height);
  BEGIN(ZvEstimatorConfig_struct);
  FIELD(ZvEstimatorConfig_struct, model_path);
  FIELD(ZvEstimatorConfig_struct, max_sources);
  FIELD(ZvEstimatorConfig_struct, max_faces);
  FIELD(ZvEstimatorConfig_struct, blink_close_ms);
  END(ZvEstimatorConfig_struct, blink_open_ms);
  BEGIN(ZvDetectionEstimatorConfig_struct);
  FIELD(ZvDetectionEstimatorConfig_struct, max_sources);
  END(ZvDetectionEstimatorConfig_struct, max_faces);
  BEGIN(ZvDebugConfig_struct);
  FIELD(ZvDebugConfig_struct, dump_folder);
  END(ZvDebugConfig_struct, level);
  BEGIN(ZvErrorStatus_struct);
  FIELD(ZvErrorStatus_struct, status);
  END(ZvErrorStatus_struct, message);
  BEGIN(ZvPupilLocation_struct);
  FIELD(ZvPupilLocation_struct, x);
  FIELD(ZvPupilLocation_struct, y);
  END(ZvPupilLocation_struct, confidence);
  /* The enum entry comes last and has no trailing comma, which keeps the output valid JSON even
     though every END leaves a comma. Its size is printed because C leaves the size of an enum to
     the compiler. */
  printf("  \"enum\": {\"sizeof\": %zu}\n}\n", sizeof(ZvImageFormat_enum));
  return 0;
}
