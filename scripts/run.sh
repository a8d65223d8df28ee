#!/bin/bash
# The main job (`make run`, after make has built quorveld and quorvel): the
# device server in the foreground, on the default socket, until Ctrl-C. The
# server logs that it stopped, and the script, and make, end with status 0.
set -e
BUILD=${1:-build}
SERVER="$BUILD/quorveld"
if [ ! -x "$SERVER" ]; then
  echo "run.sh: $SERVER is not built; use 'make run'" >&2
  exit 1
fi
CLI=quorvel
for candidate in "$BUILD/quorvel" "$BUILD/src/cli/quorvel"; do
  if [ -x "$candidate" ]; then CLI=$candidate; break; fi
done
echo "try, in another terminal:  $CLI create /tmp/demo-volume && $CLI ls /tmp/demo-volume"
echo "stop with Ctrl-C"
# On a terminal the server runs as a job of its own in the foreground, which
# the terminal's Ctrl-C reaches alone: make, which would call the interrupt a
# failure, never sees it. The server stops on it cleanly and exits 0.
if [ -t 0 ] && [ -t 1 ]; then
  set -m
  status=0
  "$SERVER" || status=$?
  exit "$status"
fi
# Without a terminal, a SIGINT or SIGTERM to this script is passed on to the
# server, and the script ends with the server's status.
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
"$SERVER" &
server=$!
status=0
# wait returns early whenever the trap runs; the server's status comes with
# the last one.
while kill -0 "$server" 2>/dev/null; do
  wait "$server" && status=0 || status=$?
done
exit "$status"
