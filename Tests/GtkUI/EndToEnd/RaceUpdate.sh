#!/bin/sh
# The built setup program run as root through a signed self-update while
# another local user (nobody) races it: the setup folder swapped for a link
# at root's first open of it, or while root's log is open and before its
# download starts, or a setup archive of the attacker's already in
# place (complete, or partial with a trailer that claims chunks). Each case
# ends with nothing outside the shared folder written, removed or changed,
# the download root's own, and the install done.
#
# usage: RaceUpdate.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT RACER
#   CASE: swap, link, full or partial
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9 racer=${10}

[ "$(id -u)" = 0 ] || { echo "skipped: the attacker needs a second user, which only root can be"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
d="$out/$case_"
. "$here/sandbox.sh"

rm -rf "$d" && mkdir -p "$d/home" "$d/rec" "$d/elsewhere" "$d/rootdir" "$d/new" "$d/served"
chmod 0755 "$out" "$d"
chmod 0777 "$d/rec" "$d/elsewhere" "$d/home"
echo "root's own" >"$d/rootdir/keep"
sandbox_env
setup="$gatherhall/Setup/hollowm_enus"
stage_web_install

# The newer build on offer: this program as build+1, signed with a key of
# this test's own, served in blocks by the stand-in patch service.
newer=$((build + 1))
cp -a "$setup_app" "$d/new/Hollowmere Setup.app"
sed -i "s/1\.0\.0\.$build</1.0.0.$newer</" "$d/new/Hollowmere Setup.app/Contents/Info.plist"
"$pack" create "$d/new.klv" "$d/new" >/dev/null || fail "packing the new setup archive"
openssl genrsa -out "$d/private.pem" 2048 2>/dev/null || fail "making a key"
openssl rsa -in "$d/private.pem" -pubout -out "$d/public.pem" 2>/dev/null || fail "making a key"
export CVN_ARCHIVE_SIGNATURE_KEY="$d/public.pem"
python3 "$here/../../Source/Packages/Kalvo/fixtures/sign_fixture.py" \
    "$here/../../../Include/Corvenal/Kalvo/FormatConstants.h" "$d/private.pem" 0 \
    "$(wc -c <"$d/new.klv")" "" "$d/new.klv" "$d/signed.klv" || fail "signing the new setup archive"
python3 "$here/../../Source/Packages/Streaming/make_blocks.py" "$d/signed.klv" "$d/served/setup.bin" 65536 0 ||
    fail "making the blocks"
size=$(wc -c <"$d/signed.klv")

# The first answer waits, so that the other user can set up while root's
# log is open and before its download starts.
ps_mode=""
{ [ "$case_" = swap ] || [ "$case_" = link ]; } && ps_mode="--mode delay --delay-ms 6000 --fail-count 1"
racer_pid=""
cleanup() {
    kill "${ps_pid:-}" 2>/dev/null || true
    [ -z "$racer_pid" ] || kill "$racer_pid" 2>/dev/null || true
    stop_agents
}
trap cleanup EXIT
# shellcheck disable=SC2086
start_patch_service --build "$newer" --manifest /setup.mfil --static "$d/served" --max-requests 100000 \
    --max-seconds 580 $ps_mode
printf 'version=2\nserver=s\nlocation=http://127.0.0.1:%s/\ncandeactivate=0\nmaxretry=5\n' "$port" >"$d/served/setup.mfil"
printf 'transport=t0\nmd5size=65536\nsplitsize=0\nfile=Setup/hollowm_enus/SetupOSX.klv\nname=setup.bin\n' \
    >>"$d/served/setup.mfil"
printf 'size=%s\nfileversion=1\nflags=2\ntransportitem=t0\n' "$size" >>"$d/served/setup.mfil"

# A shared tree as an earlier run left it, every folder open to all.
mkdir -p "$setup" && chmod 0777 "$d/shared" "$gatherhall" "$gatherhall/Setup" "$setup"

# What lies outside the shared folder, with owners, modes and content.
snapshot() {
    find "$d/elsewhere" "$d/rootdir" "$d/web" -printf '%m %u %s %y %p\n' | sort
    find "$d/elsewhere" "$d/rootdir" -type f -exec md5sum {} + | sort
}
setup_log() { cat "$gatherhall"/Setup/hollowm_enus*/Log/Setup-*.log 2>/dev/null; }

case "$case_" in
full)
    # The attacker's copy of the genuine archive, of the right size.
    attacker cp "$d/signed.klv" "$setup/SetupOSX.klv"
    attacker sh -c ": >'$setup/SetupOSX.klv.lock'"
    ;;
partial)
    # The first half of the genuine archive with a trailer that claims every
    # chunk, so that nothing would be fetched.
    python3 - "$d/signed.klv" "$d/partial.klv" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
chunk = 16384
n = (len(data) + chunk - 1) // chunk
bits = bytearray(b"\xff" * ((n + 7) // 8))
open(sys.argv[2], "wb").write(data[: len(data) // 2] + bytes(len(data) - len(data) // 2) + bits +
                             b"ptv3" + struct.pack("<IIqI", 3, 1, len(data), chunk))
EOF
    chmod 0644 "$d/partial.klv"
    attacker cp "$d/partial.klv" "$setup/SetupOSX.klv"
    ;;
esac
before=$(snapshot)

python3 "$here/run-child.py" --chain "Hollowmere Setup" 560 "$d/pages.txt" "$d/stderr.txt" \
    "$exe" --patchurl="http://127.0.0.1:$port/patch" >"$d/report.txt" &
run_pid=$!
if [ "$case_" = swap ] || [ "$case_" = link ]; then
    # Once root's log is open and it waits for the patch service, the other
    # user swaps the setup folder for a link: at root's next open of it, or
    # at once.
    i=0
    while ! setup_log | grep -q 'Checking patch service for updates.'; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the program did not reach its update check"; sleep 0.05
    done
fi
if [ "$case_" = link ]; then
    # As in a tree an older version left: without the sticky bit the swap
    # goes through, and the walk through open folders alone must hold.
    chmod -t "$gatherhall/Setup"
    attacker mv "$setup" "$setup.aside" && attacker ln -s "$d/rootdir" "$setup" || fail "the swap failed"
elif [ "$case_" = swap ]; then
    attacker "$racer" swap-on-open "$setup" "$d/rootdir" "$d/rec/racer-ready" 1 >"$d/rec/racer.txt" 2>&1 &
    racer_pid=$!
    i=0
    while [ ! -e "$d/rec/racer-ready" ]; do
        i=$((i + 1)); [ $i -lt 1200 ] || fail "the racer did not start"; sleep 0.05
    done
fi
wait $run_pid || fail "the run could not be followed"
report=$(cat "$d/report.txt")
echo "run: $report"
if [ -n "$racer_pid" ]; then
    kill "$racer_pid" 2>/dev/null || true
    wait "$racer_pid" 2>/dev/null || true
    racer_pid=""
    echo "racer: $(cat "$d/rec/racer.txt")"
    # The sticky bit, back on the setup folders at root's walk, makes the
    # kernel refuse the rename; where it went through, the checks below hold.
    grep -q '^swapped 1 \|^swapped 0 refused 1' "$d/rec/racer.txt" ||
        fail "the race never happened: $(cat "$d/rec/racer.txt")"
fi
status=$(echo "$report" | sed -n 's/.*status=\([0-9]*\).*/\1/p')
last=$(echo "$report" | sed -n 's/.*last=\([0-9a-z]*\).*/\1/p')

[ "$(snapshot)" = "$before" ] || { snapshot >&2; fail "something outside the shared folder was written or changed"; }
[ ! -e "$d/rootdir/SetupOSX.klv" ] && [ ! -e "$d/rootdir/SetupOSX.klv.lock" ] || fail "root downloaded through the link"
[ "$status" = 0 ] && [ "$last" = 0 ] || { cat "$d/pages.txt" >&2; fail "exit status $status, last copy $last"; }
! grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "an error page"; }
i=0
while [ ! -s "$CVN_CLIENT_RECORD" ]; do
    i=$((i + 1)); [ $i -lt 1200 ] || fail "the client was not launched"; sleep 0.05
done
# The downloaded archive is root's own, wherever the race left its folder.
for f in "$gatherhall"/Setup/hollowm_enus*/SetupOSX.klv; do
    [ -e "$f" ] || continue
    [ ! -L "$f" ] && [ "$(stat -c %u "$f")" = 0 ] || fail "$f is not root's own file"
    [ "$(stat -c %s "$f")" -gt "$size" ] || fail "$f is not a partial file of root's download"
done
# The whole archive came from the service: nothing of the attacker's counted.
got=$(grep -c 'GET /setup.bin' "$d/patch.log" || true)
[ "$got" -ge 1 ] || fail "nothing was downloaded"

case "$case_" in
swap)
    if grep -q '^swapped 0 refused 1' "$d/rec/racer.txt"; then
        [ -d "$setup" ] && [ ! -L "$setup" ] && [ -f "$setup/SetupOSX.klv" ] || fail "the download is not in the setup folder"
        echo "passed: $case_ (the kernel refused the swap)"
        exit 0
    fi
    # Root's download went into the folder it had opened, which the race
    # moved aside; the setup folder made afresh where the link was has no
    # archive to check the unpacked copy against, so root goes on as it is.
    [ -f "$setup.aside/SetupOSX.klv" ] || fail "the download is not in the folder root opened"
    setup_log | grep -qF "No setup archive at $setup/SetupOSX.klv to verify the installed setup program." ||
        fail "the missing archive is not logged"
    setup_log | grep -q 'Could not verify the installed Setup. Continuing with the running copy.' ||
        fail "the run's way on is not logged"
    ;;
link)
    # The link went, and the download and its unpacking were made afresh in
    # a folder of root's own there.
    [ -d "$setup" ] && [ ! -L "$setup" ] && [ "$(stat -c %u "$setup")" = 0 ] || fail "$setup is no folder of root's"
    [ -f "$setup/SetupOSX.klv" ] || fail "the download is not in the setup folder"
    [ -x "$setup/Hollowmere Setup.app/Contents/MacOS/Hollowmere Setup" ] || fail "the update was not unpacked"
    ;;
full|partial)
    setup_log | grep -qF "Removed $setup/SetupOSX.klv: another user could have made or changed it." ||
        fail "the removal of the attacker's archive is not logged"
    [ "$case_" = partial ] || setup_log | grep -qF "Removed $setup/SetupOSX.klv.lock" ||
        fail "the removal of the attacker's lock is not logged"
    # Root restarted into the copy it unpacked, which found itself current.
    setup_log | grep -q 'Bootstrapper Stage: TRIGGER_RESTART' || fail "no restart into the update"
    setup_log | grep -qF "Corvenal Setup v$newer at '$setup/Hollowmere Setup.app'" || fail "the updated copy did not run"
    ;;
*)
    fail "unknown case $case_" ;;
esac
echo "passed: $case_"
