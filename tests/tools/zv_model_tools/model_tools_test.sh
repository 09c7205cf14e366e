#!/usr/bin/env bash
# The model tools end to end: author a model, pack it, run it on each delegate.
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/zv_make_test_model" fc_demo "$work/fc.tflite" "$work/fc.json"
"$bin/zv_pack_model" "$work/fc.json" "$work/fc.tflite" "$work/fc.model"
for delegate in 0 1 2; do
  out=$("$bin/zv_run_model" "$work/fc.model" --delegate "$delegate" a=1,1,1 b=10,20 2>/dev/null)
  if [ "$out" != "y [1,2] float32: 16.5 34.5" ]; then
    echo "delegate $delegate printed: $out" >&2
    exit 1
  fi
done
# Failures are reported with the library's text and a non-zero exit.
if "$bin/zv_run_model" "$work/missing.model" 2>"$work/err"; then exit 1; fi
grep -q "Invalid metadata file path : $work/missing.model (status 3)" "$work/err"
if "$bin/zv_run_model" "$work/fc.model" a=1,2 2>"$work/err"; then exit 1; fi
grep -q "feature a needs 3 values, 2 given" "$work/err"
echo "model tools: ok"
