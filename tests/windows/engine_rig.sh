#!/usr/bin/env bash
# velmo-vpn.exe under Wine with the engine it carries, against the real sing-box server of the
# engine stage's rig (scripts/lib/engine-rig.sh: VLESS+REALITY behind a server-name router,
# Hysteria2, the DNS stand-ins, a web host only the server reaches): a connect reaches
# "connected", requests through 127.0.0.1:2080 reach the web host through the server, the client
# counts their bytes, and a disconnect clears the proxy values in Wine's registry.
#   tests/windows/engine_rig.sh <Windows build folder>
# Needs root (network namespaces); VELMO_ENGINE_KEEP=1 keeps the rig's logs, as in the engine
# stage (they are kept anyway when something failed). It prints the start and connect times under Wine and the
# throughput of a download from the web host through 127.0.0.1:2080.
#
# The client, its engine and the Wine session run in the rig's client namespace, which here has
# no default route (RIG_NO_DEFAULT_ROUTE: with one, the engine stops under Wine 8), only routes
# to the server's own addresses; the stand-in bcryptprimitives.dll is in this prefix for this
# run only (install_prng_standin). Every process it started is ended and the namespaces are
# removed on exit.
set -uo pipefail
self=$(realpath "$0")
win=$(realpath "$1")
here=$(dirname "$self")
cd "$here/../.."

# shellcheck source=scripts/lib/engine-rig.sh
. scripts/lib/engine-rig.sh

# ---------------------------------------------------------------- outside: the rig
if [ -z "${VELMO_WINE_RIG_DIR:-}" ]; then
    [ -x "$win/velmo-vpn.exe" ] || { echo "wine rig: missing $win/velmo-vpn.exe" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || { echo "wine rig: needs root (network namespaces)" >&2; exit 2; }
    set -e
    rig_prepare windows --service-only
    RIG_DIR=$(mktemp -d /tmp/velmo-wine-rig.XXXXXX)
    chmod 755 "$RIG_DIR"
    finish() {
        local rc=$?
        rig_down
        if ((rc)) || [ -n "${VELMO_ENGINE_KEEP:-}" ]; then echo "wine rig: logs in $RIG_DIR"; else rm -rf "$RIG_DIR"; fi
        exit $rc
    }
    trap finish EXIT
    RIG_NO_DEFAULT_ROUTE=1 rig_up
    set +e
    # The rest in the client's namespace, with the rig's resolver and CA bundle in place.
    in_c env VELMO_WINE_RIG_DIR="$RIG_DIR" "$self" "$win"
    exit
fi

# ---------------------------------------------------------------- inside the client's namespace
RIG_DIR=$VELMO_WINE_RIG_DIR
source "$here/wine-test-lib.sh"
wine_test_begin "wine rig" "$win" velmo-win-rig
unset VELMO_ENGINE DISPLAY
exe="$win/velmo-vpn.exe"
require_no_default_route

user="$work/Иван Петров"
appdata="$user/AppData/Roaming"
temp="$user/Temp"
appdir="$appdata/velmo-vpn"
mkdir -p "$appdir" "$temp"
printf '{"startMinimized":true,"closeToTray":true}' >"$appdir/settings.json"

install_prng_standin "$win"
cleanup_pids="xvfb_pid"
require_free_ports 12345 2080 9091
end_wine_session
command -v Xvfb >/dev/null && start_xvfb
start_wine_session
redirect_user_folders "$(winpath "$temp")" "$(winpath "$appdata")"
save_key inet "$inet"

# The rig's stand-in service hands out its server; fonts, flags and the public IP services
# point at nothing.
export VELMO_SERVICE_API="http://127.0.0.1:$RIG_SERVICE_PORT" VELMO_SITE_URL="http://127.0.0.1:$RIG_SERVICE_PORT"
export VELMO_FONT_URL="" VELMO_FLAG_URL=""
export VELMO_IP_SERVICE1="http://127.0.0.1:9" VELMO_IP_SERVICE2="http://127.0.0.1:9" VELMO_IP_SERVICE3="http://127.0.0.1:9"

web_tunnel="velmo web host tunnel: you came from $RIG_WEB_GATE"
through() {  # through PROXY URL [tls]: the body fetched through that proxy
    curl -sS --max-time 20 ${3:+--cacert "$RIG_DIR/server/ca.pem"} -x "$1" "$2"
}
expect_through() {  # expect_through WHAT PROXY URL [tls]
    local body
    body=$(through "${@:2}" 2>&1)
    [ "$body" = "$web_tunnel" ] && pass "$1 reaches the web host through the server" \
        || fail "$1 reaches the web host through the server (got '$body')"
}

start_client "$exe"

connect_timed "a connect to the rig's server" || exit 1
check "the engine's inbound 127.0.0.1:2080 is open" open_port 2080
[ "$(regvalue "$inet" ProxyEnable)" = 0x1 ] && pass "ProxyEnable is 1 while connected" || fail "ProxyEnable is 1 while connected"
server=$(regvalue "$inet" ProxyServer)
[ "$server" = "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080" ] && pass "ProxyServer is $server" \
    || fail "ProxyServer while connected (found '$server')"

expect_through "HTTP through 127.0.0.1:2080" http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/"
expect_through "SOCKS5 through 127.0.0.1:2080 (the name resolved by the server)" socks5h://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/"
expect_through "HTTPS through 127.0.0.1:2080" http://127.0.0.1:2080 "https://$RIG_TUNNEL_NAME/" tls
# The web host itself is out of reach but through the engine: no route leads there.
check "the web host answers nothing without the engine" \
    bash -c "! curl -s --max-time 3 -o /dev/null http://$RIG_WEB/"

# Uploads big enough to stand out from the probes, until the meter has seen one (it subscribes
# to the engine's stream a few seconds after the connect); the totals start at zero then.
counted=""
for ((i = 0; i < 20; i++)); do
    head -c 60000 /dev/zero | curl -sS --max-time 15 -o /dev/null -x http://127.0.0.1:2080 \
        --data-binary @- "http://$RIG_TUNNEL_NAME/" || break
    sleep 1.2
    traffic=$(api GET /api/traffic)
    if python3 -c 'import json,sys; t = json.loads(sys.argv[1]); sys.exit(not (t["uplinkTotal"] >= 60000 and t["downlinkTotal"] > 0))' \
        "$traffic" 2>/dev/null; then
        counted=1
        break
    fi
done
[ -n "$counted" ] && pass "\"/api/traffic\" counts the bytes through the tunnel: $traffic" \
    || fail "\"/api/traffic\" counts the bytes through the tunnel (last: ${traffic:-nothing})"

# Throughput: 8 MiB from the web host through 127.0.0.1:2080, three times; the best is reported.
mib=8
best=""
for _ in 1 2 3; do
    got=$(curl -sS --max-time 60 -o /dev/null -w '%{size_download} %{time_total}' -x http://127.0.0.1:2080 \
        "http://$RIG_TUNNEL_NAME/bytes/$((mib << 20))") || { got=""; break; }
    read -r size secs <<<"$got"
    [ "$size" = $((mib << 20)) ] || { got=""; break; }
    rate=$(awk -v s="$size" -v t="$secs" 'BEGIN { printf "%.1f", s / t / 1048576 }')
    best=$(awk -v a="${best:-0}" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
done
[ -n "$got" ] && pass "$mib MiB from the web host through 127.0.0.1:2080, whole (best of 3: $best MiB/s)" \
    || fail "$mib MiB from the web host through 127.0.0.1:2080, whole (got '${got:-nothing}')"
downloaded() {
    traffic=$(api GET /api/traffic)
    python3 -c 'import json,sys; sys.exit(json.loads(sys.argv[1])["downlinkTotal"] < int(sys.argv[2]))' "$traffic" "$1" 2>/dev/null
}
[ -n "$got" ] && check "\"/api/traffic\" counts the downloads" wait_for 10 downloaded $((3 * mib << 20))
stats=$traffic

api POST /api/disconnect "" >/dev/null
check "POST /api/disconnect reaches \"disconnected\"" wait_for 30 is_status disconnected
check "the engine has ended (127.0.0.1:2080 closed)" wait_for 15 closed 2080
[ "$(regvalue "$inet" ProxyEnable)" = 0x0 ] && pass "ProxyEnable is 0 after the disconnect" || fail "ProxyEnable is 0 after the disconnect"
regvalue "$inet" ProxyServer >/dev/null && fail "ProxyServer deleted after the disconnect" || pass "ProxyServer deleted after the disconnect"

# Each way to the server, chosen alone: every mask of VLESS+REALITY, each authenticated at its
# own inbound of the server and carrying a request, then Hysteria2.
lines() { wc -l <"$RIG_DIR/$1.log"; }
took() { tail -n +"$(($2 + 1))" "$RIG_DIR/$1.log" | grep -q "inbound/$3\[$4\]: inbound connection"; }
connect_again() {  # connect_again WHAT: a connect with the route chosen last, from "disconnected"
    api POST /api/connect "" >/dev/null
    wait_for 60 is_status connected || { fail "$1: \"connected\" (status: $(api GET /api/status))"; return 1; }
}
disconnect_again() {
    api POST /api/disconnect "" >/dev/null
    wait_for 30 is_status disconnected || fail "$1: \"disconnected\" again"
}
# The engine's control API, with the key of the configuration it runs.
clash() {
    local key
    key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["experimental"]["clash_api"].get("secret",""))' \
        "$appdir/config.json" 2>/dev/null)
    curl -sS --max-time 15 ${key:+-H "Authorization: Bearer $key"} "http://127.0.0.1:9091$1"
}
one_mask() {  # one_mask ID
    local n body
    n=$(lines server-rv)
    connect_again "mask $1" || return
    body=$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" 2>&1)
    if [ "$body" != "$web_tunnel" ]; then
        fail "REALITY mask $1: a request reaches the web host (got '$body')"
    elif ! took server-rv "$n" vless "in-$1"; then
        fail "REALITY mask $1: the server's inbound in-$1 took the connection"
    else
        pass "REALITY mask $1: the server's inbound in-$1 carries a request to the web host"
    fi
    disconnect_again "mask $1"
}
api POST /api/protocol '{"protocol":"rv"}' >/dev/null
for id in $(python3 -c 'import json,sys; print(" ".join(m["id"] for m in json.load(open(sys.argv[1]))))' "$RIG_DIR/server/masks.json"); do
    api POST /api/mask "{\"maskId\":\"$id\"}" >/dev/null
    one_mask "$id"
done
api POST /api/mask '{"maskId":"auto"}' >/dev/null

# Hysteria2: the group holds it but chooses by the delays it measured, so its outbound, as the
# client wrote it for "hq", runs alone in the carried engine beside a mixed inbound of its own.
# Under Wine 8 every UDP socket of the engine fails: Go's net package sets SIO_UDP_NETRESET on
# each (the Go that builds the engine does), which Wine 8 does not know (WSAEOPNOTSUPP, winapi
# error #10045); real Windows has it. That one failure is noted, not counted; any other is.
api POST /api/protocol '{"protocol":"hq"}' >/dev/null
if connect_again "Hysteria2"; then
    python3 - "$appdir/config.json" "$work/hq.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
hq = next(o for o in config["outbounds"] if o["type"] == "hysteria2")
json.dump({"log": {"level": "info"}, "dns": config.get("dns", {}),
           "inbounds": [{"type": "mixed", "tag": "mixed", "listen": "127.0.0.1", "listen_port": 2081}],
           "outbounds": [hq], "route": {"final": hq["tag"]}}, open(sys.argv[2], "w"))
PY
    disconnect_again "Hysteria2"
    n=$(lines server-hq)
    WINEDEBUG=-all wine "$appdir/sing-box.exe" run -c "$(winpath "$work/hq.json")" --disable-color \
        >"$work/hq.log" 2>&1 </dev/null &
    hq_engine=$!
    wait_for 20 open_port 2081
    body=$(through http://127.0.0.1:2081 "http://$RIG_TUNNEL_NAME/" 2>&1)
    if [ "$body" = "$web_tunnel" ] && took server-hq "$n" hysteria2 in-hq; then
        pass "Hysteria2: the server's inbound in-hq carries a request to the web host"
    elif grep -q 'winapi error #10045' "$work/hq.log"; then
        echo "  note  Hysteria2 not tried: under Wine 8 the engine's UDP sockets fail ($(grep -o 'dial udp.*' "$work/hq.log" | head -n 1))"
    else
        fail "Hysteria2: a request through its outbound reaches the web host (got '$body')"
        tail -n 5 "$work/hq.log"
    fi
    kill "$hq_engine" 2>/dev/null
    wait "$hq_engine" 2>/dev/null
fi
api POST /api/protocol '{"protocol":"auto"}' >/dev/null

api POST /api/quit "" >/dev/null
check "the client quits on /api/quit" wait_for 30 is_gone "$client"
reap "$client"

echo "wine rig: under Wine: start ${start_time:-?} s, connect ${connect_time:-?} s," \
    "$mib MiB through 127.0.0.1:2080 at ${best:-?} MiB/s (best of 3); traffic then: $stats"
# The client's log and configuration stay with the rig's logs when something failed.
{ ((failures)) || [ -n "${VELMO_ENGINE_KEEP:-}" ]; } && cp "$appdir/vpn.log" "$appdir/config.json" "$work/client.err" "$RIG_DIR/" 2>/dev/null
echo "wine rig: $failures failure(s), $(elapsed) s"
[ "$failures" = 0 ]
