#!/usr/bin/env bash
# Kills the client at random moments of its work and checks what the next start finds (see
# scripts/kill-suite.mjs): parseable JSON files, no temporary files piling up, no engine left
# running, the system proxy cleared.
#   scripts/kill-suite.sh [kills (default 100)] [seed]
# It builds the client, the stand-in service and the engine double with the debug preset
# (VELMO_KILL_PRESET picks another: release, asan) and runs in a network namespace of its own
# where the machine allows one, so the client's fixed ports never meet a client running beside it.
# VELMO_KILL_BUILT=1 skips the build: the caller made it (scripts/test.sh, before it starts the
# suite beside other stages that build).
set -euo pipefail
cd "$(dirname "$0")/.."

kills="${1:-100}"
seed="${2:-}"
preset="${VELMO_KILL_PRESET:-debug}"
bin="build/$preset"
mkdir -p "$bin"
if [ "${VELMO_KILL_BUILT:-}" != 1 ] &&
    ! { cmake --preset "$preset" && cmake --build --preset "$preset" --target velmo-vpn velmo-dev-service velmo-engine-double; } \
    >"$bin/kill-suite-build.log" 2>&1; then
    cat "$bin/kill-suite-build.log" >&2
    echo "the build failed; its output is above (and in $bin/kill-suite-build.log)" >&2
    exit 1
fi

run=(node scripts/kill-suite.mjs "$bin" "$kills" $seed)
if unshare --user --map-current-user --net true 2>/dev/null; then
    exec unshare --user --map-current-user --net sh -c 'ip link set lo up && exec "$@"' kill-suite "${run[@]}"
fi
echo "no network namespace here: the suite runs on the shared loopback (ports 12345-12360, 2080, 9091, 18080)" >&2
exec "${run[@]}"
