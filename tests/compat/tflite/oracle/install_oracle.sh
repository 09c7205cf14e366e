#!/usr/bin/env bash
# Test set-up: installs the WebAssembly build of TensorFlow Lite from npm into
# the given folder (once). Its install scripts are not run. The oracle is a
# check against an outside runtime, not part of the system: where it cannot be
# had (no Node.js, the npm registry out of reach) the set-up says why, leaves
# the reason in <folder>/unavailable for the comparison to report, and skips.
set -euo pipefail
dir=$1
skip=77
mkdir -p "$dir"
rm -f "$dir/unavailable"
unavailable() {
  echo "$1" | tee "$dir/unavailable"
  exit $skip
}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  unavailable "node or npm is not installed: no WebAssembly TensorFlow Lite to compare with"
fi
if [ -f "$dir/node_modules/@tensorflow/tfjs-tflite/wasm/tflite_web_api_cc.js" ]; then
  exit 0
fi
if ! npm install --prefix "$dir" --ignore-scripts --legacy-peer-deps --no-audit --no-fund --no-save \
       --fetch-retries=1 --fetch-timeout=30000 @tensorflow/tfjs-tflite@0.0.1-alpha.10 >"$dir/npm-install.log" 2>&1; then
  cat "$dir/npm-install.log"
  unavailable "npm could not install @tensorflow/tfjs-tflite from its registry ($(npm config get registry)): $(grep -m1 -E 'npm (ERR!|error) (code|errno)|npm (ERR!|error) ' "$dir/npm-install.log" | cut -c1-200)"
fi
