# shellcheck shell=bash disable=SC2034
# Shared pieces of the tests that run velmo-vpn.exe (or its installer) under Wine: the check
# counters, waiting, the Wine registry, a fresh Wine session, a private virtual display, the
# stand-in service, the client's API and the clean-up on exit. Sourced, not run:
#   wine_test_begin <name> <Windows build folder> <work folder prefix>
# sets up the Wine environment, the counters and the work folder $work; the clean-up on exit
# puts back the registry keys saved with save_key, ends every Wine process of the prefix and the
# native processes named in cleanup_pids, and removes $work and the folders named in cleanup_dirs.

# ---------------------------------------------------------------- start, checks and counters
wine_test_begin() {  # wine_test_begin NAME WINDOWS-BUILD-FOLDER WORK-PREFIX
    test_name=$1
    export WINEPREFIX="$2/wineprefix"
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    # Wine reads command lines and paths in the locale's character set: UTF-8, for Cyrillic folders.
    export LC_ALL=C.UTF-8
    began=$EPOCHREALTIME
    failures=0
    work=$(mktemp -d "${TMPDIR:-/tmp}/$3-XXXXXX")
    trap wine_test_cleanup EXIT
}
# Wine's own notes are left out of the helpers' calls to Wine.
quiet_wine="-all"
pass() { echo "  ok    $1"; }
fail() { echo "  FAIL  $1"; failures=$((failures + 1)); }
check() {  # check "what" command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
elapsed() { awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
wait_for() {  # wait_for SECONDS command...: the command is tried at least once
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $end ] && return 1
        sleep 0.2
    done
}

# ---------------------------------------------------------------- the registry
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wreg() { WINEDEBUG=$quiet_wine wine reg "$@" 2>/dev/null | tr -d '\r'; }
# The data of one value, or nothing (and status 1) when it is missing.
regvalue() {
    wreg query "$1" /v "$2" | awk -v n="$2" '
        { line = $0; sub(/^ +/, "", line) }
        index(line, n " ") == 1 { sub(/^[^ ]+( [^ ]+)* +REG_[A-Z_]+ +/, "", line); print line; found = 1 }
        END { exit !found }'
}
inet='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
envkey='HKCU\Environment'
folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
shellfolders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'
# A key as it is now, put back by the clean-up.
save_key() {  # save_key NAME KEY
    WINEDEBUG=$quiet_wine wine reg export "$2" "$(winpath "$work/saved-$1.reg")" /y >/dev/null 2>&1
}
# The client asks Windows for the roaming application-data folder (known folder) and the
# temporary folder (TMP/TEMP from the user's environment): both are pointed into this run's user
# folder; the old values are saved for the clean-up.
redirect_user_folders() {  # redirect_user_folders TEMP-WINDOWS-PATH APPDATA-WINDOWS-PATH
    save_key env "$envkey"
    save_key folders "$folders"
    save_key shellfolders "$shellfolders"
    wreg add "$envkey" /v TEMP /t REG_SZ /d "$1" /f >/dev/null
    wreg add "$envkey" /v TMP /t REG_SZ /d "$1" /f >/dev/null
    wreg add "$folders" /v AppData /t REG_EXPAND_SZ /d "$2" /f >/dev/null
    wreg add "$shellfolders" /v AppData /t REG_SZ /d "$2" /f >/dev/null
}

# Wine links the prefix's Desktop, Documents and the like to the Unix home folder: a shortcut
# on the desktop would land there. Each such link becomes a real folder inside the prefix.
keep_user_folders_in_prefix() {
    local link
    for link in "$WINEPREFIX"/drive_c/users/*/*; do
        [ -L "$link" ] || continue
        rm -f "$link" && mkdir -p "$link"
    done
}

# ---------------------------------------------------------------- clean-up
cleanup_pids=""       # names of the variables holding native processes to end
cleanup_dirs=""       # names of the variables holding folders to remove
cleanup_run_value=""  # non-empty: the Run value VelmoVPN is deleted
wine_test_cleanup() {
    set +e
    # Registry values this run changed go back as they were, then every Wine process of the
    # prefix ends (the clients, the engine double, Wine's own services).
    local f name
    for f in "$work"/saved-*.reg; do
        [ -f "$f" ] && WINEDEBUG=$quiet_wine wine reg import "$(winpath "$f")" >/dev/null 2>&1
    done
    [ -n "$cleanup_run_value" ] && WINEDEBUG=$quiet_wine wine reg delete "$runkey" /v VelmoVPN /f >/dev/null 2>&1
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    for name in $cleanup_pids; do
        [ -n "${!name:-}" ] && kill "${!name}" 2>/dev/null && wait "${!name}" 2>/dev/null
    done
    for name in $cleanup_dirs; do
        [ -n "${!name:-}" ] && rm -rf "${!name}"
    done
    rm -rf "$work"
}

# ---------------------------------------------------------------- ports, Wine session, display
require_free_ports() {  # require_free_ports PORT...
    local port
    for port in "$@"; do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$test_name: 127.0.0.1:$port is taken; run this in a network namespace of its own" >&2
            exit 2
        fi
    done
}
# A fresh Wine session: a Wine server left from before (perhaps in another network namespace)
# would open the sockets of the programs started here.
end_wine_session() {
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
}
# The session lives until the clean-up, its services on /dev/null: started from a command whose
# output goes into a pipe, they would hold that pipe open.
start_wine_session() {
    wineserver -p
    WINEDEBUG=$quiet_wine wineboot </dev/null >/dev/null 2>&1
}
# A private virtual display; DISPLAY names it, xvfb_pid is its process.
xvfb_pid=""
start_xvfb() {
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$work/display")"
}

# ---------------------------------------------------------------- the engine under Wine 8
# Wine 8 lacks bcryptprimitives.dll, from which every Go program since Go 1.22 takes ProcessPrng:
# a stand-in built here with mingw (tests/windows/bcryptprimitives/) goes into this prefix's
# system32 (Go loads system DLLs from there only) for this run; the clean-up removes it. It
# never ships. A DLL of that name that is not the stand-in is left alone (and the run stops).
prng_dll=""
install_prng_standin() {  # install_prng_standin WINDOWS-BUILD-FOLDER
    local src built="$1/bcryptprimitives-standin.dll" dll="$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
    src="$(dirname "${BASH_SOURCE[0]}")/bcryptprimitives"
    if [ -e "$dll" ] && ! cmp -s "$dll" "$built"; then
        echo "$test_name: $dll is not the test's stand-in; left alone" >&2
        exit 2
    fi
    x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -shared -o "$built" \
        "$src/bcryptprimitives.c" "$src/bcryptprimitives.def" -ladvapi32 ||
        { echo "$test_name: the stand-in bcryptprimitives.dll does not build" >&2; exit 2; }
    cp "$built" "$dll"
    prng_dll=$dll
    cleanup_dirs="$cleanup_dirs prng_dll"
}
# With a default route, sing-box's default-interface monitor stops the engine under Wine 8
# (iphlpapi.dll lacks InitializeIpInterfaceEntry there): the engine's tests run without one.
require_no_default_route() {
    if ip route show default 2>/dev/null | grep -q .; then
        echo "$test_name: this network namespace has a default route; sing-box's interface monitor stops under Wine 8 with one" >&2
        exit 2
    fi
}

# ---------------------------------------------------------------- the stand-in service
# Started natively on a random port (Wine shares the host's loopback); the client is pointed at
# it, and at nothing for its fonts, flags and IP look-ups.
service_pid=""
start_service() {  # start_service PATH-OF-velmo-dev-service
    service_port=$(( 20000 + RANDOM % 20000 ))
    "$1" --port "$service_port" --quiet >"$work/service.log" 2>&1 </dev/null &
    service_pid=$!
    wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$service_port" 2>/dev/null
    export VELMO_SERVICE_API="http://127.0.0.1:$service_port"
    export VELMO_SITE_URL="http://127.0.0.1:$service_port"
    export VELMO_FONT_URL="" VELMO_FLAG_URL=""
    export VELMO_IP_SERVICE1="http://127.0.0.1:9" VELMO_IP_SERVICE2="http://127.0.0.1:9" VELMO_IP_SERVICE3="http://127.0.0.1:9"
}

# ---------------------------------------------------------------- the client's API
# $appdir is the client's app data folder, where it keeps its API token.
base="http://127.0.0.1:12345"
token() { cat "$appdir/api-token" 2>/dev/null; }
token_header() {
    [ -s "$appdir/api-token" ] && printf 'X-Velmo-Token: %s' "$(token)" || printf 'X-Velmo-Noop: 1'
}
api() {  # api METHOD PATH [BODY]
    local method=$1 path=$2 body=${3-}
    if [ "$method" = POST ]; then
        curl -sS --max-time 10 -X POST -H "$(token_header)" -H 'Content-Type: application/json' --data-binary "$body" "$base$path"
    else
        curl -sS --max-time 10 -H "$(token_header)" "$base$path"
    fi
}
status_word() { api GET /api/status | python3 -c 'import json,sys; print(json.load(sys.stdin).get("status",""))' 2>/dev/null; }
is_status() { [ "$(status_word)" = "$1" ]; }
is_gone() { ! kill -0 "$1" 2>/dev/null; }
# The exit status of a program started in the background, once a check said it has ended; one
# that has not (that check failed) is killed first, so the test goes on instead of waiting for it.
reap() {  # reap PID
    kill -0 "$1" 2>/dev/null && kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
serves() { curl -s -o /dev/null --max-time 2 "$base/"; }
closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
open_port() { ! closed "$1"; }
port_file_is() { [ "$(cat "$appdir/port" 2>/dev/null)" = "$1" ]; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }  # since EPOCHREALTIME-THEN
# POST /api/connect and the wait for "connected", timed into connect_time; false (with the
# engine's log shown) when it never came.
connect_timed() {  # connect_timed WHAT
    local t1=$EPOCHREALTIME
    api POST /api/connect "" >/dev/null
    if wait_for 90 is_status connected; then
        connect_time=$(since "$t1")
        pass "$1 reaches \"connected\" (in $connect_time s)"
        return 0
    fi
    fail "$1 reaches \"connected\" (status: $(api GET /api/status))"
    echo "--- vpn.log"; tail -n 30 "$appdir/vpn.log" 2>/dev/null
    return 1
}
# Runs the calling script again inside a network namespace of its own (loopback up), once: the
# client's fixed ports then meet neither a running client nor another test. Where the machine
# gives none, it returns and the script runs on the host's loopback.
enter_own_network() {  # enter_own_network MARK-VARIABLE SCRIPT ARG...
    local mark=$1
    shift
    [ -z "${!mark:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null || return 0
    export "$mark=1"
    local inner=(bash -c 'ip link set lo up && exec "$@"' bash "$@")
    if unshare --net true 2>/dev/null; then
        exec unshare --net -- "${inner[@]}"
    elif unshare --user --map-root-user --net true 2>/dev/null; then
        exec unshare --user --map-root-user --net -- "${inner[@]}"
    fi
}

# start_client EXE: starts the client under Wine and waits until it serves 127.0.0.1:12345; sets
# client (its pid) and start_time (seconds from launch to serving), or fails the test and exits.
start_client() {
    local t0=$EPOCHREALTIME
    WINEDEBUG=-all wine "$1" >"$work/client.out" 2>"$work/client.err" </dev/null &
    client=$!
    if wait_for 90 port_file_is "127.0.0.1:12345" && wait_for 30 serves; then
        start_time=$(since "$t0")
        pass "velmo-vpn.exe starts and serves 127.0.0.1:12345 (in $start_time s)"
    else
        fail "velmo-vpn.exe starts (port file: '$(cat "$appdir/port" 2>/dev/null)')"
        tail -n 30 "$work/client.err"
        exit 1
    fi
}

# locate_install_folders: where the per-user install puts things in this prefix (instdir, appdir,
# startmenu, desktop), with an earlier install's files and uninstall entry ($uninstkey) removed.
unixdir() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
locate_install_folders() {
    instdir="$(unixdir LOCALAPPDATA)/Programs/VELMO VPN"
    appdir="$(unixdir APPDATA)/velmo-vpn"
    startmenu="$(unixdir APPDATA)/Microsoft/Windows/Start Menu/Programs"
    desktop="$(unixdir USERPROFILE)/Desktop"
    rm -rf "$instdir" "$appdir"
    wreg delete "$uninstkey" /f >/dev/null
}

# Wine's notes in the client's error output, each once: "fixme" marks a call Wine only pretends
# to make (a stub), "err" a failure inside Wine, "unimplemented function" a call it lacks entirely.
wine_notes() {  # wine_notes FILE...
    cat "$@" 2>/dev/null | tr -d '\r' | grep -E '^[0-9a-f]+:(fixme|err):|unimplemented function' \
        | sed -E 's/^[0-9a-f]+://' | sort | uniq -c | sort -rn
}
