#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the tracking service
# in the console with the real face-detector plug-in, its camera playing the
# test photograph moving across the view (a depth plane at 600 mm), and the
# reference client printing the tracked face positions it receives; then
# stops the service cleanly. Given a webcam device (for example /dev/video0),
# the camera is that webcam and the person in front of it is tracked.
# Usage: scripts/run.sh [frames] [device]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${2:-}" ]; then
  if [ ! -e "$2" ]; then
    echo "run.sh: no device $2 (webcams here: $(ls /dev/video* 2>/dev/null | tr '\n' ' '))" >&2
    exit 2
  fi
  export THT_REALSENSE_DRIVER="v4l2:$2"
fi
bash scripts/install-deps.sh
# Only what the run needs: the service, engine, plug-in, library, their
# assets and the client (scripts/test.sh builds everything).
TARSIN_BUILD_TARGET=deliverables bash scripts/build.sh build
export THT_REALSENSE_DRIVER=${THT_REALSENSE_DRIVER:-playback:$PWD/build/bin/assets/demo/photo_sequence/frames}
# The real plug-in beside the service, the real landmark detector.
unset THT_FACE_DETECTOR_DIR ZLD_SCRIPT
# mDNS stays in a private network namespace where one can be made.
exec bash scripts/netns-run.sh bash scripts/run-service.sh "${1:-30}"
