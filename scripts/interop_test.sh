#!/bin/bash
# The interoperability test (`make interop-test`): the attributes that the
# tool keeps in user.DOSATTRIB are the ones that an SMB server with "store dos
# attributes" reads and writes there, and that the Windows compatibility
# layer sees.
#
# A private smbd, bound to 127.0.0.1 on a free high port, with everything it
# keeps in a temporary folder, serves a share of a volume folder. Every one
# of the 16 R/H/S/A combinations is set through the tool and read through
# smbclient, and set through smbclient and read through the tool, on a file
# and on a folder. A creation time set through the server must be the one the
# tool reports. When wine64 is installed, R, H and S are also checked against
# its attrib, one flag per command.
#
#   scripts/interop_test.sh [BUILD]
#
# Installs Debian's samba and smbclient when missing; skips (exit 0) with a
# message when it cannot. Exit status 1 on any disagreement.
set -u
BUILD=${1:-build}
TOOL=$(cd "$BUILD" 2>/dev/null && pwd)/quorvel
if [ ! -x "$TOOL" ]; then
  echo "interop_test.sh: $BUILD/quorvel is not built; use 'make interop-test'" >&2
  exit 1
fi

passed=0
failed=0
skipped=0
WORK=""
smbd_pid=""
wine_used=""

# ---- results ----------------------------------------------------------------

pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1: $2"; }
skip() { skipped=$((skipped + 1)); echo "skip  $1: $2"; }

# check NAME EXPECTED ACTUAL [WHAT]: one line saying whether they agree.
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected ${4:-}$2, got $3"; fi
}

summary() {
  echo "interop: $passed passed, $failed failed, $skipped skipped"
}

# Nothing can be checked here: say why and succeed.
skip_all() {
  echo "interop test skipped: $1"
  exit 0
}

# ---- the attribute table ----------------------------------------------------

LETTERS=(r h s a)
BITS=(1 2 4 32)      # FILE_ATTRIBUTE_READONLY, _HIDDEN, _SYSTEM, _ARCHIVE
MASK=39              # the four together, 0x27

# Every subset of the four, as attribute words; index i holds letter k when
# bit k of i is set.
COMBINATIONS=()
for ((i = 0; i < 16; i++)); do
  word=0
  for k in 0 1 2 3; do (((i >> k) & 1)) && word=$((word | BITS[k])); done
  COMBINATIONS+=("$word")
done

# "RH-A" for 0x23: how a word shows in the lines of this test.
shown() {
  local text="" k
  for k in 0 1 2 3; do
    if (($1 & BITS[k])); then text+=${LETTERS[k]^^}; else text+=-; fi
  done
  echo "$text"
}

# shown() of a word, or what stands for a side that gave no answer.
shown_or_error() {
  if [ "$1" = error ]; then echo "no answer"; else shown "$1"; fi
}

# ---- the tool ---------------------------------------------------------------

# tool_set PATH WORD: +x or -x for each of the four, in one command.
tool_set() {
  local changes=() k
  for k in 0 1 2 3; do
    if (($2 & BITS[k])); then changes+=("+${LETTERS[k]}"); else changes+=("-${LETTERS[k]}"); fi
  done
  "$TOOL" --local attrib "$VOLUME" "$1" "${changes[@]}" >/dev/null
}

# The four bits of PATH's attributes as the tool reads them, or "error".
tool_word() {
  local json
  json=$("$TOOL" --local --json attrib "$VOLUME" "$1") || { echo error; return; }
  json=$(sed -n 's/.*"attributes":\([0-9]*\).*/\1/p' <<<"$json")
  if [ -n "$json" ]; then echo $((json & MASK)); else echo error; fi
}

# ---- the SMB server ---------------------------------------------------------

# Debian's samba and smbclient, installed as scripts/deps.sh installs the
# build's packages.
install_samba() {
  local missing="" p
  for p in samba smbclient; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=" $p"
  done
  [ -z "$missing" ] && return 0
  command -v apt-get >/dev/null || return 1
  echo "installing:$missing"
  # shellcheck disable=SC2086 # the package names are words
  $SUDO apt-get update -qq >/dev/null 2>&1 &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null 2>&1
}

# The ports that something uses now, as the kernel's tables write them (four
# hex digits).
ports_in_use() {
  awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# A port in 20000-59999 that nothing uses now, different for each run.
free_port() {
  local used port tries
  used=" $(ports_in_use | tr '\n' ' ') "
  port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  for ((tries = 0; tries < 40000; tries++)); do
    [[ $used == *" $(printf %04X "$port") "* ]] || { echo "$port"; return; }
    port=$((port + 1 > 59999 ? 20000 : port + 1))
  done
  echo 0
}

# Whether something listens on 127.0.0.1:$1 (state 0A in the kernel's table).
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v addr="$hex" '$2 == addr && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

write_config() {
  cat >"$CONF" <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $1
  disable netbios = yes
  passdb backend = tdbsam:$WORK/samba/passdb.tdb
  state directory = $WORK/samba/state
  cache directory = $WORK/samba/cache
  lock directory = $WORK/samba/lock
  private dir = $WORK/samba/private
  pid directory = $WORK/samba/run
  ncalrpc dir = $WORK/samba/ncalrpc
  log file = $WORK/samba/log/smbd.log
  usershare path =
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes

[vol]
  path = $VOLUME
  read only = no
  # Attributes live in user.DOSATTRIB only: none is mapped onto the mode,
  # and no module stores anything of its own beside them.
  store dos attributes = yes
  map archive = no
  map hidden = no
  map system = no
  map readonly = no
  ea support = yes
  vfs objects =
EOF
}

# Starts smbd in the foreground (its PID kept for finish) and waits, at most
# 30 s, until it listens; tries another port when one is taken meanwhile.
start_smbd() {
  local polls
  mkdir -p "$WORK"/samba/{state,cache,lock,private,run,ncalrpc,log}
  for _ in 1 2 3; do
    PORT=$(free_port)
    write_config "$PORT"
    $SUDO smbd --foreground -s "$CONF" -l "$WORK/samba/log" \
      </dev/null >>"$WORK/samba/log/stdout" 2>&1 &
    smbd_pid=$!
    for ((polls = 0; polls < 300; polls++)); do
      listening "$PORT" && return 0
      kill -0 "$smbd_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_smbd
  done
  return 1
}

stop_smbd() {
  [ -z "$smbd_pid" ] && return
  $SUDO kill "$smbd_pid" 2>/dev/null
  wait "$smbd_pid" 2>/dev/null
  smbd_pid=""
}

# A user of the private password database, with a password of this run.
add_samba_user() {
  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n%s\n' "$password" "$password" |
    $SUDO smbpasswd -c "$CONF" -a -s "$SMB_USER" >/dev/null || return 1
  printf 'username = %s\npassword = %s\n' "$SMB_USER" "$password" >"$WORK/auth"
  chmod 600 "$WORK/auth"
}

# smb COMMANDS: smbclient's output for commands run on the share.
smb() {
  TZ=UTC smbclient -s "$CONF" -p "$PORT" -A "$WORK/auth" //127.0.0.1/vol -c "$1" 2>&1
}

# The four bits of PATH's attributes as allinfo shows them, or "error".
samba_word() {
  local hex
  hex=$(smb "allinfo \"$1\"" | sed -n 's/^attributes:.*(\([0-9a-fA-F]*\))$/\1/p')
  if [ -n "$hex" ]; then echo $((0x$hex & MASK)); else echo error; fi
}

# samba_set PATH WORD: setmode with "+..." for the bits set, "-..." for the
# others.
samba_set() {
  local on="" off="" mode="" k
  for k in 0 1 2 3; do
    if (($2 & BITS[k])); then on+=${LETTERS[k]}; else off+=${LETTERS[k]}; fi
  done
  [ -n "$on" ] && mode="+$on"
  [ -n "$off" ] && mode+="-$off"
  smb "setmode \"$1\" $mode" >/dev/null
}

# ---- Wine -------------------------------------------------------------------

# wine_attrib ARGS...: Wine's attrib through its cmd, on the host path of the
# last argument (a path in the volume); its output without carriage returns.
wine_attrib() {
  local args=("$@") last=$(($# - 1))
  args[last]="Z:${VOLUME//\//\\}\\${args[last]//\//\\}"
  wine_used=1
  WINEPREFIX="$WORK/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY='' \
    "$WINE" cmd /c attrib "${args[@]}" </dev/null 2>/dev/null | tr -d '\r'
}

# Debian's wine64 keeps its programs in /usr/lib/wine, off the PATH.
find_wine() {
  command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }
}

# The letters among R, H and S that Wine's attrib shows for PATH, as
# shown() writes them (A is left out: Wine shows it on every file).
wine_shown() {
  local line flags word=0 k
  line=$(wine_attrib "$1" | grep 'Z:' | head -n 1)
  flags=${line%%Z:*}
  for k in 0 1 2; do [[ $flags == *${LETTERS[k]^^}* ]] && word=$((word | BITS[k])); done
  shown "$word"
}

stop_wine() {
  [ -z "$wine_used" ] && return
  local server
  server=$(command -v wineserver || command -v wineserver64 || ls /usr/lib/wine/wineserver64 2>/dev/null) || return
  WINEPREFIX="$WORK/wine" "$server" -k 2>/dev/null
}

# ---- clean-up ---------------------------------------------------------------

finish() {
  stop_smbd
  stop_wine
  if [ -n "$WORK" ]; then
    if [ "$failed" -eq 0 ]; then
      $SUDO rm -rf "$WORK"
    else
      echo "work folder kept: $WORK (server log: $WORK/samba/log)"
    fi
  fi
}

# ---- the checks -------------------------------------------------------------

# Each combination set through the tool and read through smbclient, one
# after another on the same object, so that clearing is checked too.
check_tool_to_samba() {
  local kind=$1 path=$2 word
  for word in "${COMBINATIONS[@]}"; do
    if tool_set "$path" "$word"; then
      check "tool sets, samba reads, $kind $(shown "$word")" "$(shown "$word")" \
        "$(shown_or_error "$(samba_word "$path")")"
    else
      fail "tool sets, samba reads, $kind $(shown "$word")" "the tool refused the change"
    fi
  done
}

check_samba_to_tool() {
  local kind=$1 path=$2 word
  for word in "${COMBINATIONS[@]}"; do
    samba_set "$path" "$word"
    check "samba sets, tool reads, $kind $(shown "$word")" "$(shown "$word")" \
      "$(shown_or_error "$(tool_word "$path")")"
  done
}

# The owner/group/other write bits of PATH in the volume, as "w" letters.
write_bits() {
  local bits
  bits=$(stat -c %A "$VOLUME/$1" | cut -c 2- | tr -cd w)
  echo "${bits:-none}"
}

# R set through the tool takes the write bits away from a file (so that
# programs that judge by the mode agree) and gives the owner's back when
# cleared; a folder keeps its write bits, so its owner can still write in it.
check_read_only_mode() {
  "$TOOL" --local attrib "$VOLUME" mode.txt +r >/dev/null
  check "tool +r leaves a file no write bit" "none" "$(write_bits mode.txt)" "write bits "
  "$TOOL" --local attrib "$VOLUME" mode.txt -r >/dev/null
  check "tool -r gives a file its owner's write bit" "yes" \
    "$(stat -c %A "$VOLUME/mode.txt" | cut -c 3 | sed 's/w/yes/;s/-/no/')"
  local before
  before=$(write_bits mode.d)
  "$TOOL" --local attrib "$VOLUME" mode.d +r >/dev/null
  check "tool +r keeps a folder's write bits" "$before" "$(write_bits mode.d)" "write bits "
  check "tool +r on a folder, samba reads" "R---" "$(shown_or_error "$(samba_word mode.d)")"
}

# R set through the server and cleared through the tool is gone for both:
# the tool clears it in the value and gives the owner's write bit back.
check_read_only_crossed() {
  samba_set crossed.txt 1
  "$TOOL" --local attrib "$VOLUME" crossed.txt -r >/dev/null
  check "samba +r, tool -r, samba reads" "----" "$(shown_or_error "$(samba_word crossed.txt)")"
  check "samba +r, tool -r, tool reads" "----" "$(shown_or_error "$(tool_word crossed.txt)")"
}

# A creation time set through the server is what the tool reports, and an
# attribute change through the tool keeps it.
check_creation_time() {
  smb 'utimes birth.txt 2001:02:03-04:05:06 -1 -1 -1' >/dev/null
  local shown_by_samba
  shown_by_samba=$(smb 'allinfo birth.txt' | sed -n 's/^create_time:[[:space:]]*//p')
  check "samba stores a creation time" "Sat Feb  3 04:05:06 2001 UTC" "$shown_by_samba"
  local reported
  reported=$("$TOOL" --local --json stat "$VOLUME" birth.txt |
    sed -n 's/.*"creationTime":"\([^"]*\)".*/\1/p')
  check "creation time set through samba, tool reads" "2001-02-03T04:05:06Z" "$reported"
  "$TOOL" --local attrib "$VOLUME" birth.txt +h >/dev/null
  check "tool +h keeps samba's creation time" "Sat Feb  3 04:05:06 2001 UTC" \
    "$(smb 'allinfo birth.txt' | sed -n 's/^create_time:[[:space:]]*//p')"
}

# R, H and S of PATH as the tool reads it: A is Wine's own on every file.
tool_shown_rhs() {
  local word
  word=$(tool_word "$1")
  [ "$word" = error ] || word=$((word & ~BITS[3]))
  shown_or_error "$word"
}

# R, H and S against Wine's attrib, one flag per command, each on an object
# of its own made by Linux (so the value is the text form, the one Wine
# reads). Wine keeps R of a file in the mode and ignores it on folders.
check_wine() {
  WINE=$(find_wine) || {
    skip "wine" "wine64 is not installed"
    return
  }
  local kind path k letter bit side
  for kind in file folder; do
    for k in 0 1 2; do
      letter=${LETTERS[k]}
      bit=${BITS[k]}
      [ "$kind" = folder ] && [ "$letter" = r ] && continue
      path="wine-$kind-$letter"
      for side in tool wine; do
        if [ "$kind" = file ]; then : >"$VOLUME/$path-$side"; else mkdir "$VOLUME/$path-$side"; fi
      done
      "$TOOL" --local attrib "$VOLUME" "$path-tool" "+$letter" >/dev/null
      check "tool +$letter, wine reads, $kind" "$(shown "$bit")" "$(wine_shown "$path-tool")"
      "$TOOL" --local attrib "$VOLUME" "$path-tool" "-$letter" >/dev/null
      check "tool -$letter, wine reads, $kind" "----" "$(wine_shown "$path-tool")"
      wine_attrib "+$letter" "$path-wine" >/dev/null
      check "wine +$letter, tool reads, $kind" "$(shown "$bit")" "$(tool_shown_rhs "$path-wine")"
      wine_attrib "-$letter" "$path-wine" >/dev/null
      check "wine -$letter, tool reads, $kind" "----" "$(tool_shown_rhs "$path-wine")"
    done
  done
}

# ---- the run ----------------------------------------------------------------

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! { command -v sudo >/dev/null && sudo -n true 2>/dev/null; }; then
    skip_all "the SMB server needs root, and sudo cannot be used without a password"
  fi
  SUDO="sudo -n"
fi
SMB_USER=$(id -un)

install_samba || skip_all "samba and smbclient are missing and cannot be installed"
command -v smbd >/dev/null || PATH="$PATH:/usr/sbin"

trap finish EXIT
trap 'exit 130' INT TERM
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-interop-XXXXXX")
VOLUME="$WORK/volume"
CONF="$WORK/samba/smb.conf"
mkdir -p "$WORK/samba"
"$TOOL" --local create "$VOLUME" >/dev/null || { fail "create" "the tool cannot create a volume"; exit 1; }

start_smbd || { fail "smbd" "the server did not start (log: $WORK/samba/log)"; exit 1; }
add_samba_user || { fail "smbpasswd" "cannot add the user $SMB_USER"; exit 1; }
echo "smbd (pid $smbd_pid) serves $VOLUME on 127.0.0.1:$PORT"

# The objects are made through the server, as a Windows client would.
: >"$WORK/empty"
smb "put \"$WORK/empty\" file.txt; mkdir folder;
     put \"$WORK/empty\" shared.txt; mkdir shared.d;
     put \"$WORK/empty\" mode.txt; mkdir mode.d;
     put \"$WORK/empty\" crossed.txt;
     put \"$WORK/empty\" birth.txt" >/dev/null

check_tool_to_samba file file.txt
check_tool_to_samba folder folder
check_samba_to_tool file shared.txt
check_samba_to_tool folder shared.d
check_read_only_mode
check_read_only_crossed
check_creation_time
check_wine

summary
[ "$failed" -eq 0 ]
