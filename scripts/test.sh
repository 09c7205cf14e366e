#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
set -euo pipefail

usage() {
  echo "usage: scripts/test.sh"
  echo "Installs the missing packages, builds everything in build/ (tools, demos,"
  echo "tests and benchmarks) and runs the whole test suite."
  echo "  TARSIN_JOBS=N  compile jobs and tests run at once (default: number of cores)"
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ $# -gt 0 ]; then
  echo "scripts/test.sh: unexpected argument $1" >&2
  usage >&2
  exit 2
fi

cd "$(dirname "$0")/.."
jobs=${TARSIN_JOBS:-$(nproc 2>/dev/null || echo 2)}
bash scripts/install-deps.sh
TARSIN_JOBS=$jobs bash scripts/build.sh build
status=0
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error --output-junit Testing/junit.xml || status=$?
# ctest says only "Skipped": name each skipped test's reason.
/usr/bin/python3 scripts/skipped-tests.py build/Testing/junit.xml || true
exit $status
