#!/bin/sh
# Installs a build into a temporary prefix, then builds and runs small C and
# C++ programs against the installed copy: first as a CMake project that calls
# find_package(quorvel), then with the flags that pkg-config gives; and
# imports the installed Python package, when the build made one.
#
# usage: install_test.sh BUILD_DIR OUTSIDE_SOURCE_DIR [EXTRA_FLAGS]
# EXTRA_FLAGS (for example the sanitizer flags the build used) go to both
# compilers and linkers.
set -eu
build=$1
source=$2
flags=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "install failed" >&2
  exit 1
}

echo "== pages, completions and units"
for file in share/man/man1/quorvel.1 share/man/man1/quorveld.1 \
    share/bash-completion/completions/quorvel share/zsh/site-functions/_quorvel \
    lib/systemd/user/quorveld.socket lib/systemd/user/quorveld.service; do
  [ -s "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
# The service starts the server of this installation, wherever it went.
grep -qx "ExecStart=$prefix/bin/quorveld" "$prefix/lib/systemd/user/quorveld.service" || {
  echo "quorveld.service does not name $prefix/bin/quorveld:" >&2
  grep ExecStart "$prefix/lib/systemd/user/quorveld.service" >&2
  exit 1
}

echo "== find_package(quorvel)"
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build "$work/cmake-build"
"$work/cmake-build/outside"
"$work/cmake-build/outside_cpp"

echo "== pkg-config quorvel"
# Only the installed copy's .pc file is visible to pkg-config.
PKG_CONFIG_PATH=
PKG_CONFIG_LIBDIR=$(dirname "$(find "$prefix" -name quorvel.pc)")
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
libdir=$(pkg-config --variable=libdir quorvel)
pc_flags=$(pkg-config --cflags --libs quorvel)
# shellcheck disable=SC2086 # the flags are words
cc -std=c11 -Wall -Wextra -Werror $flags "$source/outside.c" -o "$work/outside-pc" $pc_flags
LD_LIBRARY_PATH="$libdir" "$work/outside-pc"

package=$(find "$prefix" -name _native*.so -path "*/quorvel/*")
if [ -n "$package" ]; then
  echo "== import quorvel"
  # From the prefix alone: the module finds the library through its own path.
  PYTHONPATH=$(dirname "$(dirname "$package")") LD_LIBRARY_PATH= "${PYTHON:-python3}" -c '
import quorvel
assert quorvel.VERSION >= (1, 0, 0)
try:
    quorvel.mount("Z:\\nonexistent-quorvel-folder\\vol")
except FileNotFoundError as error:
    assert error.name == "ERROR_PATH_NOT_FOUND", error
print("import quorvel: ok")
'
fi
