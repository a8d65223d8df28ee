#!/bin/sh
# The main job: a short demonstration through the operation table until the
# device server exists; then the server in the foreground.
set -e
BUILD=${1:-build}
if [ -x "$BUILD/quorveld" ]; then
  exec "$BUILD/quorveld"
fi
echo "quorveld is not built yet" >&2
exit 1
