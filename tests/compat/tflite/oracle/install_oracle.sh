#!/usr/bin/env bash
# Test set-up: installs the WebAssembly build of TensorFlow Lite from npm into
# the given folder (once). Its install scripts are not run.
set -euo pipefail
dir=$1
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node or npm is absent: the oracle comparison will skip"
  exit 0
fi
if [ -f "$dir/node_modules/@tensorflow/tfjs-tflite/wasm/tflite_web_api_cc.js" ]; then
  exit 0
fi
mkdir -p "$dir"
npm install --prefix "$dir" --ignore-scripts --legacy-peer-deps --no-audit --no-fund --no-save \
  @tensorflow/tfjs-tflite@0.0.1-alpha.10
