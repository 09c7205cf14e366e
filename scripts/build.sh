#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [build-dir] [cmake args...]
# TARSIN_BUILD_TARGET names one target to build instead of everything;
# TARSIN_JOBS sets the number of compile jobs (default: the number of cores).
set -euo pipefail

usage() {
  echo "usage: scripts/build.sh [build-dir] [cmake arguments...]"
  echo "Configures and builds build-dir (default: build) with CMake and Ninja."
  echo "  TARSIN_BUILD_TARGET=name  build only that target (for example deliverables)"
  echo "  TARSIN_JOBS=N             compile jobs (default: number of cores)"
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    echo "scripts/build.sh: the first argument is the build folder, not $1" >&2
    usage >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=${TARSIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$jobs" ${TARSIN_BUILD_TARGET:+--target "$TARSIN_BUILD_TARGET"}
