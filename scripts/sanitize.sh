#!/usr/bin/env bash
# Builds a sanitizer build and runs the whole suite in it:
#   scripts/sanitize.sh address   address and undefined-behaviour sanitizers, in build-asan
#   scripts/sanitize.sh thread    thread sanitizer, in build-tsan
# Extra arguments go to ctest (for example -L hardening). Any report fails
# the test that caused it. TARSIN_JOBS sets how many compile jobs and tests run
# at once (default: the number of cores); lower it on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/sanitize.sh address|thread [ctest arguments...]"
  echo "  TARSIN_JOBS=N  compile jobs and tests run at once (default: number of cores)"
}

case "${1:-}" in
  address)
    dir=build-asan
    sanitizers=address,undefined
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    ;;
  thread)
    dir=build-tsan
    sanitizers=thread
    export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
    ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac
shift

jobs=${TARSIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
TARSIN_JOBS=$jobs bash scripts/build.sh "$dir" -DTARSIN_SANITIZE="$sanitizers"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@"
