#!/usr/bin/env bash
# Runs the built service in the background and the reference client against
# it: the client discovers the service, turns profiling on and prints N
# frames; then SIGINT stops the service (mDNS goodbye, clean teardown). The
# service's console output goes to a file, so the client's lines stand alone.
# TARSIN_BUILD_DIR is the build folder (default build); TARSIN_SERVICE_LOG
# the file for the service's output (default <build>/service-console.log).
set -euo pipefail

usage() {
  echo "usage: scripts/run-service.sh [frames]"
  echo "Runs the built service (scripts/build.sh first) with the reference client, which"
  echo "prints the first frames (default 30). The service's console output goes to"
  echo "<build>/service-console.log. TARSIN_BUILD_DIR: the build folder (default build)."
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 1 ] || ! [[ "${1:-30}" =~ ^[1-9][0-9]*$ ]]; then
  usage >&2
  exit 2
fi

cd "$(dirname "$0")/.."
build=${TARSIN_BUILD_DIR:-build}
log=${TARSIN_SERVICE_LOG:-$build/service-console.log}
echo "service console output: $log"
"$build/bin/tarsinHeadTrackingServiceServer" runWoCtrl >"$log" 2>&1 &
server=$!
trap 'kill -INT $server 2>/dev/null || true' EXIT
status=0
/usr/bin/python3 "$build/bin/tht_client.py" --profiling on --frames "${1:-30}" --timeout 10 || status=$?
kill -INT $server 2>/dev/null || true
trap - EXIT
wait $server || status=$?
if [ "$status" -ne 0 ]; then
  echo "the service's last lines ($log):" >&2
  tail -n 15 "$log" >&2
fi
exit $status
