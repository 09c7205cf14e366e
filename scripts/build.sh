#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [build-dir] [cmake args...]
# TARSIN_BUILD_TARGET names one target to build instead of everything;
# TARSIN_JOBS sets the number of compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=${TARSIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$jobs" ${TARSIN_BUILD_TARGET:+--target "$TARSIN_BUILD_TARGET"}
