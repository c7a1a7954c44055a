#!/bin/sh
# Runs the window under a virtual display (xvfb-run): waits for the window
# titled "Hollowmere Setup" to show its progress page, takes a screenshot,
# then checks that an error shows the error page and that its help button
# (clicked with xdotool) opens the error's help address.
# With the setup program and the stand-in patch service given, the program
# itself shows its progress page while the patch service keeps it waiting.
# Every wait is for a condition, with a deadline of a minute, so that a loaded
# machine only makes the test slower.
# usage: WindowTest.sh XVFB HARNESS SCREENSHOT-TOOL OUTPUT-FOLDER [SETUP-APP PATCH-SERVICE]
set -eu
xvfb=$1 harness=$2 shot=$3 out=$4 setup_app=${5:-} patch_service=${6:-}
rm -rf "$out" && mkdir -p "$out"
export CVN_SHARED_DATA_DIR="$out/shared" XDG_CONFIG_HOME="$out/config" XDG_DATA_HOME="$out/data" \
       CVN_TEMP_DIR="$out/tmp" HOME="$out/home" NO_AT_BRIDGE=1
mkdir -p "$HOME"

app="" xvfb_pid="" pid="" ps_pid=""
cleanup() {
    for p in $pid $ps_pid $xvfb_pid; do kill "$p" 2>/dev/null || true; done
    [ -z "$app" ] || rm -rf "$app"
}
trap cleanup EXIT

# before_deadline: true until a minute after the last call of start_deadline.
start_deadline() { deadline=$(($(date +%s) + 60)); }
before_deadline() { [ "$(date +%s)" -lt "$deadline" ]; }

# A display of our own: the server picks a free number and tells it once it
# accepts connections, so parallel runs never race for one.
"$xvfb" -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
xvfb_pid=$!
start_deadline
while [ ! -s "$out/display" ] && before_deadline; do sleep 0.1; done
[ -s "$out/display" ] || { echo "the virtual display did not start" >&2; cat "$out/xvfb.err" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$out/display")"

# wait_role ROLE: a window titled "Hollowmere Setup" shows that page (the
# toolkit's hidden leader window may carry the title too).
wait_role() {
    start_deadline
    while before_deadline; do
        for id in $(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Hollowmere Setup".*/\1/p'); do
            xprop -id "$id" WM_NAME WM_WINDOW_ROLE >"$out/props" 2>/dev/null || continue
            if grep -q "WM_WINDOW_ROLE(STRING) = \"$1\"" "$out/props" &&
               grep -q 'WM_NAME(.*) = "Hollowmere Setup"' "$out/props"; then
                return 0
            fi
        done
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

# The error page's help button opens the error's help address (the opener
# records it).
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$out/opened.txt" >"$out/opener.sh"
chmod +x "$out/opener.sh"
CVN_URL_OPENER="$out/opener.sh" CVN_HELP_HOST=help.test CVN_HARNESS_ERROR=5 CVN_HARNESS_ERROR_MS=1500 \
    "$harness" >"$out/error.out" 2>&1 &
pid=$!
wait_role error || status=1
[ $status = 0 ] && { "$shot" "$out/error.png" || status=1; }
if [ $status = 0 ]; then
    # The button sits at the page's lower left, inside the 16-pixel border.
    id=$(xdotool search --name '^Hollowmere Setup$' | tail -n 1)
    eval "$(xdotool getwindowgeometry --shell "$id")"
    xdotool mousemove --window "$id" 40 $((HEIGHT - 33)) click 1
    i=0
    while [ ! -s "$out/opened.txt" ] && [ $i -lt 600 ]; do i=$((i + 1)); sleep 0.1; done
    if [ "$(cat "$out/opened.txt" 2>/dev/null)" != "http://enUS.help.test/GTAL/enUS/setup/error/CVNPTS00005" ]; then
        echo "the help button opened: $(cat "$out/opened.txt" 2>/dev/null)" >&2
        status=1
    fi
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[ $status = 0 ] || exit 1
[ -n "$setup_app" ] || exit 0

# The setup program in install mode, held in its update check.
# A name of its own: another run at the same time is no second copy.
# The copy is removed on the way out.
app="$out/Hollowmere Setup $$.app"
cp -a "$setup_app" "$app"
"$patch_service" --port 0 --port-file "$out/patch.port" --log "$out/patch.log" --mode delay --delay-ms 90000 \
    --max-seconds 180 >/dev/null 2>&1 &
ps_pid=$!
start_deadline
while [ ! -s "$out/patch.port" ] && before_deadline; do sleep 0.05; done
CVN_ELEVATION_HELPER=false "$app/Contents/MacOS/Hollowmere Setup" \
    --patchurl="http://127.0.0.1:$(cat "$out/patch.port")/patch" >"$out/setup.out" 2>&1 &
pid=$!
wait_role progress || status=1
[ $status = 0 ] && { "$shot" "$out/setup.png" || status=1; }
kill "$pid" "$ps_pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid="" ps_pid=""
exit $status
