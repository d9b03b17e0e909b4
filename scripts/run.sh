#!/usr/bin/env bash
# Installs the dependencies, builds the client and starts it. Unless VELMO_SERVICE_API names a
# real service, a stand-in service is started on loopback first and the client is pointed at
# it, so that the account works out of the box, together with a local sing-box server that the
# stand-in service hands out: VLESS+REALITY (nginx routes each mask's server name to an inbound
# of its own; a local TLS 1.3 server is the handshake target) and Hysteria2 with salamander
# under a certificate of a test CA made at the first run, which the client's engine trusts
# through SSL_CERT_FILE (the system CAs plus that CA). Behind the server, a small page under a
# name only the server resolves (page.velmo.test). Everything listens on 127.0.0.1 on
# unprivileged ports, so it runs as any user; a second run ends the demo processes of the first
# (pid files in $XDG_RUNTIME_DIR/velmo-dev-<uid>; keys and certificates stay in server/ there).
# The client runs the engine its build carries (VELMO_ENGINE names another), else sing-box built
# by scripts/build-engine.sh.
#
# It builds only the programs it runs (the client, the stand-in service) and prints one line per
# phase with the seconds it took; the build's own output goes to build/release/run-build.log
# (shown when the build fails).
set -euo pipefail
cd "$(dirname "$0")/.."

began=$EPOCHREALTIME
phase_began=$began
# "<phase>: <s> s (<s> s in all)" for the phase that just ended.
phase_done() {
    local now=$EPOCHREALTIME
    awk -v p="$1" -v a="$phase_began" -v b="$began" -v n="$now" \
        'BEGIN { printf "%s: %.1f s (%.1f s in all)\n", p, n - a, n - b }'
    phase_began=$now
}

./scripts/setup.sh nginx-light libnginx-mod-stream openssl
phase_done installing

bin=build/release
mkdir -p "$bin"
build_log="$bin/run-build.log"
if ! { cmake --preset release && cmake --build --preset release --target velmo-vpn velmo-dev-service; } \
    >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "the build failed; its output is above (and in $build_log)" >&2
    exit 1
fi
phase_done building

state="${XDG_RUNTIME_DIR:-/tmp}/velmo-dev-$(id -u)"
mkdir -p "$state"

# The client runs the engine its build carries (the build makes it from its Go module when a Go
# of the needed version is there). The demo server runs the same sing-box, from the engine cache.
carries_engine=false
[ -f "$bin/embedded/carried_engine_data.s" ] && carries_engine=true
engine="${VELMO_ENGINE:-}"
if [ -z "$engine" ]; then
    engine=$(./scripts/build-engine.sh 2>"$state/engine-build.log" | tail -n 1) || {
        cat "$state/engine-build.log" >&2
        echo "the engine could not be built; its output is above" >&2
        exit 1
    }
fi
$carries_engine || export VELMO_ENGINE="$engine"
phase_done "engine"

# stop_demo NAME: ends the process its pid file names, when it is still the one run.sh started
# (its command line names the demo's folder).
stop_demo() {
    local file="$state/$1.pid" pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -e "$state" -e velmo-dev-service; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$file"
}
# start_demo NAME COMMAND...: in its own session, output in NAME.log, pid in NAME.pid.
start_demo() {
    local name=$1
    shift
    setsid "$@" >"$state/$name.log" 2>&1 </dev/null &
    echo $! >"$state/$name.pid"
}

if [ -z "${VELMO_SERVICE_API:-}" ]; then
    port="${VELMO_DEV_SERVICE_PORT:-18080}"
    server_port="${VELMO_DEV_SERVER_PORT:-24443}"   # TCP: REALITY (through nginx); UDP: Hysteria2
    page_port=$((server_port + 37))
    for name in service nginx server-rv server-hq page; do stop_demo "$name"; done

    # The local server: its keys, certificates and configurations (scripts/lib/engine-rig.mjs).
    # Behind it the page also answers the connectivity check the engine and the client's tunnel
    # check ask for, so the demo works on a machine without internet too.
    cat >"$state/rig-options.json" <<EOF
{"engine": "$engine", "address": "127.0.0.1", "port": $server_port, "hqPort": $server_port,
 "innerPort": $((server_port + 58)), "handshakePort": $((server_port + 57)),
 "hosts": {"page.velmo.test": ["127.0.0.1"], "cp.cloudflare.com": ["127.0.0.1"]}, "resolveOthers": true,
 "routes": [{"domain": "page.velmo.test", "address": "127.0.0.1", "port": $page_port},
            {"domain": "cp.cloudflare.com", "address": "127.0.0.1", "port": $page_port}]}
EOF
    node scripts/lib/engine-rig.mjs "$state/server" "$state/rig-options.json"
    start_demo page node scripts/lib/web-host.mjs "demo page of $state" 127.0.0.1 "$page_port"
    start_demo nginx nginx -p "$state/server" -c "$state/server/nginx.conf" -e "$state/server/nginx-error.log"
    start_demo server-rv "$engine" run -c "$state/server/server-rv.json" --disable-color
    start_demo server-hq "$engine" run -c "$state/server/server-hq.json" --disable-color
    export SSL_CERT_FILE="$state/server/ca-bundle.pem"
    echo "local server: VLESS+REALITY on 127.0.0.1:$server_port (tcp), Hysteria2 on 127.0.0.1:$server_port (udp) (logs: $state/server-*.log)"

    start_demo service "$bin/tests/velmo-dev-service" --port "$port" \
        --config "$state/server/service-config.json" --servers "$state/server/service-servers.json"
    export VELMO_SERVICE_API="http://127.0.0.1:$port"
    export VELMO_SITE_URL="http://127.0.0.1:$port"
    echo "stand-in service: $VELMO_SERVICE_API (log: $state/service.log)"
    sleep 0.5
    for name in page nginx server-rv server-hq service; do
        kill -0 "$(cat "$state/$name.pid")" 2>/dev/null && continue
        cat "$state/$name.log" >&2
        echo "the demo's $name ended at start; its output is above (and in $state/$name.log)" >&2
        exit 1
    done
fi

if $carries_engine; then
    echo "engine: the one the build carries"
else
    echo "engine: $VELMO_ENGINE"
fi

# The client's address comes from the port file in its app data directory, which only this user
# can write (a start-up log in a shared folder could be anybody's). The client replaces it as a
# new file once it listens, so a new inode is this run's address (an old copy still running
# needs the old one to be asked to quit).
appdir="${APPDATA:-${XDG_CONFIG_HOME:-$HOME/.config}}/velmo-vpn"
portfile="$appdir/port"
before=$(stat -c %i "$portfile" 2>/dev/null || true)
setsid "$bin/velmo-vpn" >"$state/client.log" 2>&1 < /dev/null &
client=$!

# The client is a desktop program: wait until it serves, then leave it running.
for _ in $(seq 1 150); do
    now=$(stat -c %i "$portfile" 2>/dev/null || true)
    address=$(cat "$portfile" 2>/dev/null || true)
    if [ -n "$now" ] && [ "$now" != "$before" ] && [ -n "$address" ]; then
        # The API answers only with this run's key, which the client keeps in its app data directory.
        keyfile="$appdir/api-token"
        phase_done starting
        echo "VELMO VPN is running (pid $client): http://$address/"
        # Never the token on a command line: the client opens its window with a one-time code.
        echo "open its window with: curl -X POST -H \"X-Velmo-Token: \$(cat $keyfile)\" http://$address/api/show"
        echo "stop it with: curl -X POST -H \"X-Velmo-Token: \$(cat $keyfile)\" http://$address/api/shutdown"
        if [ -n "${page_port:-}" ]; then
            echo "connect with: curl -X POST -H \"X-Velmo-Token: \$(cat $keyfile)\" http://$address/api/connect"
            echo "then the page behind the local server comes through the tunnel: curl -x http://127.0.0.1:2080 http://page.velmo.test/"
        fi
        exit 0
    fi
    if ! kill -0 "$client" 2>/dev/null; then
        echo "the client ended at start; its output:" >&2
        cat "$state/client.log" >&2
        exit 1
    fi
    sleep 0.2
done
echo "the client did not start serving in time; see $state/client.log" >&2
exit 1
