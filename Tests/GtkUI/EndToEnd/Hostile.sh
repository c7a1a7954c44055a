#!/bin/sh
# The built setup program run as root, in install mode, over a shared folder
# that another local user (nobody) has prepared: links in place of our
# folders and files, a bundle of their own where the agent belongs, a control
# file beside the program. Each case ends with nothing written, changed or
# started outside the shared folder, and with the install done there.
# Then the modes of what the install left, and a run as an ordinary user over
# it in launcher mode.
#
# usage: Hostile.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT CRASH-SWITCH-APP
#   CASE: links, control, modes, restart or crash
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9 crash_app=${10}

[ "$(id -u)" = 0 ] || { echo "skipped: the attacker needs a second user, which only root can be"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
d="$out/$case_"
. "$here/sandbox.sh"

rm -rf "$d" && mkdir -p "$d/home" "$d/rec" "$d/elsewhere"
# The attacker's own places, and the records the stand-ins write, which an
# ordinary user's run must reach too.
chmod 0755 "$out" "$d"
chmod 0777 "$d/rec" "$d/elsewhere" "$d/home"
sandbox_env
# The crash cases run the test build of the program, the one with the switch
# that makes its worker fault.
case "$case_" in crash) setup_app=$crash_app ;; esac
stage_web_install

cleanup() { kill "${ps_pid:-}" 2>/dev/null || true; stop_agents; }
trap cleanup EXIT
start_patch_service --build "$build" --max-seconds 200

# run [as-user] EXECUTABLE: one run with the pages as text.
run() {
    status=0
    rm -f "$CVN_CLIENT_RECORD"
    "$@" --patchurl="http://127.0.0.1:$port/patch" </dev/null >"$d/pages.txt" 2>"$d/stderr.txt" || status=$?
}

# What the attacker owns outside the shared folder, with modes and content.
snapshot() { find "$d/elsewhere" -printf '%m %u %s %y %p\n' | sort; cat "$d/elsewhere"/victim* 2>/dev/null || true; }

# The install happened in the shared folder itself and started the client.
check_install() {
    [ $status = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status"; }
    ! grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "an error page"; }
    for f in "$gatherhall" "$gatherhall/Agent" "$gatherhall/Client" "$gatherhall/Setup/hollowm_enus" \
             "$gatherhall/Setup/hollowm_enus/Log"; do
        [ -d "$f" ] && [ ! -L "$f" ] || fail "$f is no folder of ours"
    done
    [ -x "$gatherhall/Agent/Agent.1/Agent.app/Contents/MacOS/Agent" ] || fail "agent not extracted"
    [ -x "$gatherhall/Client/Corvenal Launcher.1/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher" ] ||
        fail "client not extracted"
    [ ! -L "$gatherhall/Client/.agent.db" ] && grep -q '"locale":"enUS"' "$gatherhall/Client/.agent.db" ||
        fail "the client database"
    ls "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log >/dev/null 2>&1 || fail "no setup log"
    i=0
    while [ ! -s "$CVN_CLIENT_RECORD" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the client was not launched"; sleep 0.05
    done
    [ ! -e "$d/rec/planted-ran" ] || fail "the attacker's program ran"
}

case "$case_" in
links)
    # A shared tree as an earlier run left it, every folder open to all.
    mkdir -p "$d/shared" && chmod 0777 "$d/shared"
    attacker mkdir -p "$d/elsewhere/shared" "$d/elsewhere/agent" "$d/elsewhere/client" "$d/elsewhere/setup" \
        "$d/elsewhere/log"
    attacker sh -c "echo victim >'$d/elsewhere/victim'"

    # 1. The shared folder itself.
    attacker ln -s "$d/elsewhere/shared" "$gatherhall"
    before=$(snapshot)
    run "$exe"
    check_install
    [ "$(snapshot)" = "$before" ] || fail "the shared folder link was followed"
    stop_agents

    # 2. The agent, client and product folders.
    rm -rf "$gatherhall"
    attacker mkdir -p "$gatherhall/Setup"
    attacker ln -s "$d/elsewhere/agent" "$gatherhall/Agent"
    attacker ln -s "$d/elsewhere/client" "$gatherhall/Client"
    attacker ln -s "$d/elsewhere/setup" "$gatherhall/Setup/hollowm_enus"
    before=$(snapshot)
    run "$exe"
    check_install
    [ "$(snapshot)" = "$before" ] || fail "a base folder link was followed"
    grep -qF "Replacing the link at \"$gatherhall/Client\" with a folder." \
        "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log || fail "the replaced link is not logged"
    stop_agents

    # 3. Over that install: the log folder, the client database (a file we
    # replace), and the agent's bundle a link to a bundle of the attacker's,
    # whose program would leave a mark if it ran. A newer archive makes the
    # client extract again.
    rm -rf "$gatherhall/Setup/hollowm_enus/Log"
    attacker ln -s "$d/elsewhere/log" "$gatherhall/Setup/hollowm_enus/Log"
    rm -rf "$gatherhall/Client/Corvenal Launcher.1" "$gatherhall/Client/.agent.db"
    attacker ln -s "$d/elsewhere/victim" "$gatherhall/Client/.agent.db"
    attacker mkdir -p "$d/elsewhere/Agent.app/Contents/MacOS"
    cp "$agent_app/Contents/Info.plist" "$d/elsewhere/Agent.app/Contents/Info.plist"
    attacker sh -c "printf '#!/bin/sh\ntouch \"$d/rec/planted-ran\"\n' >'$d/elsewhere/Agent.app/Contents/MacOS/Agent'"
    chmod 0755 "$d/elsewhere/Agent.app/Contents/MacOS/Agent"
    rm -rf "$gatherhall/Agent/Agent.app"
    attacker ln -s "$d/elsewhere/Agent.app" "$gatherhall/Agent/Agent.app"
    before=$(snapshot)
    run "$exe"
    check_install
    [ -x "$gatherhall/Agent/Agent.app/Contents/MacOS/Agent" ] && [ ! -L "$gatherhall/Agent/Agent.app" ] ||
        fail "the agent bundle was not made afresh"
    [ "$(snapshot)" = "$before" ] || fail "a link to the log folder or a file was followed"
    ;;
control)
    # A control file beside the program, written by the attacker, names a
    # tree of the system and asks for a repair.
    mkdir -p "$d/systree/bin" && echo tool >"$d/systree/bin/tool"
    chmod 0700 "$d/systree" && chmod 0750 "$d/systree/bin" && chmod 0600 "$d/systree/bin/tool"
    before=$(find "$d/systree" -printf '%m %p\n' | sort)
    chmod 0777 "$d/web"
    control="$d/web/Hollowmere Setup $$.DEBUG"
    attacker sh -c "printf 'gtaldir=$d/systree\nagentdir=$d/systree/bin\nfixpermissions=1\n' >'$control'"
    run "$exe"
    check_install
    [ "$(find "$d/systree" -printf '%m %p\n' | sort)" = "$before" ] || fail "the system tree was changed"
    grep -q "Ignoring the control file" "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log ||
        fail "the ignored control file is not logged"
    ;;
modes)
    run "$exe"
    check_install
    # Nothing the install wrote is writable by others; only the shared
    # folders that other users' runs update are.
    find "$gatherhall" -printf '%m %y %p\n' >"$d/modes.txt"
    while read -r mode type path; do
        case "$type" in
        f) case "$mode" in *[2367]?|*[2367]) fail "writable by others: $mode $path" ;; esac ;;
        d) case "$path" in
           "$gatherhall"|"$gatherhall/Agent"|"$gatherhall/Client"|"$gatherhall/Setup"|\
           "$gatherhall/Setup/hollowm_enus"|"$gatherhall/Setup/hollowm_enus/Log")
               [ "$mode" = 1777 ] || fail "shared folder $path is $mode" ;;
           *)  [ "$mode" = 755 ] || fail "folder $path is $mode" ;;
           esac ;;
        esac
    done <"$d/modes.txt"
    for want in "755 $gatherhall/Agent/Agent.1/Agent.app/Contents/MacOS/Agent" \
                "755 $gatherhall/Client/Corvenal Launcher.1/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher" \
                "644 $gatherhall/Client/.agent.db" "644 $gatherhall/Agent/Agent.1/Agent.app/Contents/Info.plist"; do
        grep -qxF "${want%% *} f ${want#* }" "$d/modes.txt" || fail "expected mode $want"
    done
    log=$(ls "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log | head -n 1)
    grep -qxF "644 f $log" "$d/modes.txt" || fail "the setup log is not 644"

    # An ordinary user's run over that install, in launcher mode, with
    # root's agent still running, completes without a repair or an elevation.
    user_app="$d/web/Hollowmere $$.app"
    cp -a "$setup_app" "$user_app"
    export CVN_ELEVATION_HELPER=false
    run attacker "$user_app/Contents/MacOS/Hollowmere Setup"
    check_install
    log=$(ls -t "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log | head -n 1)
    ! grep -q 'Found permissions issue' "$log" || { cat "$log" >&2; fail "the user's run found its own output wrong"; }
    grep -q 'Bootstrapper Stage: LAUNCH_CLIENT' "$log" || fail "the user's run did not reach the launch"

    # Once root's agent is gone, the user's agent cannot put its port file in
    # place of root's (the sticky bit keeps root's entries root's): that run
    # needs the elevated repair and asks for it (the helper here only
    # records what it was asked, and the run hands over to that copy).
    stop_agents
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$d/rec/elevation.txt" >"$d/rec/elevate.sh"
    chmod 0755 "$d/rec/elevate.sh"
    CVN_ELEVATION_HELPER="$d/rec/elevate.sh" run attacker "$user_app/Contents/MacOS/Hollowmere Setup"
    [ $status = 0 ] && ! grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "status $status"; }
    log=$(ls -t "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log | head -n 1)
    grep -q "The agent's port file belongs to another user: only the elevated repair can replace it." "$log" ||
        fail "the blocked port file is not logged"
    grep -q -- '--fixpermissions' "$d/rec/elevation.txt" 2>/dev/null || fail "no elevated repair was asked for"
    [ "$(stat -c %u "$gatherhall/Agent/Agent.dat")" = 0 ] || fail "root's port file was replaced"
    ;;
restart)
    # A newer setup program of the attacker's where the installed copy
    # belongs: root never restarts into it.
    mkdir -p "$gatherhall/Setup" && chmod 0777 "$d/shared" "$gatherhall" "$gatherhall/Setup"
    attacker mkdir -p "$gatherhall/Setup/hollowm_enus"
    planted="$gatherhall/Setup/hollowm_enus/Hollowmere Setup.app"
    attacker cp -R "$setup_app" "$planted"
    attacker sed -i "s/1\.0\.0\.$build</1.0.0.$((build + 1))</" "$planted/Contents/Info.plist"
    attacker sh -c "printf '#!/bin/sh\ntouch \"$d/rec/planted-ran\"\n' >'$planted/Contents/MacOS/Hollowmere Setup'"
    run "$exe"
    [ ! -e "$d/rec/planted-ran" ] || fail "root started the attacker's setup program"
    check_install
    ;;
crash)
    # The error reporter that root's crash handler would start, put in the
    # agent folder by the attacker, or reached there through a link: never
    # started. Root's own copy there is (the crash itself is a test switch).
    mkdir -p "$gatherhall/Agent" && chmod 0777 "$d/shared" "$gatherhall" "$gatherhall/Agent"
    crash_run() {
        rm -f "$CVN_ERROR_REPORTER_RECORD"
        find "$d" -path '*/Errors/*Crash.txt' -delete
        CVN_TEST_WORKER_CRASH=1 run "$exe"
        [ $status != 0 ] || fail "exit status 0 after the crash"
        [ -n "$(find "$d" -path '*/Errors/*Crash.txt' | head -n 1)" ] || fail "no crash log"
    }
    attacker cp -R "$reporter_app" "$gatherhall/Agent/"
    crash_run
    [ ! -e "$CVN_ERROR_REPORTER_RECORD" ] || fail "another user's reporter ran as root"
    rm -rf "$gatherhall/Agent/Error Reporter.app"
    cp -a "$reporter_app" "$d/elsewhere/"
    attacker ln -s "$d/elsewhere/Error Reporter.app" "$gatherhall/Agent/Error Reporter.app"
    crash_run
    [ ! -e "$CVN_ERROR_REPORTER_RECORD" ] || fail "a linked reporter ran as root"
    rm -f "$gatherhall/Agent/Error Reporter.app"
    cp -a "$reporter_app" "$gatherhall/Agent/"
    crash_run
    i=0
    while [ ! -s "$CVN_ERROR_REPORTER_RECORD" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "root's own reporter was not started"; sleep 0.05
    done
    ;;
*)
    fail "unknown case $case_" ;;
esac
echo "passed: $case_"
