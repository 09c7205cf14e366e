#!/usr/bin/env bash
# Runs the flat interface's sequence test (tests/zolvex/api/flat/zv_flat_sequence.cpp)
# for long: one run after another, each on a new seed, until the time is up.
#   scripts/flat-sequence.sh [--minutes M] [--run-seconds S] [--sanitize address|thread] [--seed N]
# Builds the program first (in build/, build-asan or build-tsan). Each run
# prints its seed, its calls and what it checked; the script stops at the
# first failed run (exit 1) and names its seed, which --seed replays (the
# threads' interleaving differs from run to run). TARSIN_JOBS sets the
# compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/flat-sequence.sh [--minutes M] [--run-seconds S] [--sanitize address|thread] [--seed N]"
  echo "  --minutes M       how long to run in all (default 30)"
  echo "  --run-seconds S   how long each run lasts (default 60)"
  echo "  --sanitize KIND   address (with undefined) or thread, in build-asan or build-tsan"
  echo "  --seed N          the first run's seed (the next runs take new ones)"
}

minutes=30
run_seconds=60
sanitize=
seed=
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --run-seconds) run_seconds=$2; shift 2 ;;
    --sanitize) sanitize=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for number in "$minutes" "$run_seconds" ${seed:+"$seed"}; do
  case "$number" in
    '' | *[!0-9]*) echo "scripts/flat-sequence.sh: '$number' is not a whole number" >&2; exit 2 ;;
  esac
done

# Calls run slower under the sanitizers: the bound on one call grows with them.
bound=60
case "$sanitize" in
  '') dir=build; cmake_args=() ;;
  address)
    dir=build-asan
    cmake_args=(-DTARSIN_SANITIZE=address,undefined)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    bound=180
    ;;
  thread)
    dir=build-tsan
    cmake_args=(-DTARSIN_SANITIZE=thread)
    export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    bound=180
    ;;
  *) usage >&2; exit 2 ;;
esac

TARSIN_BUILD_TARGET=zv_flat_sequence bash scripts/build.sh "$dir" "${cmake_args[@]}"

tests=$dir/tests
export ZLD_SCRIPT=$tests/scenes/one_face/script.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

end=$((SECONDS + minutes * 60))
runs=0
calls=0
while [ $SECONDS -lt $end ]; do
  left=$((end - SECONDS))
  this_run=$((left < run_seconds ? left : run_seconds))
  [ "$this_run" -lt 1 ] && break
  runs=$((runs + 1))
  log=$work/run-$runs.log
  if ! "$tests/zv_flat_sequence" --resources "$tests/formula_resources" --seconds "$this_run" --bound "$bound" \
      ${seed:+--seed "$seed"} --log "$work/library-$runs.log" --lines-per-second 150 \
      "$tests"/flat/calibration_frames/frame_000?.pgm >"$log" 2>"$work/stderr-$runs.log"; then
    cat "$log"
    tail -n 200 "$work/stderr-$runs.log" >&2
    echo "run $runs failed after $((SECONDS - (end - minutes * 60))) s in all" >&2
    exit 1
  fi
  seed=
  grep -E '^(seed|[0-9.]+ s,|points|log)' "$log" | sed "s/^/run $runs: /"
  this_calls=$(sed -nE 's/.*calls: ([0-9]+) from the caller, ([0-9]+) from the second thread, ([0-9]+) from inside.*/\1 \2 \3/p' "$log" |
    awk '{ print $1 + $2 + $3 }')
  calls=$((calls + ${this_calls:-0}))
  rm -f "$work/library-$runs.log" "$work/stderr-$runs.log"
done
echo "flat sequence${sanitize:+ under the $sanitize sanitizer}: $runs runs, $calls calls, $minutes min, no failure"
