#!/usr/bin/env bash
# Installs the dependencies, builds the client and starts it. Unless VELMO_SERVICE_API names a
# real service, a stand-in service is started on loopback first and the client is pointed at
# it, so that the account works out of the box. Unless the build carries an engine
# (VELMO_ENGINE_IMAGE) or VELMO_ENGINE names one, the engine double is used, so that a connect
# works end to end with real traffic through 127.0.0.1:2080.
#
# It builds only the three programs it runs (the client, the stand-in service, the engine
# double) and prints one line per phase with the seconds it took; the build's own output goes
# to build/release/run-build.log (shown when the build fails).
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

./scripts/setup.sh
phase_done installing

bin=build/release
mkdir -p "$bin"
build_log="$bin/run-build.log"
if ! { cmake --preset release && cmake --build --preset release --target velmo-vpn velmo-dev-service velmo-engine-double; } \
    >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "the build failed; its output is above (and in $build_log)" >&2
    exit 1
fi
phase_done building

state="${XDG_RUNTIME_DIR:-/tmp}/velmo-dev-$(id -u)"
mkdir -p "$state"

if [ -z "${VELMO_SERVICE_API:-}" ]; then
    port="${VELMO_DEV_SERVICE_PORT:-18080}"
    if [ -f "$state/service.pid" ]; then
        kill "$(cat "$state/service.pid")" 2>/dev/null || true
        sleep 0.2
    fi
    setsid "$bin/tests/velmo-dev-service" --port "$port" >"$state/service.log" 2>&1 < /dev/null &
    echo $! >"$state/service.pid"
    export VELMO_SERVICE_API="http://127.0.0.1:$port"
    export VELMO_SITE_URL="http://127.0.0.1:$port"
    echo "stand-in service: $VELMO_SERVICE_API (log: $state/service.log)"
fi

if [ -z "${VELMO_ENGINE:-}" ] && ! grep -q '^VELMO_ENGINE_IMAGE:FILEPATH=..*' "$bin/CMakeCache.txt" 2>/dev/null; then
    export VELMO_ENGINE="$PWD/$bin/tests/velmo-engine-double"
    echo "engine: the engine double ($VELMO_ENGINE)"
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
