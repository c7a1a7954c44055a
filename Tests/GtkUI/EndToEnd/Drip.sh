#!/bin/sh
# The setup program as root in install mode against peers that drip: the
# stand-in patch service with a reply that never ends, or download servers
# whose ranges come a byte a second, stop halfway and stay open, or announce
# more than the range and stay open. Every run must end on the error page of
# its stage with its exit status, within minutes and with bounded memory, and
# every connection must have been ended by the program, not by the peer. The
# URL layer's low-speed time is shortened through its setting.
#
# usage: Drip.sh CASE SETUP-APP PATCH-SERVICE BUILD OUTPUT
#   CASE: patch, drip, stall or overlong. Without root it exits with 77.
set -eu
case_=$1 setup_app=$2 patch_service=$3 build=$4 out=$5

fail() { echo "FAILED: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
    echo "skipped: without root the install mode ends at its elevation check"
    exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
d="$out/$case_"
rm -rf "$d" && mkdir -p "$d/home" "$d/web" "$d/served"
unset DISPLAY WAYLAND_DISPLAY
export CVN_SHARED_DATA_DIR="$d/shared" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" \
       CVN_TEMP_DIR="$d/tmp" HOME="$d/home" CVN_CLIENT_RECORD="$d/client-args.txt" \
       CVN_ERROR_REPORTER_RECORD="$d/reporter.txt" CVN_URL_OPENER=true CVN_URL_LOW_SPEED_TIME=2 \
       CVN_ELEVATION_HELPER="$here/../../../Tools/Demo/already-root.sh"
gatherhall="$d/shared/Gatherhall"

app="$d/web/Hollowmere Setup $$.app"
cp -a "$setup_app" "$app"
exe="$app/Contents/MacOS/Hollowmere Setup"

pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
wait_port() {
    i=0
    while [ ! -s "$1" ]; do
        i=$((i + 1)); [ $i -lt 200 ] || fail "a server did not start"; sleep 0.05
    done
    cat "$1"
}

if [ "$case_" = patch ]; then
    ps_mode="--mode drip"
else
    # A newer build whose setup archive lies on a server that misbehaves on
    # every range.
    python3 "$here/drip-server.py" "$case_" "$d/served" "$d/download.port" "$d/download.log" &
    pids="$pids $!"
    dport=$(wait_port "$d/download.port")
    head -c 100000 /dev/urandom >"$d/served/setup.bin"
    printf 'version=2\nserver=s\nlocation=http://127.0.0.1:%s/\ncandeactivate=0\nmaxretry=5\n' "$dport" \
        >"$d/served/setup.mfil"
    printf 'file=Setup/hollowm_enus/SetupOSX.klv\nname=setup.bin\nsize=100000\nfileversion=1\nflags=2\n' \
        >>"$d/served/setup.mfil"
    ps_mode="--manifest http://127.0.0.1:$dport/setup.mfil"
    build=$((build + 1))
fi
# shellcheck disable=SC2086
"$patch_service" --port 0 --port-file "$d/patch.port" --log "$d/patch.log" --build "$build" \
    --max-seconds 600 $ps_mode >/dev/null 2>&1 &
pids="$pids $!"
port=$(wait_port "$d/patch.port")

report=$(python3 "$here/run-child.py" 420 "$d/pages.txt" "$d/stderr.txt" \
    "$exe" --patchurl="http://127.0.0.1:$port/patch")
echo "run: $report"
status=$(echo "$report" | sed -n 's/.*status=\([0-9]*\).*/\1/p')
seconds=$(echo "$report" | sed -n 's/.*seconds=\([0-9]*\).*/\1/p')
maxrss_kb=$(echo "$report" | sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p')

# The patch service unreachable (2), or the download failed (6).
if [ "$case_" = patch ]; then code=2; else code=6; fi
[ "$status" = $code ] || { cat "$d/pages.txt" >&2; fail "exit status $status, not $code"; }
grep -q "^Error code: CVNPTS0000$code\$" "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "not the error page of code $code"; }
[ "$seconds" -lt 360 ] || fail "the run took $seconds s"
[ "$maxrss_kb" -lt 1048576 ] || fail "peak memory $maxrss_kb KiB"
[ ! -s "$CVN_CLIENT_RECORD" ] || fail "the client was launched"

# Every reply the program asked for was ended by the program.
if [ "$case_" = patch ]; then
    i=0
    while [ "$(grep -c '^SENT ' "$d/patch.log" 2>/dev/null || true)" -lt "$(grep -c '^REQUEST POST /patch' "$d/patch.log")" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "a patch reply was still being sent"; sleep 0.05
    done
else
    ranges=$(grep -c '^RANGE ' "$d/download.log" || true)
    [ "$ranges" -ge 1 ] || fail "no range was asked for"
    i=0
    while [ "$(grep -c '^END ' "$d/download.log")" -lt "$ranges" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "a range was still being sent"; sleep 0.05
    done
    ! grep -q 'gone=0' "$d/download.log" || fail "the server had to give up on a connection"
fi
echo "passed: $case_ ($seconds s, $maxrss_kb KiB)"
