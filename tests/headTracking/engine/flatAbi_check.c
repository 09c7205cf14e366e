/* Compiled as C: the header must be plain C, and its static size and offset
 * checks hold for a C compiler too. */
#include <stddef.h>
#include <string.h>

#include "headTracking/engine/tarsinHeadTracking.h"

_Static_assert(offsetof(tarsin_head_tracking_virtual_face_context_s, numVirtualFaces) == 28, "hook context");
_Static_assert(offsetof(tarsin_head_tracking_raw_faces_s, faces) == 4, "raw faces");
_Static_assert(offsetof(tarsin_head_tracking_detected_faces_s, faces) == 4, "detected faces");
_Static_assert(offsetof(tarsin_head_tracking_result_s, faces) == 4, "result");

/* Called from the C++ test through the shared library's exports. */
int flatAbiCheckFromC(void) {
  tarsin_head_tracking_result_s result;
  if (strcmp(tarsinHeadTrackingGetVersion(), "0.6.74") != 0) {
    return 1;
  }
  memset(&result, 0, sizeof result);
  if (tarsinHeadTrackingFrameGetTrackingResult(NULL, &result) != TARSIN_HEAD_TRACKING_NULL_HANDLE) {
    return 2;
  }
  return 0;
}
