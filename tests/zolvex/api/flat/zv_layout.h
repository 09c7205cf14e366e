/* The x86-64 layouts of the flat interface's records, pinned. The C client,
 * the layout probe and the ctypes suite all hold the header to them. */
#ifndef ZV_FLAT_LAYOUT_H
#define ZV_FLAT_LAYOUT_H

#include <stddef.h>

#include <zolvex/zv_api.h>

/* The record is 32 bytes with data at 8: two 4-byte fields fill bytes 0 to 8, data takes 8 to 16,
   the 4-byte format enum sits at 16, and 4 bytes of padding put the 8-byte timestamp at 24. */
_Static_assert(sizeof(ZvImage_struct) == 32, "ZvImage_struct size");
_Static_assert(offsetof(ZvImage_struct, data) == 8, "ZvImage_struct data");
_Static_assert(offsetof(ZvImage_struct, format) == 16, "ZvImage_struct format");
_Static_assert(offsetof(ZvImage_struct, timestamp) == 24, "ZvImage_struct timestamp");
/* 68 is not a multiple of 8, so no member of this record needs 8-byte alignment; adding a double
   would round the size up and break this line. */
_Static_assert(sizeof(ZvIntrinsics_struct) == 68, "ZvIntrinsics_struct size");
_Static_assert(offsetof(ZvIntrinsics_struct, width) == 56, "ZvIntrinsics_struct width");
/* The nine rotation floats and three translation floats fill bytes 0 to 48, so display_width
   starts right after them. */
_Static_assert(sizeof(ZvExtrinsics_struct) == 64, "ZvExtrinsics_struct size");
_Static_assert(offsetof(ZvExtrinsics_struct, display_width) == 48, "ZvExtrinsics_struct display_width");
_Static_assert(sizeof(ZvHeadPose_struct) == 24, "ZvHeadPose_struct size");
_Static_assert(sizeof(ZvPupilLocation_struct) == 24, "ZvPupilLocation_struct size");
_Static_assert(sizeof(ZvBoundingBox_struct) == 32, "ZvBoundingBox_struct size");
_Static_assert(sizeof(ZvRoi_struct) == 16, "ZvRoi_struct size");
/* blink_close_ms at 16 pins how many bytes of the record come before it, and the ctypes suite
   mirrors that. */
_Static_assert(sizeof(ZvEstimatorConfig_struct) == 32, "ZvEstimatorConfig_struct size");
_Static_assert(offsetof(ZvEstimatorConfig_struct, blink_close_ms) == 16, "ZvEstimatorConfig_struct blink_close_ms");
_Static_assert(sizeof(ZvDetectionEstimatorConfig_struct) == 8, "ZvDetectionEstimatorConfig_struct size");
_Static_assert(sizeof(ZvDebugConfig_struct) == 16, "ZvDebugConfig_struct size");
/* message at 8 leaves 4 bytes of padding after the 4-byte status that comes first. */
_Static_assert(sizeof(ZvErrorStatus_struct) == 16, "ZvErrorStatus_struct size");
_Static_assert(offsetof(ZvErrorStatus_struct, message) == 8, "ZvErrorStatus_struct message");
/* C lets the compiler choose an enum's size, so this pins it to 4 bytes for every record that
   holds one and for the ctypes mapping. */
_Static_assert(sizeof(ZvStatus_enum) == 4 && sizeof(ZvImageFormat_enum) == 4, "enums are int-sized");
/* The point records are two and three doubles: 2 × 8 = 16 and 3 × 8 = 24. */
_Static_assert(sizeof(ZvPoint2d_struct) == 16 && sizeof(ZvPoint3d_struct) == 24, "points");

_Static_assert(sizeof(ZvCalibratorType_enum) == 4, "ZvCalibratorType_enum size");
/* The two distance pairs take bytes 0 to 32 (the second starts at 16). The blink window sits at
   32, the point count at 36 and the attempts at 40. Four bytes of tail padding then round the
   record to 48. */
_Static_assert(sizeof(ZvCalibrationConfig_struct) == 48, "ZvCalibrationConfig_struct size");
_Static_assert(offsetof(ZvCalibrationConfig_struct, bin_center_to_cluster_center_distance_threshold_cm) == 16,
               "ZvCalibrationConfig_struct distance range");
_Static_assert(offsetof(ZvCalibrationConfig_struct, max_blink_windows_threshold_ms) == 32,
               "ZvCalibrationConfig_struct blink window");
_Static_assert(offsetof(ZvCalibrationConfig_struct, number_of_calibration_points) == 36,
               "ZvCalibrationConfig_struct points");
_Static_assert(offsetof(ZvCalibrationConfig_struct, number_of_calibration_attempts_per_calibration_point) == 40,
               "ZvCalibrationConfig_struct attempts");
/* Flat: the grid follows the calibration fields without padding between. */
_Static_assert(offsetof(ZvClassificationConfig_struct, number_of_calibration_attempts_per_calibration_point) == 40,
               "ZvClassificationConfig_struct attempts");
/* If the calibration fields were an embedded ZvCalibrationConfig_struct, grid_columns would start
   at 48, after its tail padding. Offset 44 shows the fields are repeated in place instead. */
_Static_assert(offsetof(ZvClassificationConfig_struct, grid_columns) == 44, "ZvClassificationConfig_struct columns");
_Static_assert(offsetof(ZvClassificationConfig_struct, grid_rows) == 48, "ZvClassificationConfig_struct rows");
/* grid_rows ends at 52, and 4 bytes of padding align screen_width to 56. */
_Static_assert(offsetof(ZvClassificationConfig_struct, screen_width) == 56, "ZvClassificationConfig_struct width");
_Static_assert(offsetof(ZvClassificationConfig_struct, screen_height) == 64, "ZvClassificationConfig_struct height");
_Static_assert(offsetof(ZvClassificationConfig_struct, history_size) == 72, "ZvClassificationConfig_struct history");
_Static_assert(sizeof(ZvClassificationConfig_struct) == 80, "ZvClassificationConfig_struct size");

#endif
