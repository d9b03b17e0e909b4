#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: velmo-vpn.exe cross-built with mingw-w64 and tested under
# Wine. It installs what is missing, builds the client, the engine double and the Windows test
# programs (build/windows), prepares the Wine prefix build/windows/wineprefix once, runs the
# Windows tests through ctest, then the smoke test of the client under Wine against the stand-in
# service built natively (build/release), the same with the engine the exe carries (sing-box under
# Wine), that engine against the real sing-box server of the engine stage's rig (as root: the
# rig's network namespaces), the tray and the app window, and last the installer:
# install, upgrade over a running client, uninstall, its pages gone through with the keyboard
# (xdotool; screenshots in build/windows/artifacts), and the signing step with a throw-away
# certificate. One line per phase gives the seconds it took.
#
# The client's ports are fixed (12345, 2080, 9091): where the machine allows, the stage runs in a
# network namespace of its own, so that it meets neither a client the developer is running nor
# another test run. Every Wine process it started is ended when it ends.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
exec </dev/null  # Wine takes a closed input's descriptor for its server connection

# The stage's start, kept across the step into the network namespace below.
began=${VELMO_WINDOWS_STAGE_BEGAN:-$EPOCHREALTIME}
export VELMO_WINDOWS_STAGE_BEGAN=$began
phase_began=$EPOCHREALTIME
phase_done() {
    local now=$EPOCHREALTIME
    awk -v p="$1" -v a="$phase_began" -v b="$began" -v n="$now" \
        'BEGIN { printf "windows: %s: %.1f s (%.1f s in all)\n", p, n - a, n - b }'
    phase_began=$now
}

if [ -z "${VELMO_WINDOWS_STAGE_INSIDE:-}" ]; then
    ./scripts/setup.sh mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 googletest nsis xvfb xauth iproute2 curl python3 osslsigncode openssl \
        xdotool imagemagick
    phase_done installing
    # The engine the exe carries, built before the namespace (which has no network): its
    # Windows-only modules may not be in the module cache yet.
    ./scripts/build-engine.sh windows/amd64 >/dev/null
    phase_done "the engine for windows/amd64"
    # The engine stage's rig, for the carried engine against a real server: its tools, the
    # stand-in service and the server's sing-box, all before the namespace too. It makes network
    # namespaces of its own, which takes real root.
    if [ "$(id -u)" = 0 ]; then
        # shellcheck source=scripts/lib/engine-rig.sh
        . scripts/lib/engine-rig.sh
        rig_prepare windows --service-only
        export VELMO_WINDOWS_STAGE_RIG=1
        phase_done "the engine rig's tools"
    fi

    # Once more inside a network namespace of its own, when the machine gives one.
    export VELMO_WINDOWS_STAGE_INSIDE=1
    inner=(bash -c 'ip link set lo up && exec "$0"' "$self")
    if [ "${VELMO_TEST_NETNS:-ON}" != OFF ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
        if unshare --net true 2>/dev/null; then
            exec unshare --net -- "${inner[@]}"
        elif unshare --user --map-root-user --net true 2>/dev/null; then
            exec unshare --user --map-root-user --net -- "${inner[@]}"
        fi
    fi
    echo "windows: no network namespace here; the tests use the host's loopback ports"
fi

win=build/windows
export WINEPREFIX="$PWD/$win/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompt when Wine sets the prefix up or updates it, and no menu builder:
# the installer's shortcuts would otherwise become menu entries and icons outside the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
trap 'wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows >/dev/null
cmake --build --preset windows --target velmo-vpn velmo-engine-double velmo_win_unit_tests velmo_win_http_tests \
    velmo-vpn-setup velmo-browser-standin velmo-tray-poke
phase_done "building (Windows)"

# The stand-in service runs natively; the browser stage builds the same target.
cmake --preset release >/dev/null
cmake --build --preset release --target velmo-dev-service
phase_done "building the stand-in service"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$win/wineboot.log" 2>&1 || { cat "$win/wineboot.log" >&2; exit 1; }
    wineserver -w
    phase_done "preparing the Wine prefix"
fi
# The prefix itself keeps the menu builder off too, for a Wine program started without this
# environment (the tests that ctest runs set only the prefix).
wine reg add 'HKCU\Software\Wine\DllOverrides' /v winemenubuilder.exe /t REG_SZ /d "" /f >/dev/null 2>&1

# A fresh Wine session, inside this namespace: a Wine server left from before would open the
# test programs' sockets wherever it runs. The session is started here, with its services on
# /dev/null, and kept until the end: services that a test program started would inherit the
# pipes ctest reads its output from, and ctest would wait for them to end.
wineserver -k 2>/dev/null || true
wineserver -p
wineboot </dev/null >/dev/null 2>&1
# Wine's WinHTTP now and then never ends a stalled request (the HTTP tests then reach their
# time limit): a test that fails that way gets up to two more tries.
ctest --test-dir "$win" --output-on-failure -j 2 --repeat until-pass:3
wineserver -k 2>/dev/null || true
phase_done "Windows tests under Wine"

tests/windows/smoke.sh "$win" build/release
phase_done "smoke test of velmo-vpn.exe under Wine"

tests/windows/engine_smoke.sh "$win" build/release
phase_done "velmo-vpn.exe with its own engine under Wine"

if [ -n "${VELMO_WINDOWS_STAGE_RIG:-}" ]; then
    tests/windows/engine_rig.sh "$win"
    phase_done "velmo-vpn.exe with its own engine against a real server, under Wine"
else
    echo "windows: the real server's rig needs root (network namespaces of its own); not run"
fi

tests/windows/tray_window.sh "$win" build/release
phase_done "tray and app window under Wine"

installer/test-installer.sh "$win"
phase_done "installer under Wine"

installer/test-installer-pages.sh "$win"
phase_done "the installer's pages under Wine"

tests/windows/signing.sh "$win"
phase_done "signing the program and the installer"
