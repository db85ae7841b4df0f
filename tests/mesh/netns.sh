#!/bin/sh
# Runs a test in a network namespace of its own (only a loopback interface)
# when the machine allows it; otherwise as it is, the test keeping to lo.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
