/* A client of the eye-tracking library's flat C interface, built against an
   installed tree only (pkg-config zolvex): a context over the installed
   resources and a face-detection estimator built from them. */
#include <stdio.h>

#include <zolvex/zv_api.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zolvex_client <resources folder>\n");
    return 2;
  }
  ZvContext_struct* context = NULL;
  ZvStatus_enum status = zv_create_context(argv[1], &context);
  if (status != ZV_STATUS_SUCCESS) {
    fprintf(stderr, "context: status %d\n", (int)status);
    return 1;
  }
  ZvEstimator_struct* estimator = NULL;
  status = zv_create_default_estimator(context, 0x60, 0, 1, &estimator);
  printf("face-detection estimator: status %d\n", (int)status);
  if (estimator != NULL) {
    zv_release_estimator(context, estimator);
  }
  zv_release_context(context);
  return status == ZV_STATUS_SUCCESS ? 0 : 1;
}
