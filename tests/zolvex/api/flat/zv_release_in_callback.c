/* A host that releases its context while the end-of-point callback is inside
 * a library call, and returns from main right after.
 *   zv_release_in_callback <resources folder> <frame.pgm>... (9 PGM frames)
 * The asynchronous estimator (0x1000) feeds a polynomial calibrator; after
 * its ninth point the callback ends the calibration and then asks for the
 * calibration's error again and again until the calibrator is gone. The
 * host releases the context meanwhile. Exit 0: the release returned after
 * the callback and with every library thread ended; 3: it did not; other
 * values: the set-up failed. A release that returns too early also tends to
 * end the process with a signal (a stage thread logging through a logger
 * that static destruction has freed). */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zolvex/zv_api.h>

#define POINTS 9
#define RECORDS 20000

#define CHECK(call)                                                  \
  do {                                                               \
    ZvStatus_enum status_ = (call);                                  \
    if (status_ != ZV_STATUS_SUCCESS) {                              \
      fprintf(stderr, "%s failed with status %d\n", #call, status_); \
      exit(2);                                                       \
    }                                                                \
  } while (0)

static ZvCalibrator_struct* cal;
static ZvEstimatorData_struct* probe;
static ZvPoint2d_struct points[POINTS];
static atomic_int ended = 0;  /* points the library ended */
static atomic_int inside = 0; /* 1: the callback is calling in; 2: it returned */
static atomic_long errorCalls = 0;

static void on_end_of_point(bool valid) {
  (void)valid;
  const int n = atomic_fetch_add(&ended, 1) + 1;
  if (n < POINTS) {
    if (zv_start_calibration_point(cal, &points[n], 1) != ZV_STATUS_SUCCESS) exit(2);
    return;
  }
  if (n > POINTS) return;
  if (zv_end_calibration(cal) != ZV_STATUS_SUCCESS) exit(2);
  static ZvEstimatorData_struct* records[RECORDS];
  static const ZvPoint2d_struct* truths[RECORDS];
  for (int i = 0; i < RECORDS; ++i) {
    records[i] = probe;
    truths[i] = &points[0];
  }
  atomic_store(&inside, 1);
  double error = 0;
  while (zv_get_calibration_error(cal, &error, records, truths, RECORDS) == ZV_STATUS_SUCCESS)
    atomic_fetch_add(&errorCalls, 1);
  atomic_store(&inside, 2);
}

/* The threads that have not begun to exit. A thread that a join let go may
   be listed a moment longer, with the kernel's exiting flag (0x4 in the
   ninth field of its stat) set. */
static int threads_of_this_process(void) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) exit(2);
  int count = 0;
  for (struct dirent* entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[300];
    char line[512];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
    FILE* stat = fopen(path, "r");
    if (stat == NULL) continue; /* gone meanwhile */
    const int got = fgets(line, sizeof line, stat) != NULL;
    fclose(stat);
    const char* rest = got ? strrchr(line, ')') : NULL;
    unsigned long flags = 0;
    if (rest == NULL || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) continue;
    if ((flags & 0x4) == 0) ++count;
  }
  closedir(dir);
  return count;
}

static void* do_nothing(void* argument) { return argument; }

static void pause_ms(long ms) {
  const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&wait, NULL);
}

/* A binary 8-bit PGM as a BGR image in *in. */
static void set_frame(ZvInput_struct* in, const char* path) {
  unsigned width = 0, height = 0;
  FILE* file = fopen(path, "rb");
  if (file == NULL || fscanf(file, "P5 %u %u 255", &width, &height) != 2 || fgetc(file) == EOF) exit(2);
  uint8_t* bgr = malloc(3u * width * height);
  if (bgr == NULL) exit(2);
  for (size_t i = 0; i < (size_t)width * height; ++i) bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = fgetc(file);
  fclose(file);
  ZvIntrinsics_struct camera = {{500, 0, width / 2.0f, 0, 500, height / 2.0f, 0, 0, 1}, {0}, width, height, 0};
  ZvExtrinsics_struct pose = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0}, 0, 0};
  ZvImage_struct image = {width, height, bgr, ZV_IMAGE_FORMAT_BGR, 0.0};
  CHECK(zv_set_image(in, 0, &image, camera, pose, ZV_DEVICE_ORIENTATION_NONE, false));
  free(bgr);
}

int main(int argc, char** argv) {
  if (argc != 2 + POINTS) return 2;
  /* ThreadSanitizer starts a thread of its own with the first thread a
     process makes and keeps it: one made and joined first puts it in the
     count this starts from. */
  pthread_t first;
  if (pthread_create(&first, NULL, do_nothing, NULL) != 0 || pthread_join(first, NULL) != 0) return 2;
  const int threadsBefore = threads_of_this_process();
  ZvContext_struct* ctx;
  ZvEstimator_struct* async;
  ZvEstimator_struct* sync;
  ZvInput_struct* inputs[POINTS];
  ZvInput_struct* probeInput;
  ZvEstimatorData_struct* out;
  CHECK(zv_create_context(argv[1], &ctx));
  CHECK(zv_create_estimator(ctx, 0x1000, NULL, &async));
  CHECK(zv_create_estimator(ctx, 0x00, NULL, &sync));
  CHECK(zv_create_output(ctx, async, 1, &out));
  CHECK(zv_create_output(ctx, sync, 1, &probe));
  for (int i = 0; i < POINTS; ++i) {
    points[i].x = 10.0 + 15.0 * (i % 3);
    points[i].y = 5.0 + 10.0 * (i / 3);
    CHECK(zv_create_input(ctx, async, 1, &inputs[i]));
    set_frame(inputs[i], argv[2 + i]);
  }
  CHECK(zv_create_input(ctx, sync, 1, &probeInput));
  set_frame(probeInput, argv[2]);
  CHECK(zv_estimate(sync, probeInput, probe));
  /* Accepts any point: the frames look nowhere in particular. */
  ZvCalibrationConfig_struct config = {{1e6, 1e6}, {1e6, 1e6}, 100, POINTS, 3};
  CHECK(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, async, &cal));
  CHECK(zv_register_on_end_calibration_point(cal, on_end_of_point));
  CHECK(zv_start_calibration(cal));
  CHECK(zv_start_calibration_point(cal, &points[0], 1));

  /* Frames until the callback is inside; a minute at most. */
  for (int i = 0; atomic_load(&inside) == 0; ++i) {
    if (i == 60 * 200) {
      fprintf(stderr, "the calibration never ended (%d points)\n", atomic_load(&ended));
      return 2;
    }
    CHECK(zv_estimate(async, inputs[atomic_load(&ended) % POINTS], out));
    pause_ms(5);
  }
  zv_release_context(ctx);
  const int callback = atomic_load(&inside);
  const int threadsLeft = threads_of_this_process() - threadsBefore;
  printf("callback %s, %ld error calls, %d threads left\n", callback == 2 ? "returned" : "still inside",
         atomic_load(&errorCalls), threadsLeft);
  return callback == 2 && threadsLeft == 0 ? 0 : 3;
}
