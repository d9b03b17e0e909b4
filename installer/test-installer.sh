#!/usr/bin/env bash
# Test of the per-user installer under Wine, headless:
#   installer/test-installer.sh <Windows build folder with velmo-vpn-setup.exe and wineprefix>
# Silent install (program, shortcut and uninstall entry), the installed client starts, a silent
# upgrade over the running client (it quits, the new version is in place and runs again, the
# user's data is kept), a silent uninstall over the running client (it quits; program, Run
# value and uninstall entry gone; the user's data kept), one with /KEEPDATA and someone else's
# proxy (kept), and one with /REMOVEDATA, the proxy left pointing at the engine (cleared,
# ProxyOverride kept) and an engine a crashed client left running from the data folder (ended,
# while another program's sing-box.exe runs on; the user's data removed). The desktop shortcut
# comes with a silent install (not with /NODESKTOP) and goes with the uninstall; the prefix's
# desktop is made a folder of its own first, so that nothing lands in the Unix home folder.
# The fixed port 12345 must be free: where the machine allows, the test runs in a network
# namespace of its own. Every Wine process it started is ended on exit; the registry values it
# changed are put back.
set -uo pipefail

win=$(realpath "$1")
setup="$win/velmo-vpn-setup.exe"
[ -f "$setup" ] || { echo "installer: missing $setup" >&2; exit 2; }
self=$(realpath "$0")
nsi="$(dirname "$self")/velmo-vpn.nsi"

source "$(dirname "$self")/../tests/windows/wine-test-lib.sh"
enter_own_network VELMO_INSTALLER_TEST_INSIDE "$self" "$win"
wine_test_begin installer "$win" velmo-installer
export WINEDEBUG=-all
uninstkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VELMO VPN'

client_pid=""
cleanup_pids="client_pid xvfb_pid"
cleanup_dirs="instdir appdir"
cleanup_run_value=1

require_free_ports 12345
end_wine_session
# Wine's user32 needs a display for the client's tray; a private virtual one when none is set.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    start_xvfb
fi

keep_user_folders_in_prefix
save_key inet "$inet"
save_key run "$runkey"
locate_install_folders
exe="$instdir/velmo-vpn.exe"
echo "installer: Wine $(wine --version 2>/dev/null), into $instdir"

stopped() { ! serves; }

# ---------------------------------------------------------------- silent install
echo "installer: silent install"
check "velmo-vpn-setup.exe /S ends with 0" wine "$setup" /S
check "velmo-vpn.exe is in %LOCALAPPDATA%\\Programs\\VELMO VPN" test -f "$exe"
check "the uninstaller is beside it" test -f "$instdir/uninstall.exe"
check "the Start-menu shortcut exists" test -f "$startmenu/VELMO VPN.lnk"
check "the desktop shortcut exists (inside the prefix)" test -f "$desktop/VELMO VPN.lnk"
case "$(realpath "$desktop")" in "$(realpath "$WINEPREFIX")"/*) pass "the desktop is inside the prefix" ;; *) fail "the desktop is inside the prefix ($(realpath "$desktop"))" ;; esac
language=$(regvalue "$uninstkey" "Installer Language")
[ "$language" = 1049 ] || [ "$language" = 1033 ] && pass "the language is kept for the uninstaller ($language)" || fail "the language is kept for the uninstaller ('$language')"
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
reap "$client_pid"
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
# The mark a client leaves when asked to quit while connected, for the copy an upgrade starts.
printf '1\n' >"$appdir/resume-connect"
check "uninstall.exe /S ends" uninstall /S
check "the uninstall takes the mark to connect again (a reinstall starts disconnected)" bash -c "[ ! -e '$appdir/resume-connect' ]"
check "the client quit" wait_for 30 stopped
check "the program folder is gone" bash -c "[ ! -e '$instdir' ]"
check "the Start-menu shortcut is gone" bash -c "[ ! -e '$startmenu/VELMO VPN.lnk' ]"
check "the desktop shortcut is gone" bash -c "[ ! -e '$desktop/VELMO VPN.lnk' ]"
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

echo "installer: silent uninstall /REMOVEDATA with the proxy left pointing at the engine and the engine left running"
check "setup /S /NODESKTOP again" wine "$setup" /S /NODESKTOP
check "/NODESKTOP leaves the desktop shortcut out" bash -c "[ ! -e '$desktop/VELMO VPN.lnk' ]"
# An engine that a crashed client left running from the data folder, and another program's
# sing-box.exe elsewhere (both the engine double).
mkdir -p "$appdir" "$work/other"
cp "$win/velmo-engine-double.exe" "$appdir/sing-box.exe"
cp "$win/velmo-engine-double.exe" "$work/other/sing-box.exe"
# Each with an inbound and a controller port of its own, so that both keep running side by side.
config="$(dirname "$self")/../tests/golden/config/hq_with_server.json"
sed 's/127.0.0.1:9091/127.0.0.1:19091/; s/"listen_port": 2080/"listen_port": 12081/' "$config" >"$work/left.json"
sed 's/127.0.0.1:9091/127.0.0.1:19092/; s/"listen_port": 2080/"listen_port": 12082/' "$config" >"$work/other.json"
wine "$appdir/sing-box.exe" run -c "$(winpath "$work/left.json")" >"$work/left.out" 2>&1 </dev/null &
left_pid=$!
wine "$work/other/sing-box.exe" run -c "$(winpath "$work/other.json")" >"$work/other.out" 2>&1 </dev/null &
other_pid=$!
cleanup_pids="$cleanup_pids left_pid other_pid"
controllers_open() { ! closed 19091 && ! closed 19092; }
check "the left engine and the other sing-box.exe run" wait_for 30 controllers_open
wreg add "$inet" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
wreg add "$inet" /v ProxyServer /t REG_SZ /d "socks=127.0.0.1:2080;http=127.0.0.1:2080" /f >/dev/null
wreg add "$inet" /v ProxyOverride /t REG_SZ /d "localhost;127.0.0.1;*.local;<local>" /f >/dev/null
check "uninstall.exe /S /REMOVEDATA ends" uninstall /S /REMOVEDATA
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted" || pass "ProxyServer deleted"
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0" || fail "ProxyEnable is 0"
[ "$(regvalue "$inet" ProxyOverride)" = "localhost;127.0.0.1;*.local;<local>" ] && pass "ProxyOverride kept" || fail "ProxyOverride kept"
check "the engine left running from the data folder is ended" wait_for 15 bash -c "! kill -0 $left_pid 2>/dev/null"
check "another program's sing-box.exe keeps running" kill -0 "$other_pid"
check "the user's data is removed on /REMOVEDATA, the engine's files with it" bash -c "[ ! -e '$appdir' ]"
check "the program folder is gone" bash -c "[ ! -e '$instdir' ]"

echo "installer: $failures failure(s)"
[ "$failures" -eq 0 ]
