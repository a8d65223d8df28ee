#!/bin/sh
# The main job (`make run`, after make has built everything): the device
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
if [ -n "$XDG_RUNTIME_DIR" ]; then
  SOCKET="$XDG_RUNTIME_DIR/quorvel/device.sock"
else
  SOCKET="/tmp/quorvel-$(id -u)/device.sock"
fi
echo "device socket: $SOCKET"
echo "try, in another terminal:  $CLI --device create /tmp/demo-volume"
echo "stop with Ctrl-C"
exec "$SERVER" --socket "$SOCKET"
