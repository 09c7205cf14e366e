/* A plain C client of libzolvex.so: finds the faces of a photograph with the
 * face-detection estimator and prints their ids, boxes, eye centres and head
 * poses.
 *
 *   zv_flat_client <resources folder> <photograph as binary PGM>
 *
 * Exit status: 0 when at least one face was found, 1 when none, 2 on a wrong
 * argument or an unreadable file, 3 when a library call failed. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zolvex/zv_api.h>

#include "zv_layout.h"

/* Reads an 8-bit PGM, then builds a context, a default estimator, one input and one output. It
   passes the image to the library with a pinhole camera, runs one estimation, and prints each
   detected face's box, eye centres and head pose. Every library call goes through CHECK, which on
   failure sets result to 3 and jumps to done. All handles start as NULL, so the cleanup at done is
   valid from any jump: it releases only the handles that exist, and the context last. */
enum { kFaceDetection = 0x60 };

static const char kUsage[] = "usage: zv_flat_client <resources folder> <photograph.pgm>\n";

/* A binary 8-bit PGM (P5, maxval 255); NULL on anything else. */
static unsigned char* read_pgm(const char* path, uint32_t* width, uint32_t* height) {
  FILE* file = fopen(path, "rb");
  unsigned w = 0, h = 0, maxval = 0;
  unsigned char* pixels = NULL;
  if (file == NULL) {
    return NULL;
  }
  /* The header must read P5 with a maxval of 255 and both sides between 1 and 19999. The fgetc
     consumes the single whitespace byte that ends the header, so the pixels start at the next
     byte. The side limits keep the buffer under 400 million bytes. */
  if (fscanf(file, "P5 %u %u %u", &w, &h, &maxval) == 3 && maxval == 255 && w > 0 && h > 0 && w < 20000 &&
      h < 20000 && fgetc(file) != EOF) {
    pixels = malloc((size_t)w * h);
    /* A short read, such as from a truncated file, frees the buffer and yields NULL; width and
       height are written even then. */
    if (pixels != NULL && fread(pixels, 1, (size_t)w * h, file) != (size_t)w * h) {
      free(pixels);
      pixels = NULL;
    }
  }
  fclose(file);
  *width = w;
  *height = h;
  return pixels;
}

/* Needs an int result and a done label in the calling scope; #call puts the failing expression's
   text in the message. */
#define CHECK(call)                                                 \
  do {                                                              \
    ZvStatus_enum status_ = (call);                                 \
    if (status_ != ZV_STATUS_SUCCESS) {                             \
      fprintf(stderr, "%s failed with status %d\n", #call, status_); \
      result = 3;                                                   \
      goto done;                                                    \
    }                                                               \
  } while (0)

int main(int argc, char** argv) {
  ZvContext_struct* ctx = NULL;
  ZvEstimator_struct* est = NULL;
  ZvInput_struct* in = NULL;
  ZvEstimatorData_struct* out = NULL;
  uint32_t width = 0, height = 0, *ids = NULL;
  unsigned char* pixels = NULL;
  int32_t count = 0;
  int result = 0;

  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  pixels = read_pgm(argv[2], &width, &height);
  if (pixels == NULL) {
    fprintf(stderr, "cannot read %s as a binary 8-bit PGM\n", argv[2]);
    return 2;
  }

  CHECK(zv_create_context(argv[1], &ctx));
  CHECK(zv_create_default_estimator(ctx, kFaceDetection, 0, 1, &est));
  CHECK(zv_create_input(ctx, est, 1, &in));
  CHECK(zv_create_output(ctx, est, 1, &out));
  {
    /* A pinhole camera whose focal length is the image width. */
    ZvImage_struct image = {width, height, pixels, ZV_IMAGE_FORMAT_Y8, 0.0};
    /* camera_matrix is a row-major 3x3: indices 0 and 4 hold the focal lengths, 2 and 5 the image
       centre, and 8 holds 1. For a 640x480 image this gives fx = fy = 640, cx = 320 and cy = 240. */
    ZvIntrinsics_struct intrinsics = {{0}, {0}, 0, 0, 0};
    ZvExtrinsics_struct extrinsics = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0}, 0.0, 0.0};
    intrinsics.camera_matrix[0] = (float)width;
    intrinsics.camera_matrix[2] = width / 2.0f;
    intrinsics.camera_matrix[4] = (float)width;
    intrinsics.camera_matrix[5] = height / 2.0f;
    intrinsics.camera_matrix[8] = 1.0f;
    intrinsics.width = (int32_t)width;
    intrinsics.height = (int32_t)height;
    CHECK(zv_set_image(in, 0, &image, intrinsics, extrinsics, ZV_DEVICE_ORIENTATION_NONE, false));
  }
  {
    /* No face is checked before CHECK so that it exits with 1 rather than being reported as a
       failure with 3. */
    ZvStatus_enum status = zv_estimate(est, in, out);
    if (status == ZV_STATUS_NO_FACE) {
      printf("faces: 0\n");
      result = 1;
      goto done;
    }
    CHECK(status);
  }
  CHECK(zv_get_number_of_detected_faces(out, ZV_IMAGE_FORMAT_Y8, 0, &count));
  printf("faces: %d\n", (int)count);
  /* Asks for at least one element, because calloc of zero may return NULL and would then look like
     a failed allocation. */
  ids = calloc(count > 0 ? (size_t)count : 1u, sizeof *ids);
  if (ids == NULL) {
    result = 3;
    goto done;
  }
  /* The buffer holds exactly count ids, taken from the query just above. */
  CHECK(zv_get_detected_face_ids(out, ZV_IMAGE_FORMAT_Y8, 0, ids));
  for (int32_t i = 0; i < count; ++i) {
    ZvBoundingBox_struct box;
    ZvPoint2d_struct left, right;
    ZvHeadPose_struct pose;
    CHECK(zv_get_face_bounding_box(out, ZV_IMAGE_FORMAT_Y8, 0, ids[i], &box));
    CHECK(zv_get_eye_center(out, ZV_IMAGE_FORMAT_Y8, 0, ids[i], &left, &right));
    CHECK(zv_get_head_pose(out, ZV_IMAGE_FORMAT_Y8, 0, ids[i], &pose));
    printf("face %u: box %.1f %.1f %.1f %.1f\n", ids[i], box.x, box.y, box.width, box.height);
    printf("face %u: eyes %.1f %.1f  %.1f %.1f\n", ids[i], left.x, left.y, right.x, right.y);
    printf("face %u: head pose mm %.1f %.1f %.1f rad %.3f %.3f %.3f\n", ids[i], pose.x, pose.y, pose.z,
           pose.x_angle, pose.y_angle, pose.z_angle);
  }
  /* A successful run that counts zero faces still exits with 1. */
  result = count > 0 ? 0 : 1;

done:
  if (ctx != NULL) {
    if (out != NULL) zv_release_output(ctx, out);
    if (in != NULL) zv_release_input(ctx, in);
    if (est != NULL) zv_release_estimator(ctx, est);
    zv_release_context(ctx);
  }
  free(ids);
  free(pixels);
  return result;
}
