# The pieces every root-against-another-user script shares, sourced after
# d, here, setup_app, agent_app, reporter_app, client_folder and pack are set:
# the sandbox's environment, the web install, the stand-in patch service and
# the agents a run left behind.

fail() { echo "FAILED: $*" >&2; exit 1; }
attacker() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }

# Every folder of a run inside $d; root's runs elevate with the helper for a
# run that already has the rights.
sandbox_env() {
    unset DISPLAY WAYLAND_DISPLAY
    export CVN_SHARED_DATA_DIR="$d/shared" XDG_CONFIG_HOME="$d/home/config" XDG_DATA_HOME="$d/home/data" \
           CVN_TEMP_DIR="$d/home/tmp" HOME="$d/home" CVN_CLIENT_RECORD="$d/rec/client-args.txt" \
           CVN_ERROR_REPORTER_RECORD="$d/rec/reporter.txt" CVN_URL_OPENER=true
    export CVN_ELEVATION_HELPER="$here/../../../Tools/Demo/already-root.sh"
    gatherhall="$d/shared/Gatherhall"
}

# The setup archive packed with the stand-ins, and the program ($app, $exe)
# beside it, writable by root alone.
stage_web_install() {
    mkdir -p "$d/stage/Agent/Agent.1" "$d/web"
    cp -a "$agent_app" "$d/stage/Agent/"
    cp -a "$agent_app" "$d/stage/Agent/Agent.1/"
    cp -a "$reporter_app" "$d/stage/Agent/"
    cp -a "$client_folder" "$d/stage/Client"
    echo "lifetime_ms=30000" >"$d/stage/Agent/Agent.script"
    "$pack" create "$d/web/SetupOSX.klv" "$d/stage" >/dev/null || fail "packing the setup archive"
    app="$d/web/Hollowmere Setup $$.app"
    cp -a "$setup_app" "$app"
    chmod -R go-w "$d/web"
    exe="$app/Contents/MacOS/Hollowmere Setup"
}

# start_patch_service ARGS...: the stand-in patch service on a loopback port
# ($port, $ps_pid).
start_patch_service() {
    "$patch_service" --port 0 --port-file "$d/patch.port" --log "$d/patch.log" "$@" >/dev/null 2>&1 &
    ps_pid=$!
    i=0
    while [ ! -s "$d/patch.port" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the stand-in patch service did not start"; sleep 0.05
    done
    port=$(cat "$d/patch.port")
}

agent_pids() { sed -n 's/.*"event":"start","pid":\([0-9]*\).*/\1/p' "$gatherhall"/Agent/Agent.requests.log 2>/dev/null; }
# The agents the runs started, also one that could not add its start to
# another user's request log (found by its path), each waited for.
stop_agents() {
    pkill -f "$gatherhall/Agent/" 2>/dev/null || true
    for p in $(agent_pids); do kill "$p" 2>/dev/null || true; done
    for p in $(agent_pids); do
        i=0
        while kill -0 "$p" 2>/dev/null; do i=$((i + 1)); [ $i -lt 1200 ] || break; sleep 0.05; done
    done
}
