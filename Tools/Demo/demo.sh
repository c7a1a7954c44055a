#!/bin/sh
# Runs the built setup program end to end in a fresh sandbox folder: the
# shared folder, preferences, temporary files and logs all lie inside it. The
# setup program talks to the stand-in patch service; its archive carries the
# stand-in agent, error reporter and launcher client.
#
# As root it runs in install mode ("Hollowmere Setup.app"); as an ordinary
# user it runs in launcher mode (the same program as "Hollowmere.app"), which
# needs no administrator rights, and the elevation helper is switched off so
# that nothing can ask for a password.
#
# usage: demo.sh BUILD-FOLDER [ARCHIVE] [PATCH-URL]
#   ARCHIVE    another setup archive to run with (default: the built SetupOSX.klv)
#   PATCH-URL  another patch-service address (default: the stand-in's)
set -eu
build=$1 archive=${2:-} patch_url=${3:-}
web="$build/WebInstall"
[ -x "$web/Hollowmere Setup.app/Contents/MacOS/Hollowmere Setup" ] || { echo "not built: $web" >&2; exit 1; }
[ -n "$archive" ] || archive="$web/SetupOSX.klv"
[ -f "$archive" ] || { echo "no setup archive: $archive" >&2; exit 1; }

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/hollowmere-demo-XXXXXX")
mkdir -p "$sandbox/home" "$sandbox/download"
[ -n "${XAUTHORITY:-}" ] || [ ! -e "$HOME/.Xauthority" ] || export XAUTHORITY="$HOME/.Xauthority"
export CVN_SHARED_DATA_DIR="$sandbox/shared" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" \
       CVN_TEMP_DIR="$sandbox/tmp" HOME="$sandbox/home" CVN_CLIENT_RECORD="$sandbox/client-launch.txt" \
       CVN_ERROR_REPORTER_RECORD="$sandbox/error-reporter.txt"

if [ "$(id -u)" = 0 ]; then
    mode="install mode" app="$sandbox/download/Hollowmere Setup.app"
    # Already root: the elevated start of the agent has nothing to raise.
    export CVN_ELEVATION_HELPER="$(cd "$(dirname "$0")" && pwd)/already-root.sh"
else
    mode="launcher mode" app="$sandbox/download/Hollowmere.app"
    export CVN_ELEVATION_HELPER=false
fi
cp -a "$web/Hollowmere Setup.app" "$app"
cp "$archive" "$sandbox/download/SetupOSX.klv"

ps_pid=
if [ -z "$patch_url" ]; then
    "$build/Tools/PatchService/StandInPatchService" --port 0 --port-file "$sandbox/patch.port" \
        --log "$sandbox/patch-requests.log" --build "$(cat "$web/setup-build.txt")" --max-seconds 600 \
        >/dev/null 2>&1 &
    ps_pid=$!
    i=0
    while [ ! -s "$sandbox/patch.port" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.05; done
    patch_url="http://127.0.0.1:$(cat "$sandbox/patch.port")/patch"
fi
cleanup() {
    [ -z "$ps_pid" ] || kill "$ps_pid" 2>/dev/null || true
    for p in $(sed -n 's/.*"event":"start","pid":\([0-9]*\).*/\1/p' \
                   "$sandbox"/shared/Gatherhall/Agent/Agent.requests.log 2>/dev/null); do
        kill "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

# The stand-in agent reads its script beside its bundle: let the client's
# update take a few seconds, so the progress page has time to show.
g="$sandbox/shared/Gatherhall"
(umask 0; mkdir -p "$g/Agent")
steps=1001:0
i=1
while [ $i -le 40 ]; do steps="$steps,1003:$((i * 5 / 2))"; i=$((i + 1)); done
echo "update_states=$steps,1004:100" >"$g/Agent/Agent.script"

echo "Sandbox: $sandbox"
echo "Running the setup program in $mode against $patch_url"
status=0
"$app/Contents/MacOS/Hollowmere Setup" --patchurl="$patch_url" || status=$?
sleep 0.5

echo
echo "The setup program ended with status $status."
echo "Agent folder:  $g/Agent"; ls "$g/Agent" 2>/dev/null | sed 's/^/    /'
echo "Client folder: $g/Client"; ls -A "$g/Client" 2>/dev/null | sed 's/^/    /'
[ -f "$g/Client/.agent.db" ] && echo "Client database: $(cat "$g/Client/.agent.db")"
if [ -s "$CVN_CLIENT_RECORD" ]; then
    echo "The agent launched the client with:"; sed '/^$/d; s/^/    /' "$CVN_CLIENT_RECORD"
else
    # Why, as the setup log and the exit status tell it.
    said() {
        for log in "$g"/Setup/*/Log/Setup-*.log; do
            [ -f "$log" ] && grep -q "$1" "$log" && return 0
        done
        return 1
    }
    if said 'Another instance of Corvenal Setup is running'; then
        reason="another copy of the setup program is running on this machine"
    elif said 'Failed to check if another instance of Corvenal Setup is running'; then
        reason="the running programs could not be listed to check for another copy"
    elif said 'Bootstrapper Stage: TRIGGER_RESTART' && [ $status = 0 ]; then
        reason="the run handed over to another copy of the setup program"
    elif [ $status -ge 1 ] && [ $status -le 18 ]; then
        reason="the run ended on the error page with error code $status"
    elif [ $status -gt 128 ]; then
        reason="the setup program was stopped by signal $((status - 128))"
    else
        reason="the setup program ended with status $status before the launch"
    fi
    echo "The client was not launched: $reason."
fi
echo "Setup log (its stage lines):"
for log in "$g"/Setup/*/Log/Setup-*.log; do
    [ -f "$log" ] || continue
    echo "    $log"
    sed -n 's/.* - Bootstrapper Stage: /        /p' "$log"
done
exit $status
