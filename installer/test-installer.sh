#!/usr/bin/env bash
# Test of the per-user installer under Wine, headless:
#   installer/test-installer.sh <Windows build folder with velmo-vpn-setup.exe and wineprefix>
# Silent install (program, shortcut and uninstall entry), the installed client starts, a silent
# upgrade over the running client (it quits, the new version is in place and runs again, the
# user's data is kept), a silent uninstall over the running client (it quits; program, Run
# value and uninstall entry gone; the user's data kept), one with /KEEPDATA and someone else's
# proxy (kept), and one with /REMOVEDATA and the proxy left pointing at the engine (cleared,
# ProxyOverride kept; the user's data removed).
# The fixed port 12345 must be free: where the machine allows, the test runs in a network
# namespace of its own. Every Wine process it started is ended on exit; the registry values it
# changed are put back.
set -uo pipefail

win=$(realpath "$1")
setup="$win/velmo-vpn-setup.exe"
[ -f "$setup" ] || { echo "installer: missing $setup" >&2; exit 2; }
self=$(realpath "$0")
nsi="$(dirname "$self")/velmo-vpn.nsi"

if [ -z "${VELMO_INSTALLER_TEST_INSIDE:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    export VELMO_INSTALLER_TEST_INSIDE=1
    inner=(bash -c 'ip link set lo up && exec "$0" "$1"' "$self" "$win")
    if unshare --net true 2>/dev/null; then
        exec unshare --net -- "${inner[@]}"
    elif unshare --user --map-root-user --net true 2>/dev/null; then
        exec unshare --user --map-root-user --net -- "${inner[@]}"
    fi
fi

export WINEPREFIX="$win/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8

failures=0
pass() { echo "  ok    $1"; }
fail() { echo "  FAIL  $1"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
wait_for() {  # wait_for <seconds> command...
    local until=$((SECONDS + $1)); shift
    while ! "$@"; do [ $SECONDS -ge $until ] && return 1; sleep 0.3; done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-installer-XXXXXX")
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wreg() { wine reg "$@" 2>/dev/null | tr -d '\r'; }
regvalue() {  # the data of one value, or status 1 when it is missing
    wreg query "$1" /v "$2" | awk -v n="$2" '
        { line = $0; sub(/^ +/, "", line) }
        index(line, n " ") == 1 { sub(/^[^ ]+( [^ ]+)* +REG_[A-Z_]+ +/, "", line); print line; found = 1 }
        END { exit !found }'
}
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VELMO VPN'

xvfb_pid=""
client_pid=""
cleanup() {
    set +e
    for f in "$work"/saved-*.reg; do [ -f "$f" ] && wine reg import "$(winpath "$f")" >/dev/null 2>&1; done
    wine reg delete "$runkey" /v VelmoVPN /f >/dev/null 2>&1
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    for pid in $client_pid $xvfb_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    [ -n "${instdir:-}" ] && rm -rf "$instdir"
    [ -n "${appdir:-}" ] && rm -rf "$appdir"
    rm -rf "$work"
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/12345) 2>/dev/null; then
    echo "installer: 127.0.0.1:12345 is taken; run this in a network namespace of its own" >&2
    exit 2
fi
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
# Wine's user32 needs a display for the client's tray; a private virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$work/display")"
fi

wine reg export "$inet" "$(winpath "$work/saved-inet.reg")" /y >/dev/null 2>&1
wine reg export "$runkey" "$(winpath "$work/saved-run.reg")" /y >/dev/null 2>&1
unixdir() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
instdir="$(unixdir LOCALAPPDATA)/Programs/VELMO VPN"
appdir="$(unixdir APPDATA)/velmo-vpn"
startmenu="$(unixdir APPDATA)/Microsoft/Windows/Start Menu/Programs"
exe="$instdir/velmo-vpn.exe"
echo "installer: Wine $(wine --version 2>/dev/null), into $instdir"
rm -rf "$instdir" "$appdir"
wreg delete "$uninstkey" /f >/dev/null

base="http://127.0.0.1:12345"
serves() { curl -s -o /dev/null --max-time 2 "$base/"; }
stopped() { ! serves; }
token() { cat "$appdir/api-token" 2>/dev/null; }

# ---------------------------------------------------------------- silent install
echo "installer: silent install"
check "velmo-vpn-setup.exe /S ends with 0" wine "$setup" /S
check "velmo-vpn.exe is in %LOCALAPPDATA%\\Programs\\VELMO VPN" test -f "$exe"
check "the uninstaller is beside it" test -f "$instdir/uninstall.exe"
check "the Start-menu shortcut exists" test -f "$startmenu/VELMO VPN.lnk"
for v in DisplayName DisplayVersion Publisher DisplayIcon EstimatedSize UninstallString QuietUninstallString; do
    value=$(regvalue "$uninstkey" "$v") && pass "uninstall entry $v = $value" || fail "uninstall entry $v"
done
[ "$(regvalue "$uninstkey" QuietUninstallString)" = "\"$(winepath -w "$instdir" 2>/dev/null | tr -d '\r')\\uninstall.exe\" /S" ] \
    && pass "QuietUninstallString names the uninstaller with /S" || fail "QuietUninstallString names the uninstaller with /S"

# ---------------------------------------------------------------- the installed client runs
echo "installer: start the installed client"
mkdir -p "$appdir"
printf '{"startMinimized":true,"closeToTray":true}' >"$appdir/settings.json"
echo "the user's own" >"$appdir/marker"
(cd "$work" && exec wine "$exe" >"$work/client.out" 2>&1 </dev/null) &
client_pid=$!
check "the installed client serves 127.0.0.1:12345" wait_for 60 serves

# ---------------------------------------------------------------- silent upgrade over it
echo "installer: silent upgrade over the running client"
makensis -V1 -DVERSION=99.1 -DEXE="$(realpath "$win/velmo-vpn.exe")" -DICON="$(dirname "$self")/../app/tray_icon.ico" \
    -DOUTFILE="$work/velmo-vpn-setup-next.exe" "$nsi" >/dev/null || fail "makes the next version's installer"
old_token=$(token)
check "the next version's setup /S ends with 0" wine "$work/velmo-vpn-setup-next.exe" /S
check "the running client quit for the upgrade" wait_for 30 bash -c "! kill -0 $client_pid 2>/dev/null"
wait "$client_pid"
code=$?
client_pid=""
[ "$code" = 0 ] && pass "it quit on its shutdown request (exit code 0, not ended by force)" || fail "it quit on its shutdown request (exit code $code)"
[ "$(regvalue "$uninstkey" DisplayVersion)" = 99.1 ] && pass "the uninstall entry shows the new version" || fail "the uninstall entry shows the new version"
check "the upgraded client runs again" wait_for 60 serves
check "it is a new run (a new API token)" wait_for 20 bash -c "[ -s '$appdir/api-token' ] && [ \"\$(cat '$appdir/api-token')\" != '$old_token' ]"
check "the user's data is kept" grep -q "the user's own" "$appdir/marker"
check "the settings are kept" grep -q startMinimized "$appdir/settings.json"

# ---------------------------------------------------------------- silent uninstall
echo "installer: silent uninstall over the running client"
wreg add "$runkey" /v VelmoVPN /t REG_SZ /d "\"$(winepath -w "$exe" | tr -d '\r')\"" /f >/dev/null
uninstall() { wine "$instdir/uninstall.exe" "$@"; wait_for 60 bash -c "[ ! -e '$instdir/uninstall.exe' ]"; }
check "uninstall.exe /S ends" uninstall /S
check "the client quit" wait_for 30 stopped
check "the program folder is gone" bash -c "[ ! -e '$instdir' ]"
check "the Start-menu shortcut is gone" bash -c "[ ! -e '$startmenu/VELMO VPN.lnk' ]"
regvalue "$runkey" VelmoVPN >/dev/null && fail "the Run value is gone" || pass "the Run value is gone"
wreg query "$uninstkey" >/dev/null && fail "the uninstall entry is gone" || pass "the uninstall entry is gone"
check "the user's data is kept" grep -q "the user's own" "$appdir/marker"

# The uninstaller's own proxy rule, with no client running (a client that quits puts the
# proxy back itself).
echo "installer: silent uninstall /KEEPDATA with someone else's proxy"
check "setup /S again" wine "$setup" /S
wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
wreg add "$inet" /v ProxyServer /t REG_SZ /d "http=127.0.0.1:2080;https=10.1.2.3:3128" /f >/dev/null
check "uninstall.exe /S /KEEPDATA ends" uninstall /S /KEEPDATA
[ "$(regvalue "$inet" ProxyServer)" = "http=127.0.0.1:2080;https=10.1.2.3:3128" ] && [ "$(regvalue "$inet" ProxyEnable)" = 0x1 ] \
    && pass "someone else's proxy is kept" || fail "someone else's proxy is kept ($(regvalue "$inet" ProxyServer), $(regvalue "$inet" ProxyEnable))"
check "the user's data is kept" grep -q "the user's own" "$appdir/marker"

echo "installer: silent uninstall /REMOVEDATA with the proxy left pointing at the engine"
check "setup /S again" wine "$setup" /S
wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
wreg add "$inet" /v ProxyServer /t REG_SZ /d "socks=127.0.0.1:2080;http=127.0.0.1:2080" /f >/dev/null
wreg add "$inet" /v ProxyOverride /t REG_SZ /d "localhost;127.0.0.1;*.local;<local>" /f >/dev/null
check "uninstall.exe /S /REMOVEDATA ends" uninstall /S /REMOVEDATA
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted" || pass "ProxyServer deleted"
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0" || fail "ProxyEnable is 0"
[ "$(regvalue "$inet" ProxyOverride)" = "localhost;127.0.0.1;*.local;<local>" ] && pass "ProxyOverride kept" || fail "ProxyOverride kept"
check "the user's data is removed on /REMOVEDATA" bash -c "[ ! -e '$appdir' ]"
check "the program folder is gone" bash -c "[ ! -e '$instdir' ]"

echo "installer: $failures failure(s)"
[ "$failures" -eq 0 ]
