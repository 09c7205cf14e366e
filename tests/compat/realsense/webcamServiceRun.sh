#!/usr/bin/env bash
# Runs the service on the machine's first webcam with the reference client
# printing 30 frames (scripts/run-service.sh); skips (77) without a webcam.
set -u
cd "$(dirname "$0")/../../.."
device=""
for node in /dev/video*; do
  [ -c "$node" ] && [ -r "$node" ] && device=$node && break
done
if [ -z "$device" ]; then
  echo "skipped: no webcam (/dev/video*) on this machine"
  exit 77
fi
echo "webcam: $device"
unset THT_FACE_DETECTOR_DIR ZLD_SCRIPT
THT_REALSENSE_DRIVER="v4l2:$device" exec bash scripts/netns-run.sh bash scripts/run-service.sh 30
