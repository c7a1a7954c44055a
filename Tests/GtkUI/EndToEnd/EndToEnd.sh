#!/bin/sh
# Runs the built setup program as a process against the stand-in patch
# service, agent, client and error reporter, each case in a sandbox of its own
# (shared folder, preferences and logs), with the pages rendered as text.
#
# usage: EndToEnd.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT CRASH-SWITCH-APP
#   CASE: install, launcher, failure, crash, nocrash, sigterm, fulldisk (root
#   only: a small tmpfs volume), noauth or longtoken (an agent that never
#   becomes usable), restartloop (root only: a patch service that always
#   offers a build it does not deliver). A case that cannot run here exits
#   with 77 (skipped).
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9 crash_app=${10}

fail() { echo "FAILED: $*" >&2; exit 1; }

d="$out/$case_"
rm -rf "$d" && mkdir -p "$d/home" "$d/stage/Agent/Agent.1" "$d/web"
unset DISPLAY WAYLAND_DISPLAY
export CVN_SHARED_DATA_DIR="$d/shared" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" \
       CVN_TEMP_DIR="$d/tmp" HOME="$d/home" CVN_CLIENT_RECORD="$d/client-args.txt" \
       CVN_ERROR_REPORTER_RECORD="$d/reporter.txt" CVN_URL_OPENER=true
gatherhall="$d/shared/Gatherhall"
# Running as root, the agent is started through the elevation helper, which
# has nothing to raise; as another user nothing may ask for a password.
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" = 0 ]; then
    export CVN_ELEVATION_HELPER="$here/../../../Tools/Demo/already-root.sh"
else
    export CVN_ELEVATION_HELPER=false
fi

# The setup archive: the agent (with its script) and the client.
cp -a "$agent_app" "$d/stage/Agent/"
cp -a "$agent_app" "$d/stage/Agent/Agent.1/"
cp -a "$reporter_app" "$d/stage/Agent/"
cp -a "$client_folder" "$d/stage/Client"
{
    case "$case_" in
    noauth|longtoken) echo "lifetime_ms=400000" ;;
    *) echo "lifetime_ms=30000" ;;
    esac
    [ "$case_" = failure ] && echo "launch_error=503"
    [ "$case_" = noauth ] && printf 'no_authorization=1\nport_file_private=1\n'
    [ "$case_" = longtoken ] && printf 'token_length=200\nport_file_private=1\n'
    true
} >"$d/stage/Agent/Agent.script"
case "$case_" in
install|launcher|failure|fulldisk|noauth|longtoken|restartloop)
    "$pack" create "$d/web/SetupOSX.klv" "$d/stage" >/dev/null || fail "packing the setup archive" ;;
esac

# Install mode runs the setup program under a name with "Setup" in it,
# launcher mode under another. Each run's name is its own, so that runs at
# the same time do not take each other for a second copy of the program.
app="$d/web/Hollowmere Setup $$.app"
# The crash cases run the test build of the program, the one with the switch
# that makes its worker fault.
case "$case_" in crash|nocrash) setup_app=$crash_app ;; esac
[ "$case_" = launcher ] && app="$d/web/Hollowmere $$.app"
cp -a "$setup_app" "$app"
exe="$app/Contents/MacOS/Hollowmere Setup"

# The shared folder on a volume too small for the agent.
volume=""
if [ "$case_" = fulldisk ]; then
    mkdir -p "$d/shared"
    if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=6m tmpfs "$d/shared" 2>/dev/null; then
        echo "skipped: a small tmpfs volume needs root"
        exit 77
    fi
    volume="$d/shared"
fi

ps_mode=""
if { [ "$case_" = sigterm ] || [ "$case_" = restartloop ]; } && [ "$(id -u)" != 0 ]; then
    echo "skipped: without root the install mode ends at its elevation check"
    exit 77
fi
[ "$case_" = sigterm ] && ps_mode="--mode delay --delay-ms 60000"
if [ "$case_" = restartloop ]; then
    # The download the patch service names: a signed setup archive holding
    # this same build of the setup program, served in blocks by the service.
    mkdir -p "$d/new" "$d/served"
    cp -a "$setup_app" "$d/new/Hollowmere Setup.app"
    "$pack" create "$d/new.klv" "$d/new" >/dev/null || fail "packing the new setup archive"
    openssl genrsa -out "$d/private.pem" 2048 2>/dev/null || fail "making a key"
    openssl rsa -in "$d/private.pem" -pubout -out "$d/public.pem" 2>/dev/null || fail "making a key"
    export CVN_ARCHIVE_SIGNATURE_KEY="$d/public.pem"
    python3 "$here/../../Source/Packages/Kalvo/fixtures/sign_fixture.py" \
        "$here/../../../Include/Corvenal/Kalvo/FormatConstants.h" "$d/private.pem" 0 \
        "$(wc -c <"$d/new.klv")" "" "$d/new.klv" "$d/signed.klv" || fail "signing the new setup archive"
    python3 "$here/../../Source/Packages/Streaming/make_blocks.py" "$d/signed.klv" "$d/served/setup.bin" 65536 0 ||
        fail "making the blocks"
    ps_mode="--mode undelivered --manifest /setup.mfil --static $d/served --max-requests 100000"
fi
# shellcheck disable=SC2086
"$patch_service" --port 0 --port-file "$d/patch.port" --log "$d/patch.log" --build "$build" \
    --max-seconds 400 $ps_mode >/dev/null 2>&1 &
ps_pid=$!
agent_pids() { sed -n 's/.*"event":"start","pid":\([0-9]*\).*/\1/p' "$gatherhall"/Agent/Agent.requests.log 2>/dev/null; }
cleanup() {
    kill "$ps_pid" 2>/dev/null || true
    for p in $(agent_pids); do kill "$p" 2>/dev/null || true; done
    [ -z "$volume" ] || umount -l "$volume" 2>/dev/null || true
}
trap cleanup EXIT
i=0
while [ ! -s "$d/patch.port" ]; do
    i=$((i + 1)); [ $i -lt 100 ] || fail "the stand-in patch service did not start"; sleep 0.05
done
port=$(cat "$d/patch.port")
if [ "$case_" = restartloop ]; then
    # Names in the manifest are relative to the shared folder.
    printf 'version=2\nserver=s\nlocation=http://127.0.0.1:%s/\ncandeactivate=0\nmaxretry=5\n' "$port" >"$d/served/setup.mfil"
    printf 'transport=t0\nmd5size=65536\nsplitsize=0\nfile=Setup/hollowm_enus/SetupOSX.klv\nname=setup.bin\n' \
        >>"$d/served/setup.mfil"
    printf 'size=%s\nfileversion=1\nflags=2\ntransportitem=t0\n' "$(wc -c <"$d/signed.klv")" >>"$d/served/setup.mfil"
fi

# run [SECONDS [ARGS...]]: runs the program to its end (killed after SECONDS,
# 180 by default); sets status, seconds and maxrss_kb (the program's peak
# resident size).
run() {
    limit=${1:-180}
    [ $# -gt 0 ] && shift
    report=$(python3 "$here/run-child.py" "$limit" "$d/pages.txt" "$d/stderr.txt" \
        "$exe" --patchurl="http://127.0.0.1:$port/patch" "$@")
    status=$(echo "$report" | sed -n 's/.*status=\([0-9]*\).*/\1/p')
    seconds=$(echo "$report" | sed -n 's/.*seconds=\([0-9]*\).*/\1/p')
    maxrss_kb=$(echo "$report" | sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p')
    echo "run: $report"
}

setup_log() { cat "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log 2>/dev/null; }

check_stages() {
    for stage in CHECK_PERMISSIONS CHECK_RUNNING_INSTANCE CHECK_ELEVATION UPDATE_BOOTSTRAPPER EXTRACT_AGENT \
                 START_AGENT CHECK_CLIENT EXTRACT_CLIENT INSTALL_CLIENT LAUNCH_CLIENT; do
        setup_log | grep -q "Bootstrapper Stage: $stage" || fail "no $stage line in the setup log"
    done
}

check_folders() {
    [ -x "$gatherhall/Agent/Agent.1/Agent.app/Contents/MacOS/Agent" ] || fail "agent not extracted"
    [ -x "$gatherhall/Client/Corvenal Launcher.1/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher" ] ||
        fail "client not extracted"
    grep -q '"locale":"enUS"' "$gatherhall/Client/.agent.db" || fail "the client database has no locale"
    ! ls -a "$gatherhall/Agent" "$gatherhall/Client" | grep -q '\.temp$\|\.trash$' || fail "temporary names left"
}

# The client's arguments, one per line, as the stand-in recorded them.
wait_client() {
    i=0
    while [ ! -s "$CVN_CLIENT_RECORD" ]; do
        i=$((i + 1)); [ $i -lt 100 ] || fail "the client was not launched"; sleep 0.05
    done
}

case "$case_" in
install)
    run
    [ $status = 0 ] || fail "exit status $status"
    check_stages
    check_folders
    wait_client
    printf '%s\n' --install "--tomepath=$app/Contents/Resources/Installer Tome 1.KLV" --game=hollowm_enus --webinstall "" |
        cmp -s - "$CVN_CLIENT_RECORD" || { cat "$CVN_CLIENT_RECORD" >&2; fail "client arguments"; }
    grep -q "Bootstrapper Stage: UPDATE_AGENT" "$d/shared/Gatherhall/Setup/hollowm_enus/Log/"Setup-*.log ||
        fail "no agent update in install mode"
    ;;
launcher)
    run
    [ $status = 0 ] || fail "exit status $status"
    check_stages
    check_folders
    wait_client
    printf '%s\n' "--gamepath=$d/web/" --game=hollowm_enus "" | cmp -s - "$CVN_CLIENT_RECORD" ||
        { cat "$CVN_CLIENT_RECORD" >&2; fail "client arguments"; }
    ;;
failure)
    run
    # The error page's code is the exit status.
    [ $status = 12 ] || fail "exit status $status on the error page of code 12"
    grep -qx '== Hollowmere Setup ==' "$d/pages.txt" || fail "no window title"
    grep -q '^Error code: CVNPTS0000C$' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "no error code"; }
    grep -q 'Please click the link below' "$d/pages.txt" || fail "no error text"
    [ ! -s "$CVN_CLIENT_RECORD" ] || fail "the client was launched"
    ;;
crash|nocrash)
    # The reporter lies in the agent folder, as an earlier install left it.
    mkdir -p "$gatherhall/Agent" && cp -a "$reporter_app" "$gatherhall/Agent/"
    [ "$case_" = nocrash ] && rm "$app/Contents/Info.plist"
    CVN_TEST_WORKER_CRASH=1 run
    if [ "$case_" = crash ]; then
        [ $status = 1 ] || fail "exit status $status after the crash"
        log=$(find "$d" -path '*/Errors/*Crash.txt' | head -n 1)
        [ -n "$log" ] || fail "no crash log"
        grep -q 'EXC_BAD_ACCESS' "$log" || fail "the crash log names no exception"
        i=0
        while [ ! -s "$CVN_ERROR_REPORTER_RECORD" ]; do
            i=$((i + 1)); [ $i -lt 100 ] || fail "the error reporter was not started"; sleep 0.05
        done
        [ "$(cat "$CVN_ERROR_REPORTER_RECORD")" = "$log" ] || fail "the reporter got another path"
    else
        # Without a readable build number no handler is installed: the fault kills the process.
        [ $status -ne 0 ] && [ $status -ne 1 ] || fail "exit status $status without a handler"
        [ -z "$(find "$d" -path '*/Errors/*Crash.txt')" ] || fail "a crash log without a handler"
        [ ! -e "$CVN_ERROR_REPORTER_RECORD" ] || fail "the reporter ran without a handler"
    fi
    ;;
sigterm)
    # Stopped by a signal while it waits for the patch service.
    "$exe" --patchurl="http://127.0.0.1:$port/patch" </dev/null >"$d/pages.txt" 2>"$d/stderr.txt" &
    pid=$!
    i=0
    while ! grep -q 'Bootstrapper Stage: UPDATE_BOOTSTRAPPER' "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 1200 ] || { kill -9 $pid; fail "the program did not reach its update check"; }
        sleep 0.05
    done
    kill -TERM $pid
    status=0
    wait $pid || status=$?
    [ $status = 143 ] || fail "exit status $status after SIGTERM"
    [ ! -s "$CVN_CLIENT_RECORD" ] || fail "the client was launched"
    ;;
fulldisk)
    run 120
    [ $status = 16 ] || { cat "$d/pages.txt" >&2; fail "exit status $status on a full disk"; }
    grep -q '^Error code: CVNPTS0000G$' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "no disk-full error page"; }
    grep -q "Not enough space on the disk to extract into \"$gatherhall/Agent\"" "$d/pages.txt" ||
        grep -q "($gatherhall/Agent)" "$d/pages.txt" || fail "the error names no folder"
    setup_log | grep -q "Not enough space on the disk to extract into \"$gatherhall/Agent\"." ||
        fail "the setup log names no folder"
    [ "$(setup_log | grep -c 'Bootstrapper Stage: EXTRACT_AGENT')" -le 3 ] || fail "the extraction was retried again and again"
    ! ls -a "$gatherhall/Agent" 2>/dev/null | grep -q '\.temp$\|\.trash$' || fail "half-unpacked files left"
    [ ! -e "$gatherhall/Agent/Agent.app" ] || fail "a half-installed agent is in place"
    [ "$maxrss_kb" -lt 1048576 ] || fail "peak memory ${maxrss_kb} KiB"
    # Space freed: a rerun installs everything.
    mount -o remount,size=256m "$volume" || fail "could not grow the volume"
    run
    [ $status = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status after space was freed"; }
    check_folders
    wait_client
    ;;
noauth|longtoken)
    # An agent whose answers carry no usable authorization: the recovery is
    # bounded and the run ends with the agent-launch error.
    run 400
    [ $status = 7 ] || { cat "$d/pages.txt" >&2; fail "exit status $status"; }
    [ "$seconds" -lt 360 ] || fail "the run took $seconds s"
    starts=$(agent_pids | wc -l)
    [ "$starts" -ge 1 ] && [ "$starts" -le 6 ] || fail "$starts agents were started"
    [ "$(setup_log | grep -c 'Bootstrapper Stage: START_AGENT')" -le 4 ] || fail "START_AGENT ran again and again"
    [ ! -s "$CVN_CLIENT_RECORD" ] || fail "the client was launched"
    ;;
restartloop)
    # Every copy that asks finds a newer build than it is. The first starts
    # as a copy that an installed one handed over to so that it patches
    # itself (with a download named): each such copy asks again, and the
    # next copy gets the same options. The run is followed across the
    # copies it restarts into, to the end of the last one.
    report=$(python3 "$here/run-child.py" --chain "Hollowmere Setup" 300 "$d/pages.txt" "$d/stderr.txt" \
        "$exe" --patchurl="http://127.0.0.1:$port/patch" --mfilurl="http://127.0.0.1:$port/setup.mfil")
    echo "run: $report"
    status=$(echo "$report" | sed -n 's/.*status=\([0-9]*\).*/\1/p')
    last=$(echo "$report" | sed -n 's/.*last=\([0-9a-z]*\).*/\1/p')
    # The first copy handed over; the last one launched the client.
    [ "$status" = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status of the first copy"; }
    [ "$last" = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $last of the last copy"; }
    # Each start of the program opens a setup log of its own.
    starts=$(setup_log | grep -c 'Bootstrapper Stage: CHECK_PERMISSIONS')
    [ "$starts" -ge 2 ] && [ "$starts" -le 6 ] || fail "the setup program started $starts times"
    setup_log | grep -q 'Setup has restarted 4 times in a row. Continuing with the running copy.' ||
        fail "no line for the restart bound in the setup log"
    check_folders
    wait_client
    ;;
*)
    fail "unknown case $case_" ;;
esac
echo "passed: $case_"
