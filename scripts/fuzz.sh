#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz, and runs each for FUZZ_SECONDS
# (default 60) on a corpus kept in build-fuzz/corpus/. Installs clang 14
# and its runtime libraries when they are missing. Fails on the first crash,
# hang or sanitizer report; the input that caused it is left in build-fuzz/.
#
#   scripts/fuzz.sh [TARGET...]     (gate, store, frames; all by default)
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-60}
BUILD=build-fuzz
TARGETS=${*:-gate store frames}

./scripts/deps.sh
if ! command -v clang++-14 >/dev/null 2>&1 ||
  ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing: clang-14 libclang-rt-14-dev"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-14 libclang-rt-14-dev
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF >/dev/null
for target in $TARGETS; do
  cmake --build "$BUILD" -j 8 --target "${target}_fuzz"
done

passed=0
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in $TARGETS; do
  corpus="$BUILD/corpus/$target"
  log="$BUILD/$target.log"
  mkdir -p "$corpus" "$BUILD/tmp"
  # Each target works in a sandbox folder of its own below TMPDIR.
  rm -rf "$BUILD/tmp/quorvel-fuzz-"*
  if ! (cd "$BUILD" && TMPDIR="$PWD/tmp" "./fuzz/${target}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=20 \
    -rss_limit_mb=4096 -max_len=20000 -print_final_stats=1 "corpus/$target" >"$target.log" 2>&1); then
    tail -60 "$log" >&2
    echo "fuzz $target: FAILED (log: $log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $target: ${runs:-?} executions in ${SECONDS_EACH} s, no crash, hang or sanitizer report"
  passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
