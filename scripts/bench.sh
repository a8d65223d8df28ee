#!/bin/sh
# Runs every benchmark program of a release build and prints one table: each
# comparison's two figures, their ratio and its target, then the OS calls of
# every operation of the end-to-end scenario. `make bench` calls it.
#
#   scripts/bench.sh [BUILD_DIR]     (default build-release)
#
# QUORVEL_BENCH_ROUNDS sets the rounds of each comparison (default 5),
# QUORVEL_BENCH_DIR where the benchmarks make their files (default /tmp).
# The programs' own output goes to BUILD_DIR/bench/bench.log. A missed
# target is reported, never a failure: only a program that fails is.
set -e
build="${1:-build-release}"
dir="$build/bench"
log="$dir/bench.log"
[ -d "$dir" ] || { echo "bench.sh: no benchmarks in $dir (is Google Benchmark installed?)" >&2; exit 1; }
: > "$log"

rows=""
for program in data_path device find names store memory calls fuse; do
  binary="$dir/${program}_bench"
  [ -x "$binary" ] || { echo "bench.sh: $binary is missing" >&2; exit 1; }
  echo "running $program ..." >&2
  raw="$dir/$program.out"
  if ! "$binary" > "$raw" 2>> "$log"; then
    cat "$raw" >> "$log"
    echo "bench.sh: $program failed (see $log)" >&2
    exit 1
  fi
  out=$(sed 's/\x1b\[[0-9;]*m//g' "$raw")
  printf '%s\n' "$out" >> "$log"
  rm -f "$raw"
  rows="$rows$(printf '%s\n' "$out" | grep -E '^(ROW|CALLS)	' || true)
"
done

# Put, get and ls on a cluster file system against a local folder, where
# this machine can make a cluster (as root; it skips with a message otherwise).
echo "running cluster ..." >&2
rows="$rows$(./scripts/cluster_test.sh "$build" --bench 2>> "$log" | tee -a "$log" | grep -E '^ROW	' || true)
"

echo
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)"
echo "Command: make bench (scripts/bench.sh $build), ${QUORVEL_BENCH_ROUNDS:-5} rounds"
echo
echo "| Comparison | First | Second | Ratio | Target | |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "$rows" | awk -F '\t' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }'
echo
echo "| Operation | OS calls | By call | Target | |"
echo "|---|---|---|---|---|"
printf '%s\n' "$rows" | awk -F '\t' '$1 == "CALLS" { printf "| %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6 }'
