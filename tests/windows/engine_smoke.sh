#!/usr/bin/env bash
# velmo-vpn.exe under Wine with the engine it carries (no VELMO_ENGINE): it writes out
# sing-box.exe (1.13.12), which starts under Wine, a connect against the stand-in service reaches
# "connected" with the engine's 127.0.0.1:2080 and 127.0.0.1:9091 open and the proxy values in
# Wine's registry, and a disconnect ends the engine and clears them:
#   tests/windows/engine_smoke.sh <Windows build folder> <native build folder with tests/velmo-dev-service>
# It prints the exe's size and the start and connect times under Wine.
#
# Wine 8 lacks bcryptprimitives.dll, which every Go program since Go 1.22 needs: a stand-in goes
# into this prefix's system32 for this run and is removed at its end (install_prng_standin in
# wine-test-lib.sh); it never ships. The namespace must have no default route: with one,
# sing-box's default-interface monitor stops the engine under Wine 8.
# The fixed ports 12345, 2080 and 9091 must be free (scripts/test-windows.sh runs this in a
# network namespace of its own). Every Wine process it started is ended on exit.
set -uo pipefail

win=$(realpath "$1")
native=$(realpath "$2")
exe="$win/velmo-vpn.exe"
service="$native/tests/velmo-dev-service"
here=$(dirname "$(realpath "$0")")
for f in "$exe" "$service"; do
    [ -x "$f" ] || { echo "engine smoke: missing $f" >&2; exit 2; }
done

source "$here/wine-test-lib.sh"
wine_test_begin "engine smoke" "$win" velmo-win-engine
unset VELMO_ENGINE

require_no_default_route

user="$work/Иван Петров"
appdata="$user/AppData/Roaming"
temp="$user/Temp"
appdir="$appdata/velmo-vpn"
mkdir -p "$appdir" "$temp"
# "Run with Windows" on from before, with no Run value (an uninstall that kept the data took it):
# the start writes it again.
printf '{"startMinimized":true,"closeToTray":true,"runAtStartup":true}' >"$appdir/settings.json"

install_prng_standin "$win"
cleanup_pids="service_pid xvfb_pid"
cleanup_run_value=1

require_free_ports 12345 2080 9091
end_wine_session
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    start_xvfb
fi
start_wine_session
redirect_user_folders "$(winpath "$temp")" "$(winpath "$appdata")"
save_key inet "$inet"
wreg delete "$runkey" /v VelmoVPN /f >/dev/null
start_service "$service"

exe_bytes=$(stat -c %s "$exe")
echo "engine smoke: velmo-vpn.exe is $exe_bytes bytes ($(awk -v b="$exe_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB)"


# An app window that an earlier, crashed run left open (the browser stand-in with the client's
# own profile folder), and a browser with another profile: the start ends the first only.
browser_standin="$win/velmo-browser-standin.exe"
poke="$win/velmo-tray-poke.exe"
stale_window=""
if [ -x "$browser_standin" ] && [ -x "$poke" ]; then
    mkdir -p "$work/stale" "$work/other"
    cp "$browser_standin" "$work/stale/msedge.exe"
    cp "$browser_standin" "$work/other/msedge.exe"
    VELMO_STANDIN_RECORD=$(winpath "$work/stale") wine "$work/stale/msedge.exe" "--app=http://127.0.0.1:12345/?app=1" \
        "--user-data-dir=$(winpath "$appdir")\ui" >/dev/null 2>&1 </dev/null &
    VELMO_STANDIN_RECORD=$(winpath "$work/other") wine "$work/other/msedge.exe" \
        "--user-data-dir=$(winpath "$appdir")\ui-other" >/dev/null 2>&1 </dev/null &
    recorded() { [ -s "$work/stale/window.json" ] && [ -s "$work/other/window.json" ]; }
    if wait_for 30 recorded; then
        stale_window=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$work/stale/window.json")
        other_window=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$work/other/window.json")
    else
        fail "the browser stand-ins start"
    fi
fi
win_state() { WINEDEBUG=-all wine "$poke" state "$@" 2>/dev/null | tr -d '\r'; }

start_client "$exe"

run=$(regvalue "$runkey" VelmoVPN)
want_run="\"$(winpath "$exe")\""
[ "${run,,}" = "${want_run,,}" ] && pass "the start writes the Run value the saved setting asks for: $run" \
    || fail "the start writes the Run value the saved setting asks for (found '$run', expected $want_run)"

if [ -n "$stale_window" ]; then
    stale_ended() { grep -q ended <<<"$(win_state "$stale_window")"; }
    check "the start ended the browser that used the client's own profile folder" wait_for 15 stale_ended
    check "a browser with another profile runs on" grep -q running <<<"$(win_state "$other_window")"
fi

connect_timed "a connect with the carried engine"
check "the carried engine was written out as sing-box.exe in the app data folder" test -s "$appdir/sing-box.exe"
carried="${VELMO_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo-vpn/engine}/1.13.12/windows-amd64/sing-box.exe"
if [ -f "$carried" ]; then
    check "sing-box.exe is the engine the build carries ($(stat -c %s "$carried") bytes)" cmp -s "$carried" "$appdir/sing-box.exe"
fi
check "the engine's inbound 127.0.0.1:2080 is open" open_port 2080
check "the engine's controller 127.0.0.1:9091 is open" open_port 9091
check "vpn.log holds sing-box's own start" grep -q "sing-box started" "$appdir/vpn.log"
[ "$(regvalue "$inet" ProxyEnable)" = 0x1 ] && pass "ProxyEnable is 1 while connected" || fail "ProxyEnable is 1 while connected"
server=$(regvalue "$inet" ProxyServer)
[ "$server" = "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080" ] && pass "ProxyServer is $server" || fail "ProxyServer while connected (found '$server')"

api POST /api/disconnect "" >/dev/null
check "POST /api/disconnect reaches \"disconnected\"" wait_for 30 is_status disconnected
check "the engine has ended (127.0.0.1:2080 closed)" wait_for 15 closed 2080
check "the engine's controller has ended (127.0.0.1:9091 closed)" wait_for 15 closed 9091
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0 after the disconnect" || fail "ProxyEnable is 0 after the disconnect"
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted after the disconnect" || pass "ProxyServer deleted after the disconnect"

# The program written out runs under Wine by itself too.
t2=$EPOCHREALTIME
version=$(WINEDEBUG=-all wine "$appdir/sing-box.exe" version 2>/dev/null | tr -d '\r' | head -n 1)
version_time=$(since "$t2")
[ "$version" = "sing-box version 1.13.12" ] && pass "sing-box.exe version says \"$version\" (in $version_time s)" \
    || fail "sing-box.exe version (it says '$version')"

api POST /api/quit "" >/dev/null
check "the client quits on /api/quit" wait_for 30 is_gone "$client"
reap "$client"

echo "engine smoke: under Wine: start ${start_time:-?} s, connect ${connect_time:-?} s, sing-box.exe version ${version_time:-?} s"
echo "engine smoke: $failures failure(s), $(elapsed) s"
[ "$failures" = 0 ]
