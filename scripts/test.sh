#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error
