#!/bin/sh
# Runs the built setup program in install mode against a stand-in agent that
# misbehaves, each case in a sandbox of its own, with the pages as text: every
# run must end, on an error page, with a non-zero status and bounded memory;
# a good but slow update must still complete. The bounds of the update polls
# and of the agent transport are shortened through their settings, except in
# the case realbound.
#
# usage: Stuck.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT [DEMO BUILD-DIR]
#   CASE: update-MODE or agent-MODE (the stand-in's misbehave= on its update
#   poll or on GET /agent with the token), drip (every answer to the program,
#   one byte a second), slow, realbound, or demo-another-copy (the demo script
#   with another copy of the program running). Without root the install mode
#   ends at its elevation check, so the case is skipped (77).
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9
demo=${10:-} build_dir=${11:-}

fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "skipped: the update polls run in install mode, which needs root here"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)

if [ "$case_" = demo-another-copy ]; then
    # A program from a bundle of the setup program's name runs already.
    d="$out/$case_"
    rm -rf "$d" && mkdir -p "$d/other/Hollowmere Setup.app/Contents/MacOS"
    cp "$(command -v sleep)" "$d/other/Hollowmere Setup.app/Contents/MacOS/Hollowmere Setup"
    "$d/other/Hollowmere Setup.app/Contents/MacOS/Hollowmere Setup" 120 &
    other=$!
    trap 'kill $other 2>/dev/null || true' EXIT
    status=0
    TMPDIR="$d" sh "$demo" "$build_dir" </dev/null >"$d/demo.txt" 2>&1 || status=$?
    cat "$d/demo.txt"
    [ $status = 0 ] || fail "demo status $status with another copy running"
    grep -q '^The client was not launched: another copy of the setup program is running on this machine\.$' \
        "$d/demo.txt" || fail "the demo names no reason"
    echo "passed: $case_"
    exit 0
fi

mode="" on=update
case "$case_" in
update-*) mode=${case_#update-} ;;
agent-*) mode=${case_#agent-} on=agent ;;
drip) mode=drip on=all ;;
realbound) mode=garbage ;;
slow) ;;
*) fail "unknown case $case_" ;;
esac

d="$out/$case_"
rm -rf "$d" && mkdir -p "$d/home" "$d/stage/Agent/Agent.1" "$d/web"
unset DISPLAY WAYLAND_DISPLAY
export CVN_SHARED_DATA_DIR="$d/shared" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" \
       CVN_TEMP_DIR="$d/tmp" HOME="$d/home" CVN_CLIENT_RECORD="$d/client-args.txt" \
       CVN_ERROR_REPORTER_RECORD="$d/reporter.txt" CVN_URL_OPENER=true \
       CVN_ELEVATION_HELPER="$here/../../../Tools/Demo/already-root.sh"
if [ "$case_" != realbound ]; then
    export CVN_POLL_BROKEN_SECONDS=2 CVN_POLL_BROKEN_ANSWERS=20 CVN_POLL_STILL_SECONDS=4
    # The slow agent takes longer than this to answer at all.
    [ "$case_" = slow ] || export CVN_AGENT_LOW_SPEED_SECONDS=2
fi
gatherhall="$d/shared/Gatherhall"

cp -a "$agent_app" "$d/stage/Agent/"
cp -a "$agent_app" "$d/stage/Agent/Agent.1/"
cp -a "$reporter_app" "$d/stage/Agent/"
cp -a "$client_folder" "$d/stage/Client"
{
    echo "lifetime_ms=400000"
    if [ "$case_" = slow ]; then
        # An answer every 3 s, each with a little more progress, for far
        # longer than the still bound: the update completes.
        echo "update_delay_ms=3000"
        echo "update_states=1001:10,1001:20,1001:30,1001:40,1003:50,1003:60,1003:70,1004:100"
    else
        # The agent refuses to launch the client, so no stage after the
        # broken one can end the run well: a first failed update is passed
        # over and the launch tried; the run must still come to its end.
        echo "launch_error=503"
        echo "misbehave=$mode"
        echo "misbehave_on=$on"
    fi
} >"$d/stage/Agent/Agent.script"
"$pack" create "$d/web/SetupOSX.klv" "$d/stage" >/dev/null || fail "packing the setup archive"
# Until the stand-in writes its port, the program asks a port where nothing
# listens, not the default one, where some other agent may.
(umask 0; mkdir -p "$gatherhall/Agent")
echo 9 >"$gatherhall/Agent/Agent.dat"

app="$d/web/Hollowmere Setup $$.app"
cp -a "$setup_app" "$app"
exe="$app/Contents/MacOS/Hollowmere Setup"

"$patch_service" --port 0 --port-file "$d/patch.port" --log "$d/patch.log" --build "$build" \
    --max-seconds 600 >/dev/null 2>&1 &
ps_pid=$!
agent_pids() { sed -n 's/.*"event":"start","pid":\([0-9]*\).*/\1/p' "$gatherhall"/Agent/Agent.requests.log 2>/dev/null; }
cleanup() {
    kill "$ps_pid" 2>/dev/null || true
    for p in $(agent_pids); do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
i=0
while [ ! -s "$d/patch.port" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || fail "the stand-in patch service did not start"; sleep 0.05
done
port=$(cat "$d/patch.port")

report=$(python3 "$here/run-child.py" 420 "$d/pages.txt" "$d/stderr.txt" \
    "$exe" --patchurl="http://127.0.0.1:$port/patch")
echo "run: $report"
status=$(echo "$report" | sed -n 's/.*status=\([0-9]*\).*/\1/p')
seconds=$(echo "$report" | sed -n 's/.*seconds=\([0-9]*\).*/\1/p')
maxrss_kb=$(echo "$report" | sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p')
setup_log() { cat "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log 2>/dev/null; }
requests=$(grep -c '"method"' "$gatherhall/Agent/Agent.requests.log" 2>/dev/null || echo 0)
echo "requests to the agent: $requests"

[ "$status" != 124 ] || { setup_log | tail -n 30 >&2; fail "the run did not end"; }
[ "$seconds" -lt 360 ] || fail "the run took $seconds s"
[ "$maxrss_kb" -lt 524288 ] || fail "peak memory ${maxrss_kb} KiB"
if [ "$case_" = slow ]; then
    [ "$status" = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status of a slow update"; }
    setup_log | grep -q 'Corvenal Launcher is up-to-date.' || fail "the update did not complete"
    [ -s "$CVN_CLIENT_RECORD" ] || fail "the client was not launched"
    echo "passed: $case_"
    exit 0
fi
[ "$status" != 0 ] || fail "exit status 0"
grep -q '^Error code: CVNPTS' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "no error page"; }
[ "$status" -ge 1 ] && [ "$status" -le 18 ] || fail "exit status $status is no error page's"
[ ! -s "$CVN_CLIENT_RECORD" ] || fail "the client was launched"
# The poll was given up at its bound (a drip ends each request instead).
case "$case_" in
update-*|realbound) setup_log | grep -q 'Client update' || fail "no line on the client update's end" ;;
agent-*) setup_log | grep -q 'Agent update' || fail "no line on the agent update's end" ;;
esac
case "$case_" in
update-never_done|agent-never_done) setup_log | grep -q 'update made no progress for' || fail "no line on the still bound" ;;
update-unknown_error) ;;
update-*|agent-*|realbound) setup_log | grep -q 'could not be used. The agent is lost.' || fail "no line on the broken bound" ;;
esac
echo "passed: $case_ (status $status, $seconds s, $requests requests)"
