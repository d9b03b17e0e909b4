#!/usr/bin/env bash
# Smoke test of velmo-vpn.exe under Wine, against the stand-in service running natively (Wine
# shares the host's loopback):
#   tests/windows/smoke.sh <Windows build folder> <native build folder with tests/velmo-dev-service>
# It checks the start (the app data folder under a user folder with a Cyrillic name, the start-up
# log, the listener on 127.0.0.1:12345), the page and "/api/settings", the Run value and the proxy
# values in Wine's registry, a connect through velmo-engine-double.exe with traffic counted, a
# second launch while connected (the first copy shows its window and stays connected), a
# disconnect, and the take-over by a second copy when the first does not answer. The fixed
# ports 12345 and 2080 must be free (scripts/test-windows.sh runs this in a network namespace of
# its own where it can).
# Every Wine process it started is ended on exit; the Wine registry values it changed are restored.
set -uo pipefail

win=$(realpath "$1")
# The version the build stamps into the client, as its start-up log names it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
native=$(realpath "$2")
exe="$win/velmo-vpn.exe"
double="$win/velmo-engine-double.exe"
service="$native/tests/velmo-dev-service"
for f in "$exe" "$double" "$service"; do
    [ -x "$f" ] || { echo "smoke: missing $f" >&2; exit 2; }
done

source "$(dirname "$(realpath "$0")")/wine-test-lib.sh"
wine_test_begin smoke "$win" velmo-win-smoke
# The client runs with Wine's own notes on calls it lacks or only pretends to make, which end up
# in the summary below by name.
client_wine="-all,err+all,fixme+all"

user="$work/Пользователь"
appdata="$user/AppData/Roaming"
temp="$user/Temp"
appdir="$appdata/velmo-vpn"
startlog="$temp/vmvpn-debug.log"
mkdir -p "$appdir" "$temp"

target_pid=""
cleanup_pids="service_pid target_pid xvfb_pid"
cleanup_run_value=1

require_free_ports 12345 2080 9091
end_wine_session

# Wine's user32 needs a display for the tray's windows; a private virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    start_xvfb
fi

echo "smoke: Wine $(WINEDEBUG=$quiet_wine wine --version 2>/dev/null), user folder $(winpath "$user")"
start_wine_session

# ---------------------------------------------------------------- the user's folders
# The roaming application-data and temporary folders in this run's user folder with a Cyrillic name.
redirect_user_folders "$(winpath "$temp")" "$(winpath "$appdata")"
# A proxy that an earlier run left pointing at the engine: the start must clear it.
wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
wreg add "$inet" /v ProxyServer /t REG_SZ /d "socks=127.0.0.1:2080;http=127.0.0.1:2080" /f >/dev/null
wreg delete "$runkey" /v VelmoVPN /f >/dev/null

# Start minimised: no browser window is opened.
printf '{"startMinimized":true,"closeToTray":true}' >"$appdir/settings.json"

# ---------------------------------------------------------------- native peers
start_service "$service"
mkdir -p "$work/site"
head -c 3000000 /dev/urandom >"$work/site/blob.bin"
target_port=$(( 20000 + (service_port - 20000 + 1) % 20000 ))
(cd "$work/site" && exec python3 -m http.server "$target_port" --bind 127.0.0.1) >"$work/target.log" 2>&1 </dev/null &
target_pid=$!
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$target_port" 2>/dev/null

export VELMO_ENGINE
VELMO_ENGINE=$(winpath "$double")

# ---------------------------------------------------------------- helpers
log_has() { [ -f "$startlog" ] && grep -qF -- "$1" "$startlog"; }
log_count() {
    local n
    n=$(grep -cF -- "$1" "$startlog" 2>/dev/null)
    echo "${n:-0}"
}

# ---------------------------------------------------------------- first copy
echo "smoke: first copy (at $(elapsed) s)"
WINEDEBUG=$client_wine wine "$exe" >"$work/client1.out" 2>"$work/client1.err" </dev/null &
client1=$!
if wait_for 90 port_file_is "127.0.0.1:12345"; then
    pass "starts and writes the port file 127.0.0.1:12345 in $(winpath "$appdir") (at $(elapsed) s)"
else
    fail "starts and writes the port file (port file: '$(cat "$appdir/port" 2>/dev/null)')"
    echo "--- client output"; tail -n 40 "$work/client1.err"
    exit 1
fi
wait_for 20 log_has "HTTP server started on 127.0.0.1:12345"
check "start-up log in the Cyrillic temporary folder, in start order" python3 - "$startlog" "$version" <<'EOF'
import re, sys
data = open(sys.argv[1], 'rb').read()
lines = data.split(b'\r\n')
want = ['starting v' + sys.argv[2], 'stale processes killed', 'first instance — initialising',
        'HTTP server started on 127.0.0.1:12345']
messages = []
for line in lines[:-1]:
    m = re.fullmatch(rb'\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)', line)
    if not m:
        sys.exit('malformed line: %r' % line)
    messages.append(m.group(1).decode('utf-8'))
pos = 0
for w in want:
    while pos < len(messages) and messages[pos] != w:
        pos += 1
    if pos == len(messages):
        sys.exit('missing or out of order: %s (log: %r)' % (w, messages))
if lines[-1] != b'':
    sys.exit('the last line does not end in CR LF')
EOF
page_served() {
    local page
    page=$(curl -sS --max-time 10 "$base/") && grep -qi '<html' <<<"$page"
}
check "listens on 127.0.0.1:12345 and serves the page at /" page_served
settings_served() {
    api GET /api/settings | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin).get("startMinimized") is True else 1)'
}
check "serves /api/settings" settings_served
enable=$(regvalue "$inet" ProxyEnable)
[ "$enable" = 0x0 ] && pass "ProxyEnable is 0 after the start" || fail "ProxyEnable is 0 after the start (it is '$enable')"
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted at start" || pass "ProxyServer deleted at start"

# ---------------------------------------------------------------- the Run value
settings_on='{"runAtStartup":true,"startMinimized":true,"closeToTray":true}'
settings_off='{"runAtStartup":false,"startMinimized":true,"closeToTray":true}'
api POST /api/settings "$settings_on" >/dev/null
run=$(regvalue "$runkey" VelmoVPN)
want_run="\"$(winpath "$exe")\""
if [ "${run,,}" = "${want_run,,}" ]; then pass "run at start-up writes the Run value $run"
else fail "run at start-up writes the Run value (found '$run', expected $want_run)"; fi
api POST /api/settings "$settings_off" >/dev/null
regvalue "$runkey" VelmoVPN >/dev/null && fail "turning run at start-up off deletes the Run value" \
    || pass "turning run at start-up off deletes the Run value"

# ---------------------------------------------------------------- connect through the engine double
echo "smoke: connect (at $(elapsed) s)"
api POST /api/connect "" >/dev/null
if wait_for 60 is_status connected; then
    pass "POST /api/connect reaches \"connected\" (at $(elapsed) s)"
else
    fail "POST /api/connect reaches \"connected\" (status: $(api GET /api/status))"
    echo "--- vpn.log"; tail -n 20 "$appdir/vpn.log" 2>/dev/null
fi
check "the engine runs as sing-box.exe from the app data folder" test -f "$appdir/sing-box.exe"
check "the engine double logs into vpn.log" grep -q "sing-box started" "$appdir/vpn.log"
[ "$(regvalue "$inet" ProxyEnable)" = 0x1 ] && pass "ProxyEnable is 1 while connected" || fail "ProxyEnable is 1 while connected"
server=$(regvalue "$inet" ProxyServer)
[ "$server" = "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080" ] && pass "ProxyServer is $server" || fail "ProxyServer while connected (found '$server')"
override=$(regvalue "$inet" ProxyOverride)
[ "$override" = "localhost;127.0.0.1;*.local;<local>" ] && pass "ProxyOverride is $override" || fail "ProxyOverride (found '$override')"

# The client's traffic meter reads the engine's "/traffic" stream; bytes moved before it
# subscribes are not counted.
subscribed() { grep -q "clash-api: traffic subscriber connected" "$appdir/vpn.log" 2>/dev/null; }
check "the client's traffic meter subscribes to the engine's /traffic stream" wait_for 30 subscribed
target="http://127.0.0.1:$target_port/blob.bin"
s1=$(curl -sS --max-time 30 -x "socks5h://127.0.0.1:2080" -o /dev/null -w '%{size_download}' "$target")
s2=$(curl -sS --max-time 30 -x "http://127.0.0.1:2080" -o /dev/null -w '%{size_download}' "$target")
[ "$s1" = 3000000 ] && pass "SOCKS5 through 127.0.0.1:2080 moved the whole file" || fail "SOCKS5 through 127.0.0.1:2080 (got '$s1' bytes)"
[ "$s2" = 3000000 ] && pass "HTTP proxy through 127.0.0.1:2080 moved the whole file" || fail "HTTP proxy through 127.0.0.1:2080 (got '$s2' bytes)"
counted() {
    api GET /api/traffic | python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d["downlinkTotal"] >= 6000000 and d["uplinkTotal"] > 0 else 1)' 2>/dev/null
}
if wait_for 15 counted; then pass "the traffic is counted: $(api GET /api/traffic)"
else
    fail "the traffic is counted (traffic: $(api GET /api/traffic))"
    echo "--- vpn.log"; tail -n 20 "$appdir/vpn.log" 2>/dev/null
fi

# ---------------------------------------------------------------- a double launch while connected
# The same version launched again while the first copy answers: it asks the first to show its
# window and exits; the first keeps running, connected. There is no browser under Wine, so the
# first copy says so in a message box instead of a window.
echo "smoke: a second launch while the first answers (at $(elapsed) s)"
WINEDEBUG=$client_wine wine "$exe" >"$work/client-double.out" 2>"$work/client-double.err" </dev/null &
double=$!
if wait_for 60 is_gone "$double"; then
    pass "the second launch ends by itself"
    reap "$double"
    code_double=$?
else
    fail "the second launch ends by itself"
    echo "--- start-up log"; tail -n 15 "$startlog" 2>/dev/null
    echo "--- the second launch's Wine errors"; grep -v "^fixme" "$work/client-double.err" 2>/dev/null | tail -n 20
    echo "--- Wine processes"; ps -eo pid,etimes,args | grep -i -E "wine|\.exe" | grep -v grep | head -n 20
    kill "$double" 2>/dev/null
    code_double="(still running, ended by the test)"
fi
[ "$code_double" = 0 ] && pass "the second launch exits with code 0" || fail "the second launch exits with code 0 (code $code_double)"
check "it showed the running copy's window: \"second instance — showed the running copy's window\"" \
    log_has "second instance — showed the running copy's window"
if wait_for 60 log_has "no browser for the app window"; then
    pass "with no browser, the running copy says so: \"no browser for the app window\""
else
    fail "with no browser, the running copy says so: \"no browser for the app window\""
    echo "--- start-up log"; tail -n 15 "$startlog" 2>/dev/null
    echo "--- the first copy's Wine errors"; grep -v "^fixme" "$work/client1.err" 2>/dev/null | tail -n 20
    echo "--- Wine processes"; ps -eo pid,etimes,args | grep -i -E "wine|\.exe" | grep -v grep | head -n 20
    echo "--- the app data folder"; ls -la "$appdir" 2>/dev/null
fi
check "the first copy still runs" kill -0 "$client1"
check "the first copy is still connected" is_status connected
check "the engine still listens on 127.0.0.1:2080" bash -c 'exec 3<>/dev/tcp/127.0.0.1/2080'
[ "$(log_count "second instance — shutting down old")" = 0 ] && pass "nothing was taken over" || fail "nothing was taken over"

echo "smoke: disconnect (at $(elapsed) s)"
api POST /api/disconnect "" >/dev/null
check "POST /api/disconnect reaches \"disconnected\"" wait_for 30 is_status disconnected
check "the engine has ended (127.0.0.1:2080 closed)" wait_for 15 closed 2080
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0 after the disconnect" || fail "ProxyEnable is 0 after the disconnect"
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted after the disconnect" || pass "ProxyServer deleted after the disconnect"
[ "$(regvalue "$inet" ProxyOverride)" = "localhost;127.0.0.1;*.local;<local>" ] && pass "ProxyOverride kept after the disconnect" \
    || fail "ProxyOverride kept after the disconnect"

# ---------------------------------------------------------------- take-over by a second copy
# A copy that does not answer is taken over: the first copy is stopped (SIGSTOP) until the
# second has given up asking it to show its window and asked it to quit; let go again, it reads
# that request and quits.
echo "smoke: second copy (at $(elapsed) s)"
started_before=$(log_count "HTTP server started on")
kill -STOP "$client1"
# This copy's engine refuses to run (exit code 3 at once), so that its connect fails.
VELMO_ENGINE_FAULT="exit=3" WINEDEBUG=$client_wine wine "$exe" >"$work/client2.out" 2>"$work/client2.err" </dev/null &
client2=$!
check "the second copy finds the mutex and the first not answering: \"second instance — shutting down old\"" \
    wait_for 60 log_has "second instance — shutting down old"
kill -CONT "$client1"
check "the first copy has ended" wait_for 30 is_gone "$client1"
reap "$client1"
code1=$?
# Let go, it reads the shutdown request and quits with code 0 unless the take-over's grace ran
# out first (a slow machine), when it is ended by name; the installer test checks the orderly
# quit on that request with a copy that answers at once.
if [ "$code1" = 0 ]; then pass "the first copy quit on the shutdown request (exit code 0)"
else pass "the first copy did not quit within the take-over's grace and was ended by it (exit code $code1)"; fi
check "the second copy took over: \"took over from old instance\"" wait_for 30 log_has "took over from old instance"
more_started() { [ "$(log_count "HTTP server started on")" -gt "$started_before" ]; }
second_serves() { wait_for 30 more_started && port_file_is "127.0.0.1:12345" && serves; }
check "the second copy serves 127.0.0.1:12345" second_serves

# An engine that ends before its port opens: the exit code comes back through the process
# handle, and the log's path (in the Cyrillic folder) goes into the error text.
api POST /api/connect "" >/dev/null
if wait_for 30 is_status error; then
    err=$(api GET /api/status | python3 -c 'import json,sys; print(json.load(sys.stdin)["err"])')
    want_err="sing-box exited: exit status 3 | log: $(winpath "$appdir/vpn.log")"
    [ "$err" = "$want_err" ] && pass "an engine that exits with code 3 at once is reported: $err" \
        || fail "an engine that exits at once is reported (err '$err', expected '$want_err')"
else
    fail "an engine that exits at once ends the connect in \"error\" (status: $(api GET /api/status))"
fi

api POST /api/quit "" >/dev/null
check "the second copy quits on /api/quit" wait_for 30 is_gone "$client2"
reap "$client2"
code2=$?
[ "$code2" = 0 ] && pass "the second copy exits with code 0" || fail "the second copy exits with code 0 (code $code2)"

# ---------------------------------------------------------------- what Wine lacks
notes=$(wine_notes "$work"/client*.err)
if [ -n "$notes" ]; then
    echo "smoke: calls that Wine lacks or only pretends to make, as Wine reported them during the client runs:"
    echo "$notes" | sed 's/^/    /'
    if grep -q 'INET_SetOption' <<<"$notes"; then
        echo "    (InternetSetOptionW with INTERNET_OPTION_SETTINGS_CHANGED (39) is a semi-stub in Wine: the registry"
        echo "     values are checked above; that running programs take the new proxy is not, under Wine)"
    fi
else
    echo "smoke: Wine reported no missing or incomplete calls"
fi

echo "smoke: $failures failure(s), $(elapsed) s"
[ "$failures" = 0 ]
