#!/bin/sh
# Runs the window under a virtual display (xvfb-run): waits for the window
# titled "Hollowmere Setup" to show its progress page, takes a screenshot,
# then checks that an error shows the error page.
# usage: WindowTest.sh HARNESS SCREENSHOT-TOOL OUTPUT-FOLDER
set -eu
harness=$1 shot=$2 out=$3
rm -rf "$out" && mkdir -p "$out"
export CVN_SHARED_DATA_DIR="$out/shared" XDG_CONFIG_HOME="$out/config" XDG_DATA_HOME="$out/data" \
       CVN_TEMP_DIR="$out/tmp" HOME="$out/home" NO_AT_BRIDGE=1
mkdir -p "$HOME"

# wait_role ROLE: the window's title and page, within ten seconds
wait_role() {
    i=0
    while [ $i -lt 100 ]; do
        if xprop -name "Hollowmere Setup" WM_NAME WM_WINDOW_ROLE 2>/dev/null >"$out/props" &&
           grep -q "WM_WINDOW_ROLE(STRING) = \"$1\"" "$out/props"; then
            grep -q 'WM_NAME(.*) = "Hollowmere Setup"' "$out/props"
            return 0
        fi
        i=$((i + 1))
        sleep 0.1
    done
    echo "no window with the $1 page" >&2
    cat "$out/props" >&2 || true
    return 1
}

status=0
"$harness" --lang=enUS >"$out/progress.out" 2>&1 &
pid=$!
wait_role progress || status=1
[ $status = 0 ] && { "$shot" "$out/progress.png" || status=1; }
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ $status = 0 ] || exit 1

CVN_HARNESS_ERROR=5 CVN_HARNESS_ERROR_MS=1500 "$harness" >"$out/error.out" 2>&1 &
pid=$!
wait_role error || status=1
[ $status = 0 ] && { "$shot" "$out/error.png" || status=1; }
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit $status
