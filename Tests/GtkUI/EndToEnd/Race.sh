#!/bin/sh
# The built setup program run as root while another local user (nobody)
# races it in the shared folder: names swapped for links at root's first open
# of them, FIFOs where root reads, names exchanged during a repair, names
# that would forge log lines. Then ordinary users' runs one after another.
# Each case ends with nothing written, removed or changed outside the shared
# folder, and with the run over (status and page).
#
# usage: Race.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT RACER
#   CASE: logswap, fifo, exchange, logfile, linebreak or users
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9
racer=${10}

[ "$(id -u)" = 0 ] || { echo "skipped: the attacker needs a second user, which only root can be"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
# A second ordinary user, for runs of two users one after the other.
other_user() { setpriv --reuid=65533 --regid=65533 --clear-groups -- "$@"; }

here=$(cd "$(dirname "$0")" && pwd)
d="$out/$case_"
. "$here/sandbox.sh"

rm -rf "$d" && mkdir -p "$d/home" "$d/rec" "$d/elsewhere" "$d/shared"
chmod 0755 "$out" "$d"
chmod 0777 "$d/rec" "$d/elsewhere" "$d/home"
# The system's shared data folder, as /tmp is.
chmod 1777 "$d/shared"
sandbox_env
logdir="$gatherhall/Setup/hollowm_enus/Log"
stage_web_install
user_app="$d/web/Hollowmere $$.app"
cp -a "$setup_app" "$user_app"
chmod -R go-w "$user_app"
user_exe="$user_app/Contents/MacOS/Hollowmere Setup"

racer_pids=""
stop_racers() { for p in $racer_pids; do kill "$p" 2>/dev/null || true; done; racer_pids=""; }
restore=""
cleanup() {
    kill "${ps_pid:-}" 2>/dev/null || true
    stop_racers
    stop_agents
    [ -z "$restore" ] || sysctl -q -w fs.protected_hardlinks="$restore" || true
}
trap cleanup EXIT
start_patch_service --build "$build" --max-seconds 250

# run [as-user] EXECUTABLE [OPTION...]: one run with the pages as text. A run
# that has not ended after three minutes has hung (its stages have bounds of
# their own well below that).
run() {
    status=0
    rm -f "$CVN_CLIENT_RECORD"
    case "$1" in
    attacker) shift; set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@" ;;
    other_user) shift; set -- setpriv --reuid=65533 --regid=65533 --clear-groups -- "$@" ;;
    esac
    timeout -k 10 180 "$@" --patchurl="http://127.0.0.1:$port/patch" </dev/null >"$d/pages.txt" 2>"$d/stderr.txt" ||
        status=$?
    [ $status != 124 ] && [ $status != 137 ] || fail "the run hung"
}
# The run ended: with status 0 and no error page, or on an error page.
check_ended() {
    if [ $status = 0 ]; then
        ! grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "status 0 with an error page"; }
    else
        grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "status $status without an error page"; }
    fi
}
check_install() {
    [ $status = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status"; }
    check_ended
    [ -x "$gatherhall/Agent/Agent.1/Agent.app/Contents/MacOS/Agent" ] || fail "agent not extracted"
    i=0
    while [ ! -s "$CVN_CLIENT_RECORD" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the client was not launched"; sleep 0.05
    done
}
newest_log() { ls -t "$logdir"/Setup-*.log 2>/dev/null | head -n 1; }
# What lies outside the shared folder, with owners, modes and contents.
snapshot() {
    find "$d/elsewhere" -printf '%m %u %s %y %p\n' | sort
    find "$d/elsewhere" -type f -exec cat {} + 2>/dev/null || true
}
# Starts the racer as the attacker and waits until its watch is set.
start_racer() {
    ready=$1; shift
    rm -f "$ready"
    attacker "$racer" "$@" >"$d/racer.$$.$(date +%s%N).txt" 2>&1 &
    racer_pids="$racer_pids $!"
    i=0
    while [ ! -e "$ready" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the racer did not start"; sleep 0.05
    done
}

case "$case_" in
logswap)
    # The attacker made the product's folders before root's first run, and
    # keeps twelve old logs of its own where its link will point. At each
    # open of Log by root the folder is renamed aside and a link put there.
    attacker mkdir -p "$logdir" "$d/elsewhere/log"
    attacker chmod 0777 "$gatherhall" "$gatherhall/Setup" "$gatherhall/Setup/hollowm_enus" "$logdir"
    for n in 01 02 03 04 05 06 07 08 09 10 11 12; do
        attacker sh -c "echo old >'$d/elsewhere/log/Setup-201001$n-120000000.log'"
    done
    before=$(snapshot)
    start_racer "$d/rec/ready" swap-on-open "$logdir" "$d/elsewhere/log" "$d/rec/ready" 5
    run "$exe"
    stop_racers
    [ "$(snapshot)" = "$before" ] || { snapshot >&2; fail "root wrote, removed or changed the link's target"; }
    check_install
    [ -d "$logdir" ] && [ ! -L "$logdir" ] || fail "no log folder of root's"
    # Root's log is in a folder of root's, wherever the swaps left it.
    log=$(find "$gatherhall/Setup/hollowm_enus" -name 'Setup-*.log' -user root | head -n 1)
    [ -n "$log" ] || fail "no setup log of root's"
    grep -q 'reporting for duty!' "$log" || fail "the log has no first line"
    grep -q 'Bootstrapper Stage: LAUNCH_CLIENT' "$log" || fail "the log does not reach the launch"
    ;;
fifo)
    # FIFOs where root reads before and after the log exists: the agent's
    # port file and the property lists of the error reporter and of the
    # installed setup program. No one writes into them: an open that waits
    # for a writer never returns.
    attacker mkdir -p "$gatherhall/Agent/Error Reporter.app/Contents" \
        "$gatherhall/Setup/hollowm_enus/Hollowmere Setup.app/Contents"
    attacker chmod 0777 "$gatherhall" "$gatherhall/Agent" "$gatherhall/Setup" "$gatherhall/Setup/hollowm_enus"
    attacker mkfifo -m 0666 "$gatherhall/Agent/Agent.dat" \
        "$gatherhall/Agent/Error Reporter.app/Contents/Info.plist" \
        "$gatherhall/Setup/hollowm_enus/Hollowmere Setup.app/Contents/Info.plist"
    run "$exe"
    check_ended
    check_install
    [ ! -p "$gatherhall/Agent/Agent.dat" ] || fail "the agent's port file is still a FIFO"
    # The same FIFOs met by an ordinary user's run over root's install.
    stop_agents
    rm -rf "$gatherhall/Agent/Error Reporter.app" "$gatherhall/Agent/Agent.dat"
    attacker mkdir -p "$gatherhall/Agent/Error Reporter.app/Contents"
    attacker mkfifo -m 0666 "$gatherhall/Agent/Agent.dat" "$gatherhall/Agent/Error Reporter.app/Contents/Info.plist"
    export CVN_ELEVATION_HELPER=false
    run attacker "$user_exe"
    check_ended
    ;;
exchange)
    # A root-only file elsewhere, and in a folder of the attacker's inside
    # the shared tree pairs of names: a file of the attacker's that the
    # repair would open up, and a hard link to the root-only file. The
    # attacker exchanges each pair all the time while root repairs the tree.
    restore=$(cat /proc/sys/fs/protected_hardlinks)
    sysctl -q -w fs.protected_hardlinks=0 2>/dev/null ||
        { restore=""; echo "skipped: fs.protected_hardlinks cannot be set to 0 here"; exit 77; }
    mkdir -p "$d/secret" && chmod 0711 "$d/secret"
    for n in 1 2 3 4 5 6 7 8; do echo "secret $n" >"$d/secret/file$n"; chmod 0600 "$d/secret/file$n"; done
    run "$exe"
    check_install
    stop_agents
    attacker mkdir "$gatherhall/Agent/race"
    for n in 1 2 3 4 5 6 7 8; do
        attacker sh -c "echo mine >'$gatherhall/Agent/race/a$n' && chmod 0000 '$gatherhall/Agent/race/a$n'"
        attacker ln "$d/secret/file$n" "$gatherhall/Agent/race/b$n" || fail "no hard link with protected_hardlinks=0"
    done
    sysctl -q -w fs.protected_hardlinks="$restore"
    restore=""
    for n in 1 2 3 4 5 6 7 8; do
        start_racer "$d/rec/ready$n" exchange "$gatherhall/Agent/race/a$n" "$gatherhall/Agent/race/b$n" \
            "$d/rec/ready$n" "$d/rec/stop"
    done
    for round in 1 2 3; do
        run "$exe" --fixpermissions
        for n in 1 2 3 4 5 6 7 8; do
            [ "$(stat -c %a "$d/secret/file$n")" = 600 ] || fail "the repair changed root's file $n (round $round)"
        done
        check_ended
        stop_agents
    done
    touch "$d/rec/stop"
    # The first repair meets the racing names and refuses them; before it
    # registers the client, that run removes the other user's folder.
    logs=$(ls "$logdir"/Setup-*.log)
    grep -q 'Fix permissions is set' $logs || fail "no repair ran"
    grep -q "Failed to repair the permission of the path \"$gatherhall/Agent/race/[ab]" $logs ||
        fail "the refused entries are not logged"
    [ ! -e "$gatherhall/Agent/race" ] || fail "the other user's folder is still in the agent folder"
    ;;
logfile)
    # A plain file of the attacker's where the log folder belongs, over an
    # install with one folder of an odd mode: no check or repair of the
    # whole tree follows (root removes the file; an ordinary run goes on
    # without a log).
    run "$exe"
    check_install
    stop_agents
    mkdir -m 0555 "$gatherhall/Client/odd"
    rm -rf "$logdir"
    attacker sh -c "echo mine >'$logdir'"
    find "$gatherhall" ! -path "$logdir*" -printf '%m %u %p\n' | sort >"$d/modes.before"
    run "$exe"
    find "$gatherhall" ! -path "$logdir*" -printf '%m %u %p\n' | sort >"$d/modes.after"
    diff "$d/modes.before" "$d/modes.after" >&2 || fail "the tree's modes changed"
    check_install
    [ -d "$logdir" ] && [ ! -L "$logdir" ] && [ "$(stat -c %u "$logdir")" = 0 ] || fail "no log folder of root's"
    log=$(newest_log)
    grep -q "Removing \"$logdir\": it stands where a folder belongs." "$log" || fail "the removed file is not logged"
    ! grep -q 'repair' "$log" || { cat "$log" >&2; fail "a repair ran"; }
    # The same file met by an ordinary user's run (with root's agent).
    rm -rf "$logdir"
    attacker sh -c "echo mine >'$logdir'"
    export CVN_ELEVATION_HELPER=false
    run other_user "$user_exe"
    check_install
    [ "$(stat -c %a "$gatherhall/Client/odd")" = 555 ] || fail "the user's run repaired the tree"
    [ -f "$logdir" ] || fail "the user's run removed another user's file"
    ;;
linebreak)
    # Names whose line breaks would start log lines of the attacker's: a
    # leftover that root removes and an entry the repair walk reports.
    run "$exe"
    check_install
    stop_agents
    forged='FORGED - Bootstrapper Stage: LAUNCH_CLIENT'
    nl='
'
    attacker mkdir "$gatherhall/Agent/x$nl$forged$nl.temp"
    attacker sh -c "echo x >'$gatherhall/Client/y$nl$forged 2$nl'"
    run "$exe" --fixpermissions
    check_install
    log=$(newest_log)
    ! grep -q "^$forged" "$log" || { cat "$log" >&2; fail "a forged line in the log"; }
    grep -qF "Removed the leftover \"$gatherhall/Agent/x?$forged?.temp\"." "$log" || { cat "$log" >&2; fail "the leftover's line"; }
    grep -qF "the permission of the path \"$gatherhall/Client/y?$forged 2?\"" "$log" ||
        { cat "$log" >&2; fail "the walk's line"; }
    ;;
users)
    # Two ordinary users' launcher-mode runs one after the other, without
    # a root install: the second finds the first one's folders and agent.
    export CVN_ELEVATION_HELPER=false
    run other_user "$user_exe"
    check_install
    [ "$(stat -c '%a %u' "$gatherhall/Agent")" = "1777 65533" ] || fail "the first user's shared folder"
    # The first user's agent is no agent for the second, and the second's own
    # agent cannot publish its port over the first one's port file, which the
    # sticky bit keeps theirs: this run needs the elevated repair, and asks
    # for it (the helper here only records what it was asked).
    stop_agents
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$d/rec/elevation.txt" >"$d/rec/elevate.sh"
    chmod 0755 "$d/rec/elevate.sh"
    CVN_ELEVATION_HELPER="$d/rec/elevate.sh" run attacker "$user_exe"
    check_ended
    log=$(ls -t "$logdir"/Setup-*.log | head -n 1)
    [ "$(stat -c %u "$log")" = 65534 ] || fail "the second user's log is not its own"
    grep -q "The agent's port file belongs to another user: only the elevated repair can replace it." "$log" ||
        fail "the blocked port file is not logged"
    grep -q -- '--fixpermissions' "$d/rec/elevation.txt" 2>/dev/null || fail "no elevated repair was asked for"
    # Nothing of the first user's was removed by the second.
    [ "$(find "$gatherhall" ! -user 65533 ! -user 65534 | head -n 1)" = "" ] || fail "entries of a third owner"
    [ -n "$(find "$logdir" -name 'Setup-*.log' -user 65533)" ] || fail "the first user's log is gone"
    # A root run over both takes the shared folders over and completes.
    stop_agents
    export CVN_ELEVATION_HELPER="$here/../../../Tools/Demo/already-root.sh"
    run "$exe"
    check_install
    [ "$(stat -c '%a %u' "$gatherhall/Agent")" = "1777 0" ] || fail "root did not take the agent folder over"
    ;;
*)
    fail "unknown case $case_" ;;
esac
echo "passed: $case_"
