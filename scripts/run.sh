#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tracking service in the console
# on the synthetic camera, with the reference client printing the frames it
# receives; then stops the service cleanly. Usage: scripts/run.sh [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
export THT_REALSENSE_DRIVER=${THT_REALSENSE_DRIVER:-synthetic}
if [ ! -e build/bin/tarsinHeadTrackingZolvexDetectorcpu.so ]; then
  # Until the real face-detector plug-in is built, the test plug-in stands in.
  export LD_LIBRARY_PATH="$PWD/build/tests${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
# mDNS stays in a private network namespace where one can be made.
exec bash scripts/netns-run.sh bash scripts/run-service.sh "${1:-30}"
