#!/bin/sh
# The main job (`make run`, after make has built quorveld and quorvel): the device
# server in the foreground, on the default socket, until Ctrl-C.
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
echo "try, in another terminal:  $CLI --device create /tmp/demo-volume"
echo "stop with Ctrl-C"
# The server picks the default socket and logs where it listens.
exec "$SERVER"
