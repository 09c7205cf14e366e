/* A host of the engine's flat interface, built against an installed tree only
   (pkg-config tarsinHeadTrackingEngine). The engine finds its face-detector
   plug-in, the eye-tracking library and their resources beside itself; the
   camera is whatever THT_REALSENSE_DRIVER names. Waits for a frame with a
   face (at most 30 s) and prints it. */
#define _POSIX_C_SOURCE 199309L /* nanosleep */

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tarsinHeadTracking.h>

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(void) {
  printf("engine %s\n", tarsinHeadTrackingGetVersion());
  tarsin_head_tracking_engine_init_args_s args;
  memset(&args, 0, sizeof args);
  args.polling = 1;
  args.logLevel = 4; /* warnings and up */
  tarsin_head_tracking_engine_s* engine = NULL;
  if (tarsinHeadTrackingEngineInitArgs(&args, &engine) != TARSIN_HEAD_TRACKING_OK) {
    fprintf(stderr, "engine creation failed\n");
    return 1;
  }
  int32_t limit = 0;
  tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(engine, &limit);
  printf("face limit %d\n", (int)limit);

  int status = 1;
  tarsinHeadTrackingEngineStartTracking(engine);
  for (int i = 0; i < 300 && status != 0; ++i) {
    pause_ms(100);
    tarsin_head_tracking_frame_s* frame = NULL;
    if (tarsinHeadTrackingEngineGetLatestFrame(engine, &frame) != TARSIN_HEAD_TRACKING_OK) {
      continue;
    }
    tarsin_head_tracking_result_s result;
    tarsinHeadTrackingFrameGetTrackingResult(frame, &result);
    if (result.numFaces > 0) {
      printf("face at %.0f %.0f %.0f mm\n", result.faces[0].position[0], result.faces[0].position[1],
             result.faces[0].position[2]);
      status = 0;
    }
    tarsinHeadTrackingFrameRelease(frame);
  }
  tarsinHeadTrackingEngineStopTracking(engine);
  tarsinHeadTrackingEngineRelease(engine);
  if (status != 0) {
    fprintf(stderr, "no face tracked\n");
  }
  return status;
}
