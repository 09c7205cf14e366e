#!/usr/bin/env bash
# Measures what mDNS question floods cost the built service (log growth, CPU
# of the process and of its mDNS thread, frames per second a client receives,
# whether mdns_query.py still finds it), in a private network namespace (the
# Python script enters it once its arguments are checked).
# Arguments go to scripts/measure_mdns_flood.py; see its help.
# Usage: scripts/measure-mdns-flood.sh [--mode installed|console] [--seconds 10] [--bin build/bin]
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/measure_mdns_flood.py "$@"
