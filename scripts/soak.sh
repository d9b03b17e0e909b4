#!/usr/bin/env bash
# Leaves the release client running for a long while the way a user does (connected, traffic
# through the engine's inbound, the page polling, a disconnect and a connect every minute) and
# prints, minute by minute, its memory, threads and descriptors, then the growth against the
# aims: private memory (what the client has written itself) at most 4 MB, under 10 % growth
# after the first five minutes, threads and descriptors back at their idle figures after each
# disconnect (see scripts/soak.mjs).
#   scripts/soak.sh            VELMO_SOAK_MINUTES minutes (default 60)
#   scripts/soak.sh --idle     the idle figures instead: threads of the client just started, its
#                              CPU alone and with the page open in headless Chromium
#                              (VELMO_IDLE_SECONDS each, default 60)
# VELMO_SOAK_ENV adds variables to the client's environment, e.g.
#   VELMO_SOAK_ENV="GLIBC_TUNABLES=glibc.malloc.arena_max=2" VELMO_SOAK_MINUTES=10 scripts/soak.sh
# It builds the client, the stand-in service and the engine double with the release preset and
# runs them in a network namespace of its own, so its fixed ports never meet a client or a test
# running beside it. Ends with 1 when a request fails or the client dies.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=soak
length="${VELMO_SOAK_MINUTES:-60}"
if [ "${1:-}" = "--idle" ]; then
    mode=idle
    length="${VELMO_IDLE_SECONDS:-60}"
fi

bin=build/release
mkdir -p "$bin"
if ! { cmake --preset release &&
    nice -n 10 cmake --build --preset release -j2 --target velmo-vpn velmo-dev-service velmo-engine-double; } \
    >"$bin/soak-build.log" 2>&1; then
    cat "$bin/soak-build.log" >&2
    echo "the build failed; its output is above (and in $bin/soak-build.log)" >&2
    exit 1
fi

if ! unshare --user --map-current-user --net true 2>/dev/null; then
    echo "no network namespace here: the soak would take the shared loopback's ports (12345-12360, 2080, 9091, 18080); not started" >&2
    exit 1
fi

# The driver runs as a child so that an interrupt reaches it and it ends what it started.
driver=
stop() {
    if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
        kill -TERM "$driver" 2>/dev/null || true
        wait "$driver" 2>/dev/null || true
    fi
}
trap stop EXIT
trap 'stop; exit 130' INT TERM HUP

# No --fork: the driver is the process itself, so the signal below reaches it.
unshare --user --map-current-user --net \
    sh -c 'ip link set lo up && exec "$@"' soak node scripts/soak.mjs "$bin" "$mode" "$length" &
driver=$!
status=0
wait "$driver" || status=$?
driver=
exit "$status"
