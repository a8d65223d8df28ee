#!/bin/sh
# The crash test (`make crash-test`): rounds of a mixed workload from several
# clients against quorveld, each ended by SIGKILL of the server at a random
# moment. After each kill the store must pass `quorvel check` (but for
# records the kill cut off from the tree, which `check --repair` must then
# clear, see below), and through a
# fresh server every file the workload had finished writing must be where
# its history allows with its whole contents, each extra bit as last set, and
# deletedKb equal to the recycle folder's space. One volume folder lives
# through all the rounds, so every round also checks all the earlier ones.
#
#   scripts/crash_test.sh [BUILD]     (ROUNDS=50 CLIENTS=4 by default)
set -eu
BUILD=${1:-build}
ROUNDS=${ROUNDS:-50}
CLIENTS=${CLIENTS:-4}
SERVER="$BUILD/quorveld"
CLI="$BUILD/quorvel"
WORKLOAD="$BUILD/crash_workload"
for program in "$SERVER" "$CLI" "$WORKLOAD"; do
  if [ ! -x "$program" ]; then
    echo "crash_test.sh: $program is not built; use 'make crash-test'" >&2
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/quorvel-crash-XXXXXX)
VOLUME="$WORK/volume"
JOURNAL="$WORK/journal"
SOCKET="$WORK/device.sock"
LOG="$WORK/server.log"
mkdir -p "$JOURNAL"
server=""
workload=""

finish() {
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null || true
  [ -n "$workload" ] && kill -9 "$workload" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap finish EXIT

fail() {
  echo "crash test FAILED in round $round: $1" >&2
  echo "work folder kept: $WORK (server log: $LOG)" >&2
  trap - EXIT
  finish
  exit 1
}

# Starts the server and waits (at most 10 s) until its socket is there.
start_server() {
  rm -f "$SOCKET"
  "$SERVER" --socket "$SOCKET" 2>>"$LOG" &
  server=$!
  tries=0
  while [ ! -S "$SOCKET" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 200 ] && fail "the server did not start"
    sleep 0.05
  done
}

# A delay of 100 to 1,500 ms, different in every round.
random_delay() {
  awk -v seed="$1$$" 'BEGIN { srand(seed); printf "%.3f\n", 0.1 + rand() * 1.4 }'
}

round=0
cut_off=0  # rounds whose check found a record the kill cut off, repaired
"$CLI" create "$VOLUME" >/dev/null || fail "cannot create the volume"
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  start_server
  "$WORKLOAD" run "$SOCKET" "$VOLUME" "$JOURNAL" "$round" "$CLIENTS" &
  workload=$!
  sleep "$(random_delay "$round")"
  kill -9 "$server"
  wait "$server" 2>/dev/null || true
  server=""
  wait "$workload" || fail "the workload met an error no live server gives"
  workload=""

  # A kill between a new record's write and its parent's link leaves that
  # record cut off from the tree. The checker calls it damage, since in the
  # file it looks just like the record a second writer cut off (whose set was
  # reported done, and is lost); with one writer here, it is the kill's, and
  # its set was never reported done. So a check that finds only such records
  # is followed by a repair, after which the store must check clean. Any
  # other finding fails the round.
  status=0
  "$CLI" check "$VOLUME" >"$WORK/check.txt" 2>&1 || status=$?
  if [ "$status" -eq 1 ] && ! grep '^error: ' "$WORK/check.txt" | grep -qv 'is cut off from the tree'; then
    cut_off=$((cut_off + 1))
    "$CLI" check --repair "$VOLUME" >"$WORK/repair.txt" 2>&1 || {
      cat "$WORK/check.txt" "$WORK/repair.txt" >&2
      fail "the repair of the records the kill cut off does not leave a clean store"
    }
    status=0
    "$CLI" check "$VOLUME" >"$WORK/check.txt" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    cat "$WORK/check.txt" >&2
    fail "the store does not pass the checker"
  fi
  start_server
  "$WORKLOAD" verify "$SOCKET" "$VOLUME" "$JOURNAL" >"$WORK/verify.txt" 2>&1 || {
    cat "$WORK/verify.txt" >&2
    fail "a finished file, a bit or the recycle count is wrong"
  }
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
  echo "round $round: $(cat "$WORK/verify.txt")"
done
if grep -q -e Sanitizer -e "runtime error" "$LOG"; then
  fail "the server's log holds a sanitizer report"
fi
echo "crash rounds: $ROUNDS passed ($cut_off repaired after a kill had cut a record off), $(ls "$JOURNAL" | wc -l) client journals, $(cat "$JOURNAL"/*.log | grep -c '^B ') requests"
trap - EXIT
rm -rf "$WORK"
