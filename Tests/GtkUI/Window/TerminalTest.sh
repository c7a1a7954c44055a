#!/bin/sh
# The pages as text when no display can be opened: the progress line while the
# worker runs, then the error page, which ends with the end of input.
# usage: TerminalTest.sh HARNESS OUTPUT-FOLDER
set -eu
harness=$1 out=$2
rm -rf "$out" && mkdir -p "$out/home"
unset DISPLAY WAYLAND_DISPLAY
export CVN_SHARED_DATA_DIR="$out/shared" XDG_CONFIG_HOME="$out/config" XDG_DATA_HOME="$out/data" \
       CVN_TEMP_DIR="$out/tmp" HOME="$out/home"

CVN_HARNESS_READY_MS=2500 timeout 120 "$harness" --lang=enUS </dev/null >"$out/progress.out"
grep -qx '== Hollowmere Setup ==' "$out/progress.out"
grep -q ' \[[#-]*\] *[0-9]*%$' "$out/progress.out"

# The error page's code is the exit status.
status=0
CVN_HARNESS_ERROR=5 CVN_HARNESS_ERROR_MS=1500 timeout 120 "$harness" --lang=frFR </dev/null >"$out/error.out" || status=$?
[ $status = 5 ] || { echo "exit status $status after error 5" >&2; exit 1; }
grep -qx '== Hollowmere Setup ==' "$out/error.out"
grep -q 'CVNPTS00005' "$out/error.out"
grep -q 'The scripted worker failed.' "$out/error.out"

# Quit (SIGINT) once the progress page shows: the run ends about a second
# later, with the status of the signal.
timeout 120 "$harness" </dev/null >"$out/quit.out" &
pid=$!
deadline=$(($(date +%s) + 60))
until grep -q ' \[[#-]*\] *[0-9]*%$' "$out/quit.out" || [ "$(date +%s)" -ge "$deadline" ]; do sleep 0.1; done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ $status = 130 ] || { echo "exit status $status after SIGINT" >&2; exit 1; }
grep -q ' \[[#-]*\] *[0-9]*%$' "$out/quit.out"
