#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the tracking service
# in the background with the real face-detector plug-in, its camera playing
# the test photograph moving across the view (a depth plane at 600 mm), and
# the reference client printing the tracked face positions it receives; then
# stops the service cleanly. Given a webcam device (for example /dev/video0),
# the camera is that webcam and the person in front of it is tracked; given a
# video file or a folder of images, the camera plays it back.
set -euo pipefail

usage() {
  echo "usage: scripts/run.sh [frames] [camera]"
  echo "Builds the service and runs it with the reference client, which prints the"
  echo "faces of the first frames (default 30)."
  echo "  camera  a webcam device (/dev/videoN), a video file or a folder of images;"
  echo "          default: the test photograph moving across the view"
  echo "The service's console output goes to build/service-console.log, the build's to"
  echo "build/run-build.log."
  echo "  TARSIN_JOBS=N  compile jobs (default: number of cores)"
}

no_camera() {
  local here
  here=$(ls /dev/video* 2>/dev/null | tr '\n' ' ' || true)
  echo "run.sh: no camera at $1 (video devices here: ${here:-none})." >&2
  echo "Without a webcam, track a video or a folder of images (the playback driver):" >&2
  echo "  scripts/run.sh ${frames} path/to/video.mp4" >&2
  echo "  scripts/run.sh ${frames} path/to/folder-of-images" >&2
  echo "or leave the camera out to track the test photograph: scripts/run.sh ${frames}" >&2
  exit 2
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 2 ] || ! [[ "${1:-30}" =~ ^[1-9][0-9]*$ ]]; then
  [ $# -gt 2 ] && echo "run.sh: too many arguments" >&2 || echo "run.sh: frames must be a positive number, not ${1}" >&2
  usage >&2
  exit 2
fi
frames=${1:-30}

cd "$(dirname "$0")/.."
if [ -n "${2:-}" ]; then
  case "$2" in
    /dev/*)
      [ -c "$2" ] || no_camera "$2"
      export THT_REALSENSE_DRIVER="v4l2:$2"
      ;;
    *)
      if [ ! -e "$2" ]; then
        echo "run.sh: $2 is neither a camera device (/dev/videoN) nor a video file or a folder of images" >&2
        exit 2
      fi
      export THT_REALSENSE_DRIVER="playback:$(realpath "$2")"
      ;;
  esac
fi

# Setting up and building print pages of output: it goes to a file, so the
# client's lines come first on the screen.
mkdir -p build
log=build/run-build.log
echo "run.sh: installing missing packages and building (minutes on the first run; output in $log)"
# Only what the run needs: the service, engine, plug-in, library, their
# assets and the client (scripts/test.sh builds everything).
if ! { bash scripts/install-deps.sh && TARSIN_BUILD_TARGET=deliverables bash scripts/build.sh build; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "run.sh: setting up or building failed; the whole output is in $log" >&2
  exit 1
fi
export THT_REALSENSE_DRIVER=${THT_REALSENSE_DRIVER:-playback:$PWD/build/bin/assets/demo/photo_sequence/frames}
# The real plug-in beside the service, the real landmark detector.
unset THT_FACE_DETECTOR_DIR ZLD_SCRIPT
# mDNS stays in a private network namespace where one can be made.
exec bash scripts/netns-run.sh bash scripts/run-service.sh "$frames"
