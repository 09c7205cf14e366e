#!/usr/bin/env bash
# Runs the service manager's sequence test for a long time: processes that run
# the service program's commands (install, start, stop, deinstall) and the
# manager's query at once, in an order drawn from a seed, checked after every
# round. The build must have made build/tests/service_sequence_test.
set -euo pipefail

usage() {
  echo "usage: scripts/service-sequence.sh [--minutes N] [--seed S] [--workers W] [--service stand-in|tracking|both]"
  echo "Runs the service manager's sequence test for N minutes (default 30) for each service"
  echo "asked for (default both: the stand-in service, then the tracking service on the"
  echo "synthetic camera), W processes at once (default 4), on seed S (default: a new one,"
  echo "printed). The tracking service runs in a private network namespace."
}

minutes=30
seed=""
workers=4
service=both
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --minutes | --seed | --workers | --service)
      if [ $# -lt 2 ]; then
        usage >&2
        exit 2
      fi
      case "$1" in
        --minutes) minutes=$2 ;;
        --seed) seed=$2 ;;
        --workers) workers=$2 ;;
        --service) service=$2 ;;
      esac
      shift 2
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ && "$workers" =~ ^[1-9][0-9]*$ && "$seed" =~ ^[0-9]*$ ]]; then
  usage >&2
  exit 2
fi
case "$service" in
  stand-in) filter='*StandInService*' ;;
  tracking) filter='*TrackingService*' ;;
  both) filter='*' ;;
  *)
    usage >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
test_program=build/tests/service_sequence_test
if [ ! -x "$test_program" ]; then
  echo "scripts/service-sequence.sh: $test_program is missing: build first (scripts/build.sh)" >&2
  exit 1
fi
export SERVICE_SEQUENCE_SECONDS=$((minutes * 60)) SERVICE_SEQUENCE_WORKERS=$workers
if [ -n "$seed" ]; then
  export SERVICE_SEQUENCE_SEED=$seed
fi
exec scripts/netns-run.sh "$test_program" --gtest_filter="ServiceSequenceTest.$filter"
