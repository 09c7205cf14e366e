#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tracking service in the console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
server=build/bin/tarsinHeadTrackingServiceServer
if [ ! -x "$server" ]; then
  echo "run: the service program is not part of this build yet; running the tracking demo" >&2
  exec build/bin/tarsinTrackerDemo "$@"
fi
exec "$server" runWoCtrl "$@"
