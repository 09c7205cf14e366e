#!/usr/bin/env bash
# Runs the built service in the console and the reference client against it:
# the client discovers the service, turns profiling on and prints N frames;
# then SIGINT stops the service (mDNS goodbye, clean teardown).
# Usage: scripts/run-service.sh [frames]   (after scripts/build.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
build/bin/tarsinHeadTrackingServiceServer runWoCtrl &
server=$!
trap 'kill -INT $server 2>/dev/null || true' EXIT
status=0
/usr/bin/python3 build/bin/tht_client.py --profiling on --frames "${1:-30}" --timeout 10 || status=$?
kill -INT $server
trap - EXIT
wait $server || status=$?
exit $status
