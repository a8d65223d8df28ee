#!/bin/sh
# Installs the Debian packages the build, the tests and the tools need, when
# any is missing. Idempotent, and quick when everything is present.
set -e
PACKAGES="cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev exfat-fuse exfatprogs python3-dev pybind11-dev python3-pytest libfuse3-dev fuse3 fio rsync git attr tmux"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
