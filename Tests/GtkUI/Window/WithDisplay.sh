#!/bin/sh
# Runs a command on a virtual display of its own: the server picks a free
# number and tells it once it accepts connections, so parallel runs never race
# for one.
# usage: WithDisplay.sh XVFB OUTPUT-FOLDER COMMAND [ARGUMENTS...]
set -eu
xvfb=$1 out=$2
shift 2
rm -rf "$out" && mkdir -p "$out"
"$xvfb" -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
deadline=$(($(date +%s) + 60))
while [ ! -s "$out/display" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.1; done
[ -s "$out/display" ] || { echo "the virtual display did not start" >&2; cat "$out/xvfb.err" >&2; exit 1; }
DISPLAY=":$(head -n 1 "$out/display")" NO_AT_BRIDGE=1 "$@"
