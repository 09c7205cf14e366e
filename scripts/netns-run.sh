#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is
# loopback (up), so multicast can never leave the machine. Inside, TARSIN_NETNS
# is 1; where no namespace can be made the command runs as it is with
# TARSIN_NETNS_SKIP saying why, and tests that multicast skip.
set -u
usage() {
  echo "usage: scripts/netns-run.sh command [arguments...]"
  echo "Runs the command in a private network namespace with only loopback up."
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  "")
    usage >&2
    exit 2
    ;;
esac
if [ "${TARSIN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
for flags in -n -rn; do
  if unshare $flags true 2>/dev/null; then
    exec unshare $flags -- sh -c '
      if ip link set lo up 2>/dev/null; then
        export TARSIN_NETNS=1
      else
        export TARSIN_NETNS_SKIP="cannot bring up loopback in the network namespace (ip link set lo up failed)"
      fi
      exec "$@"' sh "$@"
  fi
done
export TARSIN_NETNS_SKIP="no private network namespace available (unshare -n and unshare -rn failed)"
exec "$@"
