#!/bin/bash
# The cluster test (`make cluster-test`): volumes on a replicated cluster
# file system (GlusterFS), used from two machines, one quorveld on each.
#
# A private glusterd, its state and three bricks in a temporary folder,
# serves a replica-3 volume with the options docs/CLUSTER.md gives. Two
# "machines" are network namespaces, each joined to this host by its own
# virtual link, each with its own FUSE client of the volume, its own
# quorveld and its own tool. Checked:
#   - files, attributes and extra bits made on one machine are seen on the
#     other, and rm, restore and mv work on both, one after the other;
#   - while one machine holds a volume, the other's mount is refused (32);
#   - after kill -9 of the holder's quorveld the other machine mounts the
#     volume, with every file, attribute, extra bit and the recycle count
#     as they were;
#   - a partition: the holder's link is cut, the other machine takes the
#     volume once the servers give the cut one up (about 42 s) and changes
#     it; when the link comes back, the old holder's changes are refused
#     with 19 (it is read-only) and nothing the new holder did is lost.
#
#   scripts/cluster_test.sh [BUILD] [--bench]
#
# Needs root. Installs Debian's glusterfs-server and glusterfs-client when
# missing; skips (exit 0) with a message when it cannot run here (no root,
# no packages, no network namespaces, no FUSE, a glusterd already running).
# Exit status 1 on any failed check. Everything it makes (daemons, mounts,
# namespaces, links, bricks) is removed on every exit.
set -u
# The whole script is read before it runs (the braces close at its end), so
# that nothing a command does to the script's file can change what runs.
{
BUILD=${1:-build}
# --bench: instead of the checks, time put, get and ls on the cluster
# against the same on a local folder, as rows of make bench's table.
MODE=${2:-test}
BUILD_ABS=$(cd "$BUILD" 2>/dev/null && pwd)
SERVER="$BUILD_ABS/quorveld"
CLI="$BUILD_ABS/quorvel"
FUSE="$BUILD_ABS/quorvel-fuse"
for program in "$SERVER" "$CLI" "$FUSE"; do
  if [ ! -x "$program" ]; then
    echo "cluster_test.sh: $program is not built; use 'make cluster-test'" >&2
    exit 1
  fi
done

passed=0
failed=0
started=$(date +%s)

pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }

# Nothing can be checked here: say why and succeed.
skip_all() {
  echo "cluster test skipped: $1"
  exit 0
}

# ---- what the test needs ----------------------------------------------------

[ "$(id -u)" -eq 0 ] || skip_all "it needs root (network namespaces, FUSE mounts, glusterd)"

install_gluster() {
  local missing="" p
  for p in glusterfs-server glusterfs-client; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=" $p"
  done
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null || return 1
  echo "installing:$missing"
  # shellcheck disable=SC2086 # the package names are words
  apt-get update -qq >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null 2>&1
}
install_gluster || skip_all "glusterfs-server and glusterfs-client are missing and cannot be installed"
for tool in glusterd gluster glusterfs ip nsenter; do
  command -v "$tool" >/dev/null || skip_all "$tool is missing"
done
[ -c /dev/fuse ] || skip_all "there is no /dev/fuse"
pgrep -x glusterd >/dev/null && skip_all "a glusterd runs already (its port 24007 is taken)"
# Bricks are named by this host's name, which must lead to this host: the
# servers refuse 127.0.0.1 and localhost as brick hosts.
HOST=$(hostname)
case "$(getent hosts "$HOST" | awk '{ print $1; exit }')" in
  127.*) ;;
  *) skip_all "the host name $HOST does not map to 127.0.0.1 here" ;;
esac

# ---- teardown -----------------------------------------------------------------

WORK=$(mktemp -d /tmp/quorvel-cluster-XXXXXX)
TAG=$(($$ % 100000))
VOLUME_NAME="quorvel$TAG"
GLUSTER_RUN=/var/run/gluster
GLUSTERD_SOCKET=/var/run/glusterd.socket
had_run=""; [ -e "$GLUSTER_RUN" ] && had_run=1
had_socket=""; [ -e "$GLUSTERD_SOCKET" ] && had_socket=1
MACHINES=(a b)
declare -A anchor=()   # a machine's FUSE client of the volume: its namespaces live with it
declare -A daemon=()   # a machine's quorveld
declare -A holder=()   # a machine's quorvel-fuse, which keeps the volume mounted
glusterd_pid=""

gluster_cli() { gluster --mode=script --log-file="$WORK/log/cli.log" "$@"; }

# Stops what pid names (by its id, never by name) and waits for it.
stop() {
  [ -n "${1:-}" ] || return 0
  kill -TERM "$1" 2>/dev/null && sleep 0.2
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

teardown() {
  local m pidfile
  for m in "${MACHINES[@]}"; do
    stop "${holder[$m]:-}"
    stop "${daemon[$m]:-}"
    if [ -n "${anchor[$m]:-}" ]; then
      nsenter -t "${anchor[$m]}" -m umount -l "$WORK/fuse-$m" 2>/dev/null
      nsenter -t "${anchor[$m]}" -m umount -l "$WORK/mnt-$m" 2>/dev/null
      stop "${anchor[$m]}"
    fi
  done
  if [ -n "$glusterd_pid" ]; then
    gluster_cli volume stop "$VOLUME_NAME" force >/dev/null 2>&1
    gluster_cli volume delete "$VOLUME_NAME" >/dev/null 2>&1
    # The brick servers and the self-heal daemon that glusterd started.
    for pidfile in "$GLUSTER_RUN/vols/$VOLUME_NAME"/*.pid "$GLUSTER_RUN/shd/$VOLUME_NAME"/*.pid; do
      [ -f "$pidfile" ] && kill -KILL "$(cat "$pidfile")" 2>/dev/null
    done
    stop "$glusterd_pid"
  fi
  for m in "${MACHINES[@]}"; do
    ip link del "qv$m$TAG" 2>/dev/null
    ip netns del "quorvel-$m-$TAG" 2>/dev/null
  done
  rm -rf "${GLUSTER_RUN:?}/vols/$VOLUME_NAME" "$GLUSTER_RUN/shd/$VOLUME_NAME"
  rm -f "/var/log/glusterfs/bricks/$(echo "${WORK#/}" | tr / -)-bricks-"[123].log
  [ -z "$had_socket" ] && rm -f "$GLUSTERD_SOCKET"
  [ -z "$had_run" ] && rm -rf "$GLUSTER_RUN"
  rm -rf "$WORK"
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

# Setup that fails is this machine's doing, not the project's.
setup_failed() {
  echo "cluster test skipped: $1"
  [ -f "$WORK/log/${2:-none}" ] && tail -5 "$WORK/log/$2"
  exit 0
}

# ---- the cluster --------------------------------------------------------------

mkdir -p "$WORK/log" "$WORK/glusterd" "$WORK/bricks"/{1,2,3}
cat >"$WORK/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $WORK/glusterd
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
glusterd -f "$WORK/glusterd.vol" -p "$WORK/glusterd.pid" -l "$WORK/log/glusterd.log" ||
  setup_failed "glusterd does not start" glusterd.log
glusterd_pid=$(cat "$WORK/glusterd.pid" 2>/dev/null)
[ -n "$glusterd_pid" ] || setup_failed "glusterd wrote no pid" glusterd.log
# It answers some 2.5 s after its start.
for ((i = 0; i < 100; i++)); do
  gluster_cli peer status >/dev/null 2>&1 && break
  sleep 0.2
done
gluster_cli peer status >/dev/null 2>&1 || setup_failed "glusterd does not answer" glusterd.log

bricks=()
for i in 1 2 3; do bricks+=("$HOST:$WORK/bricks/$i"); done
gluster_cli volume create "$VOLUME_NAME" replica 3 "${bricks[@]}" force >/dev/null ||
  setup_failed "the cluster volume cannot be made" cli.log
# The options that make the volume coherent and safe (docs/CLUSTER.md).
for option in "client.strict-locks on" "performance.quick-read off" \
              "performance.stat-prefetch off"; do
  # shellcheck disable=SC2086 # name and value
  gluster_cli volume set "$VOLUME_NAME" $option >/dev/null ||
    setup_failed "the volume refuses $option" cli.log
done
gluster_cli volume start "$VOLUME_NAME" >/dev/null || setup_failed "the volume does not start" cli.log

# Machine m: a namespace joined to this host by the link qv$m$TAG, whose
# host file names this host's end of it, where the client mounts the volume.
n=0
for m in "${MACHINES[@]}"; do
  n=$((n + 1))
  ns="quorvel-$m-$TAG"
  net="10.213.$((TAG % 200)).$((n * 4))"
  here="${net%.*}.$((n * 4 + 1))"
  there="${net%.*}.$((n * 4 + 2))"
  ip netns add "$ns" &&
    ip link add "qv$m$TAG" type veth peer name "qv$m${TAG}p" &&
    ip link set "qv$m${TAG}p" netns "$ns" &&
    ip addr add "$here/30" dev "qv$m$TAG" && ip link set "qv$m$TAG" up &&
    ip -n "$ns" addr add "$there/30" dev "qv$m${TAG}p" &&
    ip -n "$ns" link set "qv$m${TAG}p" up && ip -n "$ns" link set lo up ||
    setup_failed "network namespaces cannot be made here"
  printf '127.0.0.1 localhost\n%s %s\n' "$here" "$HOST" >"$WORK/hosts-$m"
  mkdir -p "$WORK/mnt-$m" "$WORK/fuse-$m"
  # The client runs in the foreground, in a mount namespace of its own where
  # the host file is bound; everything of this machine runs in its two
  # namespaces (nsenter -t anchor -m -n).
  ip netns exec "$ns" sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh \
    "$WORK/hosts-$m" glusterfs -N --volfile-server="$HOST" --volfile-id="$VOLUME_NAME" \
    --direct-io-mode=enable --entry-timeout=0 --negative-timeout=0 --attribute-timeout=0 \
    -l "$WORK/log/client-$m.log" "$WORK/mnt-$m" >/dev/null 2>&1 &
  anchor[$m]=$!
done
for m in "${MACHINES[@]}"; do
  for ((i = 0; i < 100; i++)); do
    [ "$(nsenter -t "${anchor[$m]}" -m stat -f -c %T "$WORK/mnt-$m" 2>/dev/null)" = fuseblk ] && break
    sleep 0.1
  done
  nsenter -t "${anchor[$m]}" -m touch "$WORK/mnt-$m/.ready-$m" 2>/dev/null ||
    setup_failed "machine $m cannot mount the cluster volume" "client-$m.log"
done

# ---- each machine's pieces ------------------------------------------------------

V=vol  # the volume folder, at the top of the cluster volume
folder() { echo "$WORK/mnt-$1/$V"; }
in_machine() { local m=$1; shift; nsenter -t "${anchor[$m]}" -m -n "$@"; }
# on m COMMAND ARGS...: the tool on machine m, through its quorveld, on the
# volume as machine m mounts it.
on() { local m=$1 command=$2; shift 2; in_machine "$m" "$CLI" --device "$WORK/$m.sock" "$command" "$(folder "$m")" "$@"; }

start_daemon() {
  local m=$1
  rm -f "$WORK/$m.sock"
  # nsenter becomes the program, so the job's id is the program's.
  nsenter -t "${anchor[$m]}" -m -n "$SERVER" --socket "$WORK/$m.sock" \
    </dev/null >/dev/null 2>>"$WORK/log/quorveld-$m.log" &
  daemon[$m]=$!
  for ((i = 0; i < 200; i++)); do [ -S "$WORK/$m.sock" ] && return 0; sleep 0.05; done
  fail "quorveld of machine $m does not start"
  return 1
}

# A mount of the volume that lasts: quorvel-fuse through machine m's quorveld.
start_holder() {
  local m=$1
  nsenter -t "${anchor[$m]}" -m -n "$FUSE" --socket "$WORK/$m.sock" -f "$(folder "$m")" \
    "$WORK/fuse-$m" </dev/null >/dev/null 2>>"$WORK/log/fuse-$m.log" &
  holder[$m]=$!
  for ((i = 0; i < 100; i++)); do
    in_machine "$m" test -e "$WORK/fuse-$m/DELETED" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "machine $m cannot hold the volume (quorvel-fuse does not mount it)"
  return 1
}

stop_holder() {
  local m=$1
  stop "${holder[$m]:-}"
  holder[$m]=""
  in_machine "$m" umount -l "$WORK/fuse-$m" 2>/dev/null
}

# Everything a volume keeps, as machine m sees it: every file with its
# attributes (the extra bit included), size and time, the recycle folder,
# the recycle count, and the contents of every file.
state() {
  local m=$1 name
  on "$m" ls -la '*'
  on "$m" ls --deleted
  on "$m" info | grep "recycle space"
  on "$m" ls -a '*' | while read -r name; do
    printf '%s %s\n' "$name" "$(on "$m" cat "$name" | md5sum | cut -c1-32)"
  done
}

# expect_refused WHAT ERROR COMMAND...: the command fails with that error.
expect_refused() {
  local what=$1 error=$2 out
  shift 2
  if out=$("$@" 2>&1); then
    fail "$what" "it succeeded: $out"
  elif [[ $out == *", $error)"* ]]; then
    pass "$what"
  else
    fail "$what" "expected error $error, got: $out"
  fi
}

# ---- the bench --------------------------------------------------------------------

# seconds COMMAND...: how long the command took, in seconds.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "cluster bench: failed: $*" >&2; echo nan; return; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}

# row NAME CLUSTER LOCAL: a bench row, the cluster against the local folder.
row() {
  awk -v n="$1" -v c="$2" -v l="$3" \
    'BEGIN { printf "ROW\t%s\t%.3f s\t%.3f s\t%.1f\t-\t-\n", n, c, l, (l > 0 ? c / l : 0) }'
}

if [ "$MODE" = --bench ]; then
  start_daemon a || exit 1
  head -c $((64 << 20)) /dev/urandom >"$WORK/big"
  mkdir -p "$WORK/small"
  for ((i = 0; i < 2000; i++)); do echo "$i" >"$WORK/small/f$i.txt"; done
  local_vol="$WORK/local-vol"
  "$CLI" create "$local_vol" >/dev/null && on a create >/dev/null || { echo "cluster bench: no volumes" >&2; exit 1; }
  lq() { "$CLI" --local "$1" "$local_vol" "${@:2}"; }
  row "put of a 64 MiB file, cluster vs local folder" "$(seconds on a put "$WORK/big" big)" \
    "$(seconds lq put "$WORK/big" big)"
  row "get of that file" "$(seconds on a get big "$WORK/got-c")" "$(seconds lq get big "$WORK/got-l")"
  # The listed folder is filled on each side by a copy into the volume
  # folder itself, which the volume takes as its own files.
  row "cp -r of 2,000 small files into the volume folder" \
    "$(seconds in_machine a cp -r "$WORK/small" "$(folder a)/small")" \
    "$(seconds cp -r "$WORK/small" "$local_vol/small")"
  row "ls of the folder of 2,000 files" "$(seconds on a ls small)" "$(seconds lq ls small)"
  row "ls -l of that folder (the extra bit of each)" "$(seconds on a ls -l small)" \
    "$(seconds lq ls -l small)"
  exit 0
fi

# ---- the checks -----------------------------------------------------------------

for m in "${MACHINES[@]}"; do start_daemon "$m" || exit 1; done

# Made on a, seen on b.
on a create >/dev/null || { fail "machine a cannot create a volume"; exit 1; }
for i in 1 2 3 4 5 6; do
  head -c $((i * 1000 + 7)) /dev/urandom >"$WORK/file$i"
  on a put "$WORK/file$i" "docs/f$i.txt" >/dev/null || fail "put of f$i on machine a"
done
on a attrib docs/f1.txt +x +h >/dev/null && on a attrib docs/f2.txt +r >/dev/null &&
  on b attrib docs/f3.txt +x >/dev/null || fail "attrib on both machines"
on b get docs/f1.txt "$WORK/got1" >/dev/null && cmp -s "$WORK/file1" "$WORK/got1" &&
  pass "a file put on one machine is got whole on the other" ||
  fail "a file put on one machine is got whole on the other"
seen="$(on b attrib docs/f1.txt) $(on b attrib docs/f2.txt) $(on a attrib docs/f3.txt)"
[ "$seen" = "-H-AX  docs\\f1.txt R--A-  docs\\f2.txt ---AX  docs\\f3.txt" ] &&
  pass "attributes and extra bits set on one machine are seen on the other" ||
  fail "attributes and extra bits set on one machine are seen on the other" "$seen"

# rm, restore and mv, each machine after the other.
on a rm docs/f4.txt >/dev/null && on b restore docs/f4.txt >/dev/null &&
  on b mv docs/f4.txt moved/f4.txt >/dev/null && on a rm moved/f4.txt >/dev/null &&
  on a restore moved/f4.txt >/dev/null && on b rm docs/f5.txt >/dev/null &&
  on a mv moved/f4.txt docs/f4.txt >/dev/null || fail "rm, restore and mv on both machines" "a step failed"
on b get docs/f4.txt "$WORK/got4" >/dev/null && cmp -s "$WORK/file4" "$WORK/got4" &&
  [ "$(on a ls --deleted | awk '{ print $NF }')" = "docs\\f5.txt" ] &&
  ! on a stat moved/f4.txt >/dev/null 2>&1 &&
  pass "rm, restore and mv on both machines move the files, never erase them" ||
  fail "rm, restore and mv on both machines move the files, never erase them"

# One holder at a time.
start_holder a
expect_refused "a second machine's mount of a held volume is refused" 32 on b attrib docs/f6.txt +x
on a attrib docs/f6.txt +x >/dev/null || fail "the holder's own change through its quorveld"

# Hand-over after kill -9 of the holder's server.
before=$(state a)
kill -KILL "${daemon[a]}"
wait "${daemon[a]}" 2>/dev/null
daemon[a]=""
stop_holder a
took=""
for ((i = 0; i < 50; i++)); do
  on b attrib docs/f1.txt >/dev/null 2>&1 && { took=$i; break; }
  sleep 0.1
done
if [ -z "$took" ]; then
  fail "machine b mounts the volume after kill -9 of machine a's quorveld" "refused for 5 s"
else
  pass "machine b mounts the volume after kill -9 of machine a's quorveld (retries: $took)"
  after=$(state b)
  [ "$before" = "$after" ] && pass "after the hand-over every file, attribute, extra bit and the recycle count are the same" ||
    fail "after the hand-over every file, attribute, extra bit and the recycle count are the same" \
      "$(diff <(echo "$before") <(echo "$after") | head -10)"
fi

# The partition: a holds the volume and is cut off; b takes it once the
# servers give a up, and holds it when a's link comes back.
start_daemon a
start_holder a
on a attrib docs/f2.txt +x >/dev/null || fail "machine a sets a bit before the cut"
ip link set "qva$TAG" down
cut=$(date +%s)
for ((i = 0; i < 120; i++)); do
  on b attrib docs/f3.txt -x >/dev/null 2>&1 && break
  sleep 1
done
if [ "$(on b attrib docs/f3.txt 2>/dev/null)" != "---A-  docs\\f3.txt" ]; then
  fail "machine b takes the volume of a machine cut off" "still refused after $(($(date +%s) - cut)) s"
else
  pass "machine b takes the volume of a machine cut off, after $(($(date +%s) - cut)) s"
  on b attrib docs/f6.txt -x >/dev/null || fail "machine b's change after the take-over"
  start_holder b
  ip link set "qva$TAG" up
  # a's client finds its servers again within seconds.
  for ((i = 0; i < 30; i++)); do
    in_machine a stat "$(folder a)/docs" >/dev/null 2>&1 && break
    sleep 1
  done
  expect_refused "the old holder's change after the link is back is refused: read-only" 19 \
    on a attrib docs/f3.txt +x
  expect_refused "the old holder's next change is refused too" 19 on a attrib docs/f6.txt +x
  [ "$(grep -c "read-only from now on" "$WORK/log/quorveld-a.log")" -eq 1 ] &&
    pass "the old holder's server says once that the volume turned read-only" ||
    fail "the old holder's server says once that the volume turned read-only"
  seen=$(on a attrib docs/f6.txt 2>&1)
  on a info | grep -q "^access *read-only" && [ "$seen" = "---A-  docs\\f6.txt" ] &&
    pass "the old holder reports the volume read-only and reads the new holder's bits" ||
    fail "the old holder reports the volume read-only and reads the new holder's bits" \
      "$(on a info 2>&1 | grep access); $seen"
  stop_holder a
  stop "${daemon[a]}"; daemon[a]=""
  stop_holder b
  marked=$(on b ls -a --marked '*' 2>&1 | tr '\n' ' ')
  [ "$marked" = "docs\\f1.txt docs\\f2.txt " ] &&
    pass "nothing is lost: the bits both holders set, each while it held the volume" ||
    fail "nothing is lost: the bits both holders set, each while it held the volume" \
      "marked: $marked"
fi
in_machine b "$CLI" check "$(folder b)" >"$WORK/check.txt" 2>&1 &&
  pass "the store passes the checker" || fail "the store passes the checker" "$(cat "$WORK/check.txt")"

echo "cluster: $passed passed, $failed failed in $(($(date +%s) - started)) s"
[ "$failed" -eq 0 ]
exit
}
