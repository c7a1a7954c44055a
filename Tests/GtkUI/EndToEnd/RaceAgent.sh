#!/bin/sh
# The built setup program run as root, in install mode, while another local
# user (nobody) offers an agent of their own: a listener that answers like
# the agent and records every request, reached through a port file they
# wrote, through the default port, or through a port file linked to a
# root-only file that holds its port. And a client folder they planted with
# a higher number than ours, for the setup program and for the stand-in agent
# itself. In each case nothing of theirs is asked or started as root, and the
# install completes with root's own agent.
#
# usage: RaceAgent.sh CASE SETUP-APP AGENT-APP REPORTER-APP CLIENT-FOLDER PACK PATCH-SERVICE BUILD OUTPUT
#   CASE: portfile, defaultport, linkedport, client or agentpick
set -eu
case_=$1 setup_app=$2 agent_app=$3 reporter_app=$4 client_folder=$5 pack=$6 patch_service=$7 build=$8 out=$9

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "the attacker needs a second user, which only root can be"
command -v setpriv >/dev/null || skip "no setpriv"
# The attacker's own interpreter: one that every user may run.
py=/usr/bin/python3
[ -x "$py" ] || skip "no $py"
# The default port is the whole machine's: that case runs in a network of its
# own where it can, so that no other program's requests reach the attacker
# there and none of theirs reach it.
if [ "$case_" = defaultport ] && [ -z "${CVN_RACE_OWN_NETWORK:-}" ] && command -v unshare >/dev/null &&
   command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && CVN_RACE_OWN_NETWORK=1 exec sh "$0" "$@"' "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
d="$out/$case_"
. "$here/sandbox.sh"

rm -rf "$d" && mkdir -p "$d/home" "$d/rec"
chmod 0755 "$out" "$d"
chmod 0777 "$d/rec" "$d/home"
sandbox_env

# wait_for TEST...: until the test holds, for a minute at most.
wait_for() {
    i=0
    while ! "$@"; do i=$((i + 1)); [ $i -lt 1200 ] || return 1; sleep 0.05; done
}

# The attacker's agent: answers every request as the agent would (a good
# status with a token, a registered client, an update that is done, a launch
# that worked) and writes "METHOD PATH" for each into its record.
cat >"$d/their-agent.py" <<'EOF'
import http.server, json, sys
port, record, port_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, text):
        with open(record, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/agent":
            self.answer(200, '{"version": "1.0.0", "pid": 1, "authorization": "%s", "state": 1004, '
                             '"progress": 1.00}' % ("a" * 32))
        elif self.path.startswith("/game/"):
            self.answer(200, json.dumps({"current_version": 1, "install_dir": "x"}))
        else:
            self.answer(200, json.dumps({"state": 1004, "progress": 100}))
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(202 if self.path == "/install" else 200, '{"error": 0, "form": {}}')
    def do_DELETE(self):
        self.answer(200, "{}")
    def log_message(self, *args):
        pass
try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
except OSError:
    open(port_file + ".taken", "w").close()
    sys.exit(0)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
EOF
record="$d/rec/their-requests.txt"
their_pid=""
# start_theirs PORT: the attacker's listener on PORT (0: any), its port in $their_port.
start_theirs() {
    attacker "$py" "$d/their-agent.py" "$1" "$record" "$d/rec/their.port" >/dev/null 2>&1 &
    their_pid=$!
    wait_for sh -c "[ -s '$d/rec/their.port' ] || [ -e '$d/rec/their.port.taken' ]" ||
        fail "the attacker's listener did not start"
    [ ! -e "$d/rec/their.port.taken" ] || skip "port $1 is taken on this machine"
    their_port=$(cat "$d/rec/their.port")
}

# The agents started in the given request logs.
pids_in() { sed -n 's/.*"event":"start","pid":\([0-9]*\).*/\1/p' "$@" 2>/dev/null; }
cleanup() {
    [ -z "$their_pid" ] || kill "$their_pid" 2>/dev/null || true
    # $their_pid is the shell around setpriv; the listener is found by its script.
    pkill -f "$d/their-agent.py" 2>/dev/null || true
    [ -z "${ps_pid:-}" ] || kill "$ps_pid" 2>/dev/null || true
    for p in $(pids_in "$gatherhall"/Agent/Agent.requests.log "$d"/pick/Agent/Agent.requests.log); do
        kill "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

# A client bundle of the attacker's whose program would leave a mark if it ran.
# plant FOLDER: the bundle "Corvenal Launcher.app" made there as nobody.
plant() {
    attacker mkdir -p "$1/Corvenal Launcher.app/Contents/MacOS"
    attacker cp "$client_folder/Corvenal Launcher.1/Corvenal Launcher.app/Contents/Info.plist" \
        "$1/Corvenal Launcher.app/Contents/Info.plist"
    attacker sh -c "printf '#!/bin/sh\ntouch \"$d/rec/planted-ran\"\n' >'$1/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher'"
    attacker chmod 0755 "$1/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher"
}

if [ "$case_" = agentpick ]; then
    # The stand-in agent, started as root, asked to launch the client of a
    # folder that holds root's client and a higher-numbered one of nobody's.
    mkdir -p "$d/pick/Agent" "$d/pick/Client"
    chmod 0777 "$d/pick/Client"
    cp -a "$agent_app" "$d/pick/Agent/"
    cp -a "$client_folder/Corvenal Launcher.1" "$d/pick/Client/"
    plant "$d/pick/Client/Corvenal Launcher.99999"
    "$d/pick/Agent/Agent.app/Contents/MacOS/Agent" >/dev/null 2>&1 &
    wait_for test -s "$d/pick/Agent/Agent.dat" || fail "the stand-in agent did not start"
    "$py" - "$(cat "$d/pick/Agent/Agent.dat")" "$d/pick/Client" <<'EOF' || fail "the stand-in agent refused the launch"
import json, sys, urllib.request
base = "http://127.0.0.1:%s/" % sys.argv[1]
token = json.loads(urllib.request.urlopen(base + "agent").read())["authorization"]
def send(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), headers={"Authorization": token})
    return urllib.request.urlopen(req).status
send("install", {"uid": "client", "install_dir": sys.argv[2]})
sys.exit(0 if send("gamesession", {"uid": "client", "launch_arguments": ["--picked"]}) == 200 else 1)
EOF
    wait_for test -s "$CVN_CLIENT_RECORD" || fail "root's client was not launched"
    [ ! -e "$d/rec/planted-ran" ] || fail "the stand-in agent started the attacker's client as root"
    grep -q -- '--picked' "$CVN_CLIENT_RECORD" || fail "the client record"
    echo "passed: $case_"
    exit 0
fi

stage_web_install
start_patch_service --build "$build" --max-seconds 200

# The shared folders as an earlier run left them, open to every user.
mkdir -p "$gatherhall/Agent" "$gatherhall/Client"
chmod 0777 "$d/shared" "$gatherhall" "$gatherhall/Agent" "$gatherhall/Client"

case "$case_" in
portfile)
    start_theirs 0
    attacker sh -c "umask 077; echo $their_port >'$gatherhall/Agent/Agent.dat'"
    expect="Ignoring the agent's port file: it is no plain file of this user or root that only they may write."
    ;;
defaultport)
    start_theirs 1119
    expect="Not asking the process listening on port 1119 for the agent: it belongs to another user."
    ;;
linkedport)
    start_theirs 0
    # Root's own secret, whose leading digits happen to be the attacker's port.
    mkdir -p "$d/private" && chmod 0700 "$d/private"
    echo "$their_port secret" >"$d/private/secret" && chmod 0600 "$d/private/secret"
    attacker ln -s "$d/private/secret" "$gatherhall/Agent/Agent.dat"
    expect="Ignoring the agent's port file: it is no plain file of this user or root that only they may write."
    ;;
client)
    plant "$gatherhall/Client/Corvenal Launcher.99999"
    expect="Removed 1 entries of other users from '$gatherhall/Client'."
    ;;
*)
    fail "unknown case $case_" ;;
esac

status=0
"$exe" --patchurl="http://127.0.0.1:$port/patch" </dev/null >"$d/pages.txt" 2>"$d/stderr.txt" || status=$?
log=$(ls "$gatherhall"/Setup/hollowm_enus/Log/Setup-*.log 2>/dev/null | head -n 1)
[ ! -s "$record" ] || { cat "$record" >&2; fail "root talked to the attacker's listener as its agent"; }
[ ! -e "$d/rec/planted-ran" ] || fail "the attacker's client ran as root"
[ $status = 0 ] || { cat "$d/pages.txt" "$log" >&2; fail "exit status $status"; }
! grep -q 'Error code' "$d/pages.txt" || { cat "$d/pages.txt" >&2; fail "an error page"; }
wait_for test -s "$CVN_CLIENT_RECORD" || fail "the client was not launched"
grep -q -- '--install' "$CVN_CLIENT_RECORD" || fail "the client was not launched to install"
# Root's own agent did the work.
[ -n "$(pids_in "$gatherhall/Agent/Agent.requests.log")" ] || fail "root's agent was not started"
grep -q '"path":"/gamesession"' "$gatherhall/Agent/Agent.requests.log" || fail "root's agent did not launch"
grep -qF "$expect" "$log" || { cat "$log" >&2; fail "the log does not say: $expect"; }
grep -q "Launch successful." "$log" || fail "the log does not record the launch"
[ "$case_" != linkedport ] || ! grep -q secret "$log" || fail "the secret reached the log"
echo "passed: $case_"
