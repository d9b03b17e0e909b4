#!/usr/bin/env bash
# Benchmarks of the client with the real engine, on the rig of the engine stage
# (scripts/lib/engine-rig.sh: network namespaces, a sing-box server, a web host behind it):
# click -> "connected" and click -> first byte through the tunnel (median and p95 of
# VELMO_BENCH_ROUNDS, default 20), the client's and the engine's RSS and written memory while
# connected with the page's polls (VELMO_BENCH_POLL_SECONDS, default 60), and the engine's own
# start (process start -> 2080 accepts), and what the route rules cost a request (each variant
# against the older rules). Measured by scripts/bench-engine.mjs; needs root.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

# shellcheck source=scripts/lib/engine-rig.sh
. scripts/lib/engine-rig.sh
rig_prepare bench

RIG_DIR=$(mktemp -d /tmp/velmo-engine-bench.XXXXXX)
chmod 755 "$RIG_DIR"
trap 'rig_down; rm -rf "$RIG_DIR"' EXIT
rig_up
rig_client_start
# One connect first, so the configuration the engine start is timed on is the client's own.
in_c curl -sS -X POST -H "X-Velmo-Token: $RIG_TOKEN" "$RIG_API/api/connect" >/dev/null
for _ in $(seq 1 300); do
    [ -s "$RIG_APPDIR/config.json" ] && break
    sleep 0.1
done
in_c env BENCH_API="$RIG_API" BENCH_TOKEN="$RIG_TOKEN" BENCH_CLIENT_PID="${RIG_PIDS[client]}" \
    BENCH_ENGINE="$RIG_SB" BENCH_CONFIG="$RIG_APPDIR/config.json" SSL_CERT_FILE="$RIG_DIR/server/ca-bundle.pem" \
    BENCH_URL="http://$RIG_TUNNEL_NAME/" BENCH_DIRECT_URL="http://$RIG_DIRECT_NAME/" BENCH_ROUNDS="${VELMO_BENCH_ROUNDS:-20}" \
    BENCH_POLL_SECONDS="${VELMO_BENCH_POLL_SECONDS:-60}" node scripts/bench-engine.mjs
