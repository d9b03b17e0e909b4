#!/usr/bin/env bash
# The notification-area icon and the app window of velmo-vpn.exe under Wine, against the
# stand-in service running natively:
#   tests/windows/tray_window.sh <Windows build folder> <native build folder with tests/velmo-dev-service>
# The tray's test hook (VELMO_TRAY_DIR) shows its icon, tooltip and menu in tray.json and takes
# clicks from the file "clicks"; velmo-tray-poke.exe plays the shell (a left click on the icon, a
# restarted taskbar); velmo-browser-standin.exe stands in for Edge and records the command line
# it was started with, as Windows splits it. The user folder has blanks, an apostrophe and
# Cyrillic letters in its name and the roaming application-data folder is given with a trailing
# backslash.
# It checks: the tray's state; a re-add after "TaskbarCreated"; a left click opens the window
# with the 29 arguments, the window closing ends its process tree and leaves the client in the
# tray; the menu opened by a right click and worked with the keyboard opens it again, and so does
# "Открыть" through the hook; the client's argument quoting survives Windows' own splitting;
# "Выход" while connected ends the client with code 0, the proxy values cleared and the window's
# processes gone. Screenshots of the virtual desktop go to <Windows build folder>/artifacts:
# tray.png (Wine's notification-area window with the icon), tray-menu.png (the open menu).
# The fixed ports 12345 and 2080 must be free (run it in a network namespace of its own where
# the machine allows, as scripts/test-windows.sh does). Every Wine process it started is ended on
# exit; the Wine registry values it changed are restored.
set -uo pipefail

win=$(realpath "$1")
native=$(realpath "$2")
exe="$win/velmo-vpn.exe"
double="$win/velmo-engine-double.exe"
standin="$win/velmo-browser-standin.exe"
poke="$win/velmo-tray-poke.exe"
service="$native/tests/velmo-dev-service"
icon="$(dirname "$(realpath "$0")")/../../app/tray_icon.ico"
for f in "$exe" "$double" "$standin" "$poke" "$service"; do
    [ -x "$f" ] || { echo "tray: missing $f" >&2; exit 2; }
done

source "$(dirname "$(realpath "$0")")/wine-test-lib.sh"
wine_test_begin tray "$win" velmo-win-tray
export WINEDEBUG=-all

user="$work/Jane O'Neil Тест"
appdata="$user/AppData/Roaming"
temp="$user/Temp"
appdir="$appdata/velmo-vpn"
hook="$work/tray"
record="$work/window"
# The browser stand-in in a folder with blanks, as Edge's own.
browser="$work/Program Files (x86)/Edge Stand-in/msedge.exe"
mkdir -p "$appdir" "$temp" "$hook" "$record" "$win/artifacts" "$(dirname "$browser")"
cp "$standin" "$browser"
cleanup_pids="service_pid xvfb_pid"

require_free_ports 12345 2080 9091
end_wine_session
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
    wineserver -w
fi

# A private virtual display: with no panel on it, Wine's explorer shows the notification area
# as a window of its own.
command -v Xvfb >/dev/null || { echo "tray: Xvfb is missing (apt-get install xvfb)" >&2; exit 2; }
start_xvfb

echo "tray: Wine $(wine --version 2>/dev/null), display $DISPLAY, user folder $(winpath "$user")"
start_wine_session

# ---------------------------------------------------------------- the user's folders
# The roaming application-data folder with a trailing backslash.
redirect_user_folders "$(winpath "$temp")" "$(winpath "$appdata")\\"
save_key inet "$inet"
printf '{"startMinimized":true,"closeToTray":true}' >"$appdir/settings.json"

# ---------------------------------------------------------------- the stand-in service
start_service "$service"
export VELMO_ENGINE VELMO_TRAY_DIR VELMO_BROWSER VELMO_STANDIN_RECORD
VELMO_ENGINE=$(winpath "$double")
VELMO_TRAY_DIR=$(winpath "$hook")
VELMO_BROWSER=$(winpath "$browser")
VELMO_STANDIN_RECORD=$(winpath "$record")

tray_is() {  # tray_is PYTHON-EXPRESSION over t, the parsed tray.json
    python3 - "$hook/tray.json" "$1" <<'PY' 2>/dev/null
import json, sys
t = json.load(open(sys.argv[1], encoding='utf-8'))
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
click() { printf '%s\n' "$1" >>"$hook/clicks"; }
window_recorded() { [ -s "$record/window.json" ]; }
record_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$record/window.json" "$1"; }
ended() {  # ended PID...: every Windows process named has ended
    local out
    out=$(wine "$poke" state "$@" 2>/dev/null | tr -d '\r')
    [ -n "$out" ] && ! grep -q running <<<"$out"
}
running() {  # running PID...: every Windows process named runs
    local out
    out=$(wine "$poke" state "$@" 2>/dev/null | tr -d '\r')
    [ -n "$out" ] && ! grep -q ended <<<"$out"
}

# The 29 arguments of the app window: the page with a one-time launch code in its fragment (never
# the run's API token, which every local user could read from a command line), the profile
# folder inside the app data folder.
expected_args() {
    local a
    for a in "--app=http://127.0.0.1:12345/?app=1#code=<launch code>" "--window-size=420,780" "--window-position=80,80" \
        "--user-data-dir=$(winpath "$appdir")\\ui" "--no-first-run" "--no-default-browser-check" \
        "--disable-session-crashed-bubble" "--disable-restore-session-state" \
        "--disable-features=msEdgeSidebarV2,msEdgeWorkspaces" "--no-proxy-server" "--disable-sync" \
        "--disable-breakpad" "--disable-logging" "--log-level=3" "--disable-component-update" \
        "--disable-default-apps" "--disable-extensions" "--disable-background-networking" \
        "--disk-cache-size=1" "--media-cache-size=1" "--aggressive-cache-discard" \
        "--disable-features=msEdgeReadingView,Translate,AutofillAssistant" "--disable-translate" \
        "--disable-notifications" "--disable-save-password-bubble" \
        "--disable-offer-store-unmasked-wallet-cards" "--disable-permissions-api" "--no-pings" \
        "--password-store=basic"; do
        printf '%s\n' "$a"
    done
}
args_match() {
    expected_args >"$work/expected-args"
    python3 - "$record/window.json" "$work/expected-args" "$(winpath "$appdir")" "$(winpath "$browser")" "$appdir/api-token" <<'PY'
import json, re, sys
got = json.load(open(sys.argv[1], encoding='utf-8'))
want = open(sys.argv[2], encoding='utf-8').read().split('\n')[:-1]
args = list(got['args'])
code = re.fullmatch(r'--app=http://127\.0\.0\.1:12345/\?app=1#code=([0-9a-f]{64})', args[0]) if args else None
token = open(sys.argv[5], encoding='utf-8').read().strip()
if code and code.group(1) != token:
    args[0] = '--app=http://127.0.0.1:12345/?app=1#code=<launch code>'
if args != want:
    sys.exit('arguments differ:\n  got  %r\n  want %r' % (got['args'], want))
# The program and the one argument with blanks go in double quotes; the others as they are.
line = got['commandLine']
if not line.startswith('"%s" ' % sys.argv[4]) or '"--user-data-dir=%s\\ui"' % sys.argv[3] not in line \
        or line.count('"') != 4:
    sys.exit('command line quoting: %r' % line)
PY
}

# ---------------------------------------------------------------- start
echo "tray: start (at $(elapsed) s)"
WINEDEBUG=-all,err+all,fixme+all wine "$exe" >"$work/client.out" 2>"$work/client.err" </dev/null &
client=$!
if wait_for 90 tray_is 't["ready"] and t["shown"]'; then
    pass "the icon is in the notification area and the tray is ready (at $(elapsed) s)"
else
    fail "the icon is in the notification area and the tray is ready ($(cat "$hook/tray.json" 2>/dev/null))"
    tail -n 30 "$work/client.err"
    exit 1
fi
check "tooltip \"VELMO VPN\"" tray_is 't["tooltip"] == "VELMO VPN"'
icon_bytes=$(stat -c %s "$icon")
check "the icon: app/tray_icon.ico ($icon_bytes bytes), six PNG images 256 to 16 pixels" \
    tray_is "t['icon'] == {'bytes': $icon_bytes, 'sizes': [256, 128, 64, 48, 32, 16], 'png': True}"
check "the menu: \"Открыть\" (default) and \"Выход\", enabled, no check marks" tray_is 't["items"] == [
    {"title": "Открыть", "tooltip": "Показать окно", "enabled": True, "checked": False, "default": True},
    {"title": "Выход", "tooltip": "Закрыть VPN полностью", "enabled": True, "checked": False, "default": False}]'
check "the icon was added once" tray_is 't["added"] == 1'

# The desktop with Wine's notification-area window and the client's icon in it.
if command -v import >/dev/null; then
    import -window root "$win/artifacts/tray.png" 2>"$work/import.log" && pass "screenshot $win/artifacts/tray.png" \
        || fail "screenshot ($(cat "$work/import.log"))"
fi

# ---------------------------------------------------------------- a restarted taskbar
wine "$poke" taskbar-restart >"$work/poke.out" 2>&1
check "after \"TaskbarCreated\" the icon is added again ($(tr -d '\r' <"$work/poke.out"))" \
    wait_for 20 tray_is 't["added"] == 2 and t["shown"]'

# ---------------------------------------------------------------- the app window
echo "tray: the app window (at $(elapsed) s)"
# What the client and the tray said, for a click that opened nothing.
show_tray_state() {
    echo "--- tray.json"; cat "$hook/tray.json" 2>/dev/null; echo
    echo "--- start-up log"; tail -n 15 "$temp/vmvpn-debug.log" 2>/dev/null
    echo "--- the client's Wine errors"; grep -v "^fixme" "$work/client.err" 2>/dev/null | tail -n 20
}
if ! wine "$poke" left-click >"$work/poke.out" 2>&1; then
    fail "the left click reaches the tray's window ($(tr -d '\r' <"$work/poke.out"))"
fi
if wait_for 30 window_recorded; then
    pass "a left click on the icon opens the window"
    check "the window gets the 29 arguments, the profile path with blanks in quotes" args_match
    pid1=$(record_field pid)
    helper1=$(record_field helperPid)
    check "the window and its helper process run" running "$pid1" "$helper1"
else
    fail "a left click on the icon opens the window"
    show_tray_state
    pid1="" helper1=""
fi
if [ -n "$pid1" ]; then
    api POST /api/win-close "" >/dev/null
    check "closing the window ends its process tree (window $pid1, helper $helper1)" wait_for 30 ended "$pid1" "$helper1"
    check "the client stays in the tray" bash -c "sleep 1; kill -0 $client"
fi

# The menu itself, opened by a right click and worked with the keyboard.
rm -f "$record/window.json"
wine "$poke" right-click
sleep 1
command -v import >/dev/null && import -window root "$win/artifacts/tray-menu.png" 2>/dev/null
wine "$poke" keys down return
if wait_for 30 window_recorded; then
    pass "right click, the menu's first item: the window opens"
    check "the same 29 arguments" args_match
    api POST /api/win-close "" >/dev/null
    check "closing the window ends its process tree" wait_for 30 ended "$(record_field pid)" "$(record_field helperPid)"
else
    fail "right click, the menu's first item: the window opens"
    show_tray_state
fi

rm -f "$record/window.json"
click "Открыть"
if wait_for 30 window_recorded; then
    pass "\"Открыть\" through the hook opens the window again"
    check "the same 29 arguments" args_match
else
    fail "\"Открыть\" through the hook opens the window again"
    show_tray_state
fi
pid2=$(record_field pid 2>/dev/null)
helper2=$(record_field helperPid 2>/dev/null)

# ---------------------------------------------------------------- the quoting itself
# Arguments that no real profile path holds (double quotes, trailing backslashes, an empty one),
# quoted by the client's own quoting and split again by Windows.
rm -f "$record/window.json"
printf '%s\n' 'Z:\Users\Jane "JJ" O'"'"'Neil\ui\' 'trailing\' 'two blanks\\' '' 'say "hi"' \
    '\\server\share\' 'tab	in it' 'Пользователь с пробелом' '\"' >"$work/tricky-args"
# Into a file: the started program inherits the output of Wine's process, and a pipe here would
# wait for it to end.
wine "$poke" spawn "$(winpath "$browser")" "$(winpath "$work/tricky-args")" >"$work/spawned" 2>&1 </dev/null
spawned=$(tr -d '\r' <"$work/spawned")
tricky_split() {
    python3 - "$record/window.json" "$work/tricky-args" <<'PY'
import json, sys
got = json.load(open(sys.argv[1], encoding='utf-8'))['args']
want = open(sys.argv[2], encoding='utf-8').read().split('\n')[:-1]
sys.exit(0 if got == want else 'got %r, want %r' % (got, want))
PY
}
if [ -n "$spawned" ] && wait_for 20 window_recorded; then
    check "quotes, trailing backslashes, blanks, a tab and an empty argument come through as given" tricky_split
    wine "$poke" end "$spawned" "$(record_field helperPid)" >/dev/null 2>&1
else
    fail "quotes, trailing backslashes, blanks, a tab and an empty argument come through (the stand-in did not start)"
fi

# ---------------------------------------------------------------- quit while connected
echo "tray: quit (at $(elapsed) s)"
api POST /api/connect "" >/dev/null
check "connects through the engine double" wait_for 60 is_status connected
[ "$(regvalue "$inet" ProxyEnable)" = 0x1 ] && pass "ProxyEnable is 1 while connected" || fail "ProxyEnable is 1 while connected"
click "Выход"
check "\"Выход\" ends the client" wait_for 30 is_gone "$client"
reap "$client"
code=$?
[ "$code" = 0 ] && pass "the client exits with code 0" || fail "the client exits with code 0 (code $code)"
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0 after quitting" || fail "ProxyEnable is 0 after quitting ($(regvalue "$inet" ProxyEnable))"
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted after quitting" || pass "ProxyServer deleted after quitting"
if [ -n "$pid2" ]; then
    check "the window's process tree has ended (window $pid2, helper $helper2)" wait_for 30 ended "$pid2" "$helper2"
fi
check "the engine has ended (127.0.0.1:2080 closed)" wait_for 15 closed 2080

notes=$(wine_notes "$work/client.err")
if [ -n "$notes" ]; then
    echo "tray: calls that Wine lacks or only pretends to make, as Wine reported them during the client run:"
    echo "$notes" | sed 's/^/    /'
fi

echo "tray: $failures failure(s), $(elapsed) s"
[ "$failures" = 0 ]
