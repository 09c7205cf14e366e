#!/usr/bin/env bash
# Measures the built service on playback folders (CPU share, peak memory,
# time to the first frame a client receives), in a private network namespace
# for mDNS (the Python script enters it once its arguments are checked).
# Arguments go to scripts/measure_service.py; see its help.
# Usage: scripts/measure-service.sh [--runs 5] [--service LABEL=BIN_DIR]... LABEL=FOLDER...
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/measure_service.py "$@"
