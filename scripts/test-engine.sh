#!/usr/bin/env bash
# The engine stage of scripts/test.sh: the release client with the real sing-box, end to end,
# in network namespaces of the test's own (scripts/lib/engine-rig.sh draws them): the client
# with its engine and the stand-in service; a sing-box server (VLESS+REALITY behind a
# server-name router, one inbound per mask, and Hysteria2 with salamander) handed out by the
# stand-in service; a web host only the server reaches. Nothing leaves these namespaces.
#
#   scripts/test-engine.sh [CASE...]      (default: every case, in the order below)
#
# One line per case ("ok NAME" or "FAILED NAME: why"), then "N passed, N failed" and the
# stage's time. Needs root (namespaces). Every process it starts is ended by its pid and the
# namespaces are removed at the end, also when it fails.
#   VELMO_ENGINE_FAILOVER_SECONDS  how long the client may take to move from a dead server to a
#                                  live one while the user keeps trying (default 10, see
#                                  case_failover)
#   VELMO_ENGINE_KEEP=1            keep the scratch folder (logs) at the end
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
began=$EPOCHREALTIME

# shellcheck source=scripts/lib/engine-rig.sh
. scripts/lib/engine-rig.sh
rig_prepare stage

RIG_DIR=$(mktemp -d /tmp/velmo-engine-stage.XXXXXX)
chmod 755 "$RIG_DIR"
finish() {
    local rc=$?
    rig_down
    if [ -n "${VELMO_ENGINE_KEEP:-}" ] || ((failed)) || ((rc)); then
        echo "engine: logs in $RIG_DIR"
    else
        rm -rf "$RIG_DIR"
    fi
    exit $rc
}
passed=0 failed=0
trap finish EXIT
rig_up
rig_client_start

WEB_TUNNEL="velmo web host tunnel: you came from $RIG_WEB_GATE"   # through the server
WEB_DIRECT="velmo web host direct: you came from $RIG_CLIENT"      # straight from the client

# --- helpers ---------------------------------------------------------------------------------
# Each case function returns non-zero after putting its reason in $why.
why=""
fail() { why=$*; return 1; }

api() {  # api METHOD PATH [JSON]
    local args=(-sS --max-time 30 -X "$1" -H "X-Velmo-Token: $RIG_TOKEN")
    [ -n "${3:-}" ] && args+=(-H 'Content-Type: application/json' --data "$3")
    in_c curl "${args[@]}" "$RIG_API$2"
}
status() { api GET /api/status | jq -r .status; }
# wait_status WANT SECONDS: until "/api/status" says WANT; fails naming what it said last.
wait_status() {
    local want=$1 limit=$2 now="" i
    for ((i = 0; i < limit * 10; i++)); do
        now=$(api GET /api/status) || true
        [ "$(jq -r .status <<<"$now" 2>/dev/null)" = "$want" ] && return 0
        sleep 0.1
    done
    fail "status is not \"$want\" after $limit s: $now"
}
# A connect from "disconnected", so that the engine runs the configuration chosen last.
connect() {
    [ "$(status)" = disconnected ] || disconnect || return 1
    api POST /api/connect >/dev/null && wait_status connected 30
}
disconnect() { api POST /api/disconnect >/dev/null && wait_status disconnected 30; }
# through PROXY URL: the body fetched through that proxy from the client's namespace.
through() { in_c curl -sS --max-time 15 ${3:+--cacert "$RIG_DIR/server/ca.pem"} -x "$1" "$2"; }
# expect_body WHAT GOT WANT
expect_body() { [ "$2" = "$3" ] || fail "$1: got \"$2\", want \"$3\""; }
# The engine's control API, with the key of the current connect (from the configuration it runs).
clash() {
    local key
    key=$(jq -r '.experimental.clash_api.secret // ""' "$RIG_APPDIR/config.json" 2>/dev/null) || key=""
    in_c curl -sS --max-time 10 ${key:+-H "Authorization: Bearer $key"} "http://127.0.0.1:9091$1"
}
# The member the urltest group "proxy" uses now.
chosen() { clash /proxies/proxy | jq -r .now; }
# An inbound of the REALITY server took a connection since the log had $1 lines.
server_took() { tail -n +"$(($1 + 1))" "$RIG_DIR/server-rv.log" | grep -q "inbound/vless\[in-$2\]: inbound connection"; }
lines() { wc -l <"$1"; }
select_route() { api POST "/api/$1" "$2" >/dev/null; }

# asked RESOLVER NAME SINCE: the stand-in RESOLVER (system, google, adguard) was asked for NAME
# after its log had SINCE lines.
asked() { tail -n +"$(($3 + 1))" "$RIG_DIR/dns-$1.log" | grep -q "query\[A\] $2 "; }

# --- cases -----------------------------------------------------------------------------------

# The engine accepts what the client writes: every golden configuration (what the builder
# gives for the golden inputs) and the live one after a connect. The golden with flow
# "xtls-rprx-vision-udp443" is refused by the real engine; until the client refuses that flow
# itself, this case expects exactly that refusal.
case_engine_check() {
    local f out refused=named_mask_rv.json
    for f in tests/golden/config/*.json; do
        if out=$("$RIG_SB" check -c "$f" --disable-color 2>&1); then
            [ "$(basename "$f")" != "$refused" ] || fail "$f: the engine now accepts it; expect it accepted here" || return 1
        else
            [ "$(basename "$f")" = "$refused" ] || fail "$f: $out" || return 1
            grep -q 'xtls-rprx-vision-udp443' <<<"$out" || fail "$f refused for another reason: $out" || return 1
        fi
    done
    select_route protocol '{"protocol":"auto"}'
    select_route mask '{"maskId":"auto"}'
    connect || return 1
    out=$("$RIG_SB" check -c "$RIG_APPDIR/config.json" --disable-color 2>&1) || fail "live config: $out"
}

# Connected, plain HTTP and SOCKS5 (the name resolved by the server) reach the web host, which
# sees the server's address, and "/api/traffic" counts the bytes.
case_connect_traffic() {
    connect || return 1
    local after body
    body=$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/") || fail "HTTP proxy: curl failed" || return 1
    expect_body "HTTP proxy" "$body" "$WEB_TUNNEL" || return 1
    body=$(through socks5h://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/") || fail "SOCKS5: curl failed" || return 1
    expect_body "SOCKS5" "$body" "$WEB_TUNNEL" || return 1
    body=$(through socks5h://127.0.0.1:2080 "https://$RIG_TUNNEL_NAME/" tls) || fail "SOCKS5 https: curl failed" || return 1
    expect_body "SOCKS5 https" "$body" "$WEB_TUNNEL" || return 1
    # Transfers big enough to stand out from the probes, until the meter has seen one: it
    # subscribes to the engine's stream a few seconds after the connect, and the stream's first
    # line comes a second later. The totals start at zero with the connect.
    local i
    for ((i = 0; i < 15; i++)); do
        head -c 60000 /dev/zero | in_c curl -sS --max-time 15 -o /dev/null -x http://127.0.0.1:2080 \
            --data-binary @- "http://$RIG_TUNNEL_NAME/" || fail "upload failed" || return 1
        sleep 1.2
        after=$(api GET /api/traffic)
        jq -e '.uplinkTotal >= 60000 and .downlinkTotal > 0' <<<"$after" >/dev/null && return 0
    done
    fail "\"/api/traffic\" counted no 60 kB up: $after"
}

# Each of the 17 masks, chosen alone, authenticates at the REALITY inbound of its own server
# name and carries traffic.
case_masks() {
    local id n
    select_route protocol '{"protocol":"rv"}'
    for id in $(jq -r '.[].id' "$RIG_DIR/server/masks.json"); do
        select_route mask "{\"maskId\":\"$id\"}"
        n=$(lines "$RIG_DIR/server-rv.log")
        connect || { why="$id: $why"; return 1; }
        [ "$(chosen)" = "rv-$id" ] || fail "$id: the group uses \"$(chosen)\"" || return 1
        expect_body "$id" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" || return 1
        server_took "$n" "$id" || fail "$id: the server's inbound in-$id took no connection" || return 1
        disconnect || return 1
    done
    select_route protocol '{"protocol":"auto"}'
    select_route mask '{"maskId":"auto"}'
}

# "auto": the urltest group holds Hysteria2 and every mask, has measured them, and uses
# Hysteria2 while it is up.
case_auto_hq() {
    select_route protocol '{"protocol":"auto"}'
    select_route mask '{"maskId":"auto"}'
    connect || return 1
    local group i
    for ((i = 0; i < 100; i++)); do
        group=$(clash /proxies/proxy)
        [ "$(jq -r .now <<<"$group")" = hq ] && break
        sleep 0.2
    done
    [ "$(jq -r .now <<<"$group")" = hq ] || fail "the group uses \"$(jq -r .now <<<"$group")\", not hq" || return 1
    [ "$(jq '.all | length' <<<"$group")" = 18 ] || fail "the group has $(jq -c .all <<<"$group")" || return 1
    local delays
    delays=$(clash /proxies | jq -c '[.proxies | to_entries[] | select(.key == "hq" or (.key | startswith("mask-")))
        | {(.key): (.value.history[-1].delay // 0)}] | add')
    jq -e '[.[]] | all(. > 0)' <<<"$delays" >/dev/null || fail "members without a delay: $delays" || return 1
    expect_body "through hq" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" || return 1
    echo "    delays (ms): $delays"
}

# until_flowing SECONDS: a user who keeps trying, five times a second, until a request through the
# inbound reaches the web host through the server; sets $took (seconds since $gone) and $now (the
# member the group uses then). Fails when the bound passes first.
until_flowing() {
    local deadline=$((SECONDS + $1)) body=""
    while ((SECONDS < deadline)); do
        body=$(in_c curl -sS --max-time 2 -x http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" 2>/dev/null || true)
        [ "$body" = "$WEB_TUNNEL" ] && break
        sleep 0.2
    done
    took=$(awk -v a="$gone" -v n="$EPOCHREALTIME" 'BEGIN { printf "%.1f", n - a }')
    now=$(chosen)
    [ "$body" = "$WEB_TUNNEL" ] || fail "no traffic through the tunnel $took s after the server went (bound $1 s): \"$body\""
}
# wait_tunnel WANT SECONDS: until the status's tunnel word is WANT.
wait_tunnel() {
    local now="" i
    for ((i = 0; i < $2 * 10; i++)); do
        now=$(api GET /api/status | jq -r '.tunnel // ""') || true
        [ "$now" = "$1" ] && return 0
        sleep 0.1
    done
    fail "tunnel is \"$now\", not \"$1\", after $2 s"
}

# The chosen member's server dies while the user keeps using the tunnel: within the bound
# another member carries the traffic, with no user action and no engine restart, and the status
# says "ok" again. First Hysteria2 dies (the group moves to a mask); with Hysteria2 back the group
# stays on that mask, and then the REALITY server dies behind its router, which still accepts
# TCP (the group moves back to Hysteria2). The engine alone would wait for its next periodic test
# (up to a minute or two); the client's tunnel check makes it test the group at once.
case_failover() {
    local bound=${VELMO_ENGINE_FAILOVER_SECONDS:-10} gone took now engine
    [ "$(status)" = connected ] || connect || return 1
    wait_tunnel ok 30 || return 1
    engine=$(rig_engine_pid)
    [ "$(chosen)" = hq ] || fail "the group uses \"$(chosen)\" before the failover, not hq" || return 1
    rig_stop server-hq
    gone=$EPOCHREALTIME
    until_flowing "$bound" || { rig_start server-hq in_s "$RIG_SB" run -c "$RIG_DIR/server/server-hq.json" --disable-color; return 1; }
    echo "    Hysteria2 gone: traffic through $now again after $took s"
    [ "$now" != hq ] || fail "traffic flows but the group still names hq" || return 1
    wait_tunnel ok 30 || return 1
    rig_start server-hq in_s "$RIG_SB" run -c "$RIG_DIR/server/server-hq.json" --disable-color
    rig_wait_port in_s "$RIG_SERVER" "$RIG_HQ_PORT" udp || true
    sleep 1

    rig_stop server-rv
    gone=$EPOCHREALTIME
    until_flowing "$bound" || { rig_start server-rv in_s "$RIG_SB" run -c "$RIG_DIR/server/server-rv.json" --disable-color; return 1; }
    echo "    REALITY server gone (its router still accepting): traffic through $now again after $took s"
    rig_start server-rv in_s "$RIG_SB" run -c "$RIG_DIR/server/server-rv.json" --disable-color
    [ "$now" = hq ] || fail "traffic flows through \"$now\", not hq" || return 1
    wait_tunnel ok 30 || return 1
    [ "$(rig_engine_pid)" = "$engine" ] || fail "the engine was restarted (pid $engine, now $(rig_engine_pid))" || return 1
    disconnect
}

# Every server stops: "down" (connected, but nothing goes through), then "ok" again within 30 s
# of a server returning, by itself.
case_tunnel_down() {
    [ "$(status)" = connected ] || connect || return 1
    wait_tunnel ok 30 || return 1
    rig_stop server-hq
    rig_stop server-rv
    # The user's requests fail; the client finds out at its next look.
    local i
    for i in 1 2 3; do in_c curl -sS --max-time 2 -x http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" >/dev/null 2>&1 || true; done
    wait_tunnel down 45 || { rig_start server-rv in_s "$RIG_SB" run -c "$RIG_DIR/server/server-rv.json" --disable-color
        rig_start server-hq in_s "$RIG_SB" run -c "$RIG_DIR/server/server-hq.json" --disable-color; return 1; }
    [ "$(status)" = connected ] || fail "a dead tunnel must read connected-but-down, not $(status)" || return 1
    rig_start server-rv in_s "$RIG_SB" run -c "$RIG_DIR/server/server-rv.json" --disable-color
    rig_start server-hq in_s "$RIG_SB" run -c "$RIG_DIR/server/server-hq.json" --disable-color
    wait_tunnel ok 30 || return 1
    expect_body "after the servers came back" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" ||
        return 1
    disconnect
}

# The domain tunnel: with the "vk" group on, its site goes direct (the direct host sees the
# client's own address) and every other site through the server, for HTTP and SOCKS5 clients;
# with the group off the same site goes through the server (the direct host then sees itself).
case_domain_tunnel() {
    local proxy want
    api POST /api/domain-tunnel '{"enabled":["vk"]}' >/dev/null || fail "POST /api/domain-tunnel failed" || return 1
    connect || return 1
    for proxy in http://127.0.0.1:2080 socks5h://127.0.0.1:2080; do
        expect_body "$proxy, group site" "$(through "$proxy" "http://$RIG_DIRECT_NAME/" || true)" "$WEB_DIRECT" || return 1
        expect_body "$proxy, other site" "$(through "$proxy" "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" || return 1
    done
    api POST /api/domain-tunnel '{"enabled":[]}' >/dev/null
    connect || return 1
    want="velmo web host direct: you came from $RIG_DIRECT"
    expect_body "group off" "$(through http://127.0.0.1:2080 "http://$RIG_DIRECT_NAME/" || true)" "$want" || return 1
    api POST /api/domain-tunnel '{"enabled":["vk"]}' >/dev/null
    connect
}

# The body headless Chromium shows for URL, with the extra arguments given.
chromium_text() {
    local url=$1
    shift
    local profile
    profile=$(mktemp -d "$RIG_DIR/chromium.XXXXXX")
    in_c env HOME="$profile" timeout 60 chromium --headless=new --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync --ignore-certificate-errors \
        --user-data-dir="$profile" "$@" --dump-dom "$url" 2>>"$RIG_DIR/chromium.log" |
        grep -o 'velmo web host [^<]*' | head -n 1 || true
}
# The proxy the client wrote for the system: browsers follow it.
proxy_text() { jq -r '.[] | objects | .ProxyServer // empty' "$RIG_DIR/home/registry.json" 2>/dev/null | head -n 1; }

# Real Chromium with the proxy text the client wrote, on http and https pages: the group's
# site direct, the other site through the server.
case_chromium() {
    api POST /api/domain-tunnel '{"enabled":["vk"]}' >/dev/null
    connect || return 1
    local text
    text=$(proxy_text)
    [ -n "$text" ] || fail "the client wrote no ProxyServer" || return 1
    expect_body "http other site ($text)" "$(chromium_text "http://$RIG_TUNNEL_NAME/" --proxy-server="$text")" \
        "$WEB_TUNNEL" || return 1
    expect_body "http group site ($text)" "$(chromium_text "http://$RIG_DIRECT_NAME/" --proxy-server="$text")" \
        "$WEB_DIRECT" || return 1
    # Without an "https=" entry Chromium takes "socks=" for https pages, as SOCKS4: it resolves
    # the names itself, outside the tunnel (and no domain rule can match them), and through
    # Hysteria2 the engine's SOCKS4 reply is 4 bytes instead of 8 (the stream has no local
    # address to put in it), so the browser waits for the rest until it gives up. With https
    # named, it asks the inbound for a CONNECT with the name; the system resolver, which knows
    # none of these names here, is asked nothing.
    case "$text" in
        *https=*) ;;
        *) fail "the proxy text \"$text\" has no https= entry"; return 1 ;;
    esac
    local system
    system=$(lines "$RIG_DIR/dns-system.log")
    expect_body "https other site ($text)" "$(chromium_text "https://$RIG_TUNNEL_NAME/" --proxy-server="$text")" \
        "$WEB_TUNNEL" || return 1
    expect_body "https group site ($text)" "$(chromium_text "https://$RIG_DIRECT_NAME/" --proxy-server="$text")" \
        "$WEB_DIRECT" || return 1
    ! asked system "$RIG_TUNNEL_NAME" "$system" || fail "the browser looked $RIG_TUNNEL_NAME up outside the tunnel" || return 1
    ! asked system "$RIG_DIRECT_NAME" "$system" || fail "the browser looked $RIG_DIRECT_NAME up outside the tunnel" || return 1
}

# The engine killed while connected: the reconnect policy connects again and traffic flows.
case_engine_killed() {
    connect || return 1
    local engine new="" i
    engine=$(rig_engine_pid)
    [ -n "$engine" ] || fail "no engine under the client" || return 1
    kill -9 "$engine"
    for ((i = 0; i < 300; i++)); do
        new=$(rig_engine_pid)
        [ -n "$new" ] && [ "$new" != "$engine" ] && [ "$(status)" = connected ] && break
        sleep 0.1
    done
    [ -n "$new" ] && [ "$new" != "$engine" ] || fail "no new engine 30 s after the kill: $(api GET /api/status)" || return 1
    wait_status connected 30 || return 1
    expect_body "after the reconnect" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL"
}

settings_set() {  # settings_set JQ-FILTER
    local now
    now=$(api GET /api/settings) && api POST /api/settings "$(jq -c "$1" <<<"$now")" >/dev/null
}

# The same with the kill switch on: blocked, the proxy left at the dead inbound, no reconnect,
# and nothing reaches the web host.
case_kill_switch() {
    settings_set '.killSwitch = true' || fail "settings" || return 1
    connect || return 1
    local engine n i now
    engine=$(rig_engine_pid)
    kill -9 "$engine"
    for ((i = 0; i < 100; i++)); do
        now=$(api GET /api/status)
        [ "$(jq -r '.blocked // false' <<<"$now")" = true ] && break
        sleep 0.1
    done
    [ "$(jq -r '.blocked // false' <<<"$now")" = true ] || fail "not blocked after the engine died: $now" || return 1
    [ -n "$(proxy_text)" ] || fail "the proxy was cleared while blocked" || return 1
    n=$(lines "$RIG_DIR/web.log")
    # The client holds the dead inbound itself: a plain request gets its short refusal, a
    # CONNECT nothing, and no other program can take the port.
    local reply
    reply=$(in_c curl -sS --max-time 5 -w ' %{http_code}' -x http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" 2>/dev/null || true)
    [ "$reply" = "blocked by VELMO
 503" ] || fail "a plain request through the blocked inbound got \"$reply\"" || return 1
    ! in_c curl -sS --max-time 5 -o /dev/null --cacert "$RIG_DIR/server/ca.pem" -x http://127.0.0.1:2080 "https://$RIG_TUNNEL_NAME/" 2>/dev/null ||
        fail "an https request got through while blocked" || return 1
    in_c ss -ltnpH 'sport = :2080' | grep -q '"velmo-vpn"' || fail "2080 is not held by the client: $(in_c ss -ltnpH 'sport = :2080')" || return 1
    # Another local user (nobody) tries to take the port.
    ! in_c setpriv --reuid=65534 --regid=65534 --clear-groups \
        node -e "require('net').createServer().on('error', () => process.exit(1)).listen(2080, '127.0.0.1', () => process.exit(0))" ||
        fail "another user could bind 2080 while blocked" || return 1
    ! in_c curl -sS --max-time 5 -o /dev/null "http://$RIG_WEB/" 2>/dev/null || fail "the web host is reachable without the tunnel" || return 1
    sleep 3
    [ -z "$(rig_engine_pid)" ] || fail "an engine runs again while the kill switch holds" || return 1
    [ "$(lines "$RIG_DIR/web.log")" = "$n" ] || fail "requests reached the web host while blocked" || return 1
    settings_set '.killSwitch = false'
    disconnect || return 1
    [ -z "$(in_c ss -ltnH 'sport = :2080')" ] || fail "2080 still held after the disconnect" || return 1
}

# Another program on 9091 before a connect: the connect fails at once and names the port.
case_controller_port_held() {
    disconnect || return 1
    rig_start holder in_c node -e "require('net').createServer().listen(9091, '127.0.0.1')"
    rig_wait_port in_c 127.0.0.1 9091 || { rig_stop holder; fail "the holder did not listen"; return 1; }
    api POST /api/connect >/dev/null
    wait_status error 30 || { rig_stop holder; return 1; }
    local err
    err=$(api GET /api/status | jq -r .err)
    rig_stop holder
    grep -q 9091 <<<"$err" || fail "the error does not name 9091: $err" || return 1
    [ -z "$(rig_engine_pid)" ] || fail "an engine was started beside the holder" || return 1
    connect
}

# A disconnect frees both of the engine's ports by the time it says "disconnected".
case_disconnect_frees_ports() {
    connect || return 1
    api POST /api/disconnect >/dev/null
    wait_status disconnected 30 || return 1
    local held
    held=$(in_c ss -ltnH '( sport = :2080 or sport = :9091 )')
    [ -z "$held" ] || fail "still listening after the disconnect: $held"
}

# Texts from the engine reach the user without colour codes: the engine log, "/api/log" and
# the status error after the engine died.
case_no_colour() {
    connect || return 1
    through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" >/dev/null || true
    ! grep -q $'\e' "$RIG_APPDIR/vpn.log" || fail "vpn.log holds ESC bytes: $(grep -m1 $'\e' "$RIG_APPDIR/vpn.log" | cat -v)" || return 1
    ! api GET /api/log | grep -q -e $'\e' -e '\\u001b' || fail "\"/api/log\" holds ESC bytes" || return 1
    kill -9 "$(rig_engine_pid)"
    sleep 1
    ! api GET /api/status | grep -q -e $'\e' -e '\\u001b' || fail "the status error holds ESC bytes" || return 1
    wait_status connected 30
}

# While connected, the IP card shows the server's address (the IP services answer the caller's).
case_ip_card() {
    connect || return 1
    local ip="" i
    for ((i = 0; i < 100; i++)); do
        ip=$(api GET /api/ip | jq -r '.ip // .current.ip // empty')
        [ "$ip" = "$RIG_WEB_GATE" ] && return 0
        sleep 0.2
    done
    fail "the IP card shows \"$ip\", not the server's $RIG_WEB_GATE: $(api GET /api/ip)"
}

# The GNOME desktop (no registry stand-in; a private session bus with dconf): the client sets
# the proxy through GSettings, and Chromium started with no proxy flag follows it: its pages
# come through the engine.
case_gnome_chromium() {
    rig_stop client
    local h="$RIG_DIR/home"
    rig_start bus in_c env -i PATH=/usr/bin:/bin HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_RUNTIME_DIR="$h/run" \
        dbus-daemon --session --nofork --address="unix:path=$RIG_DIR/bus"
    for _ in $(seq 1 100); do [ -S "$RIG_DIR/bus" ] && break; sleep 0.1; done
    [ -S "$RIG_DIR/bus" ] || fail "the session bus did not start" || return 1
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$RIG_DIR/bus"
    RIG_GNOME=1 rig_client_start || fail "the client did not start on the GNOME path" || return 1
    connect || return 1
    local desktop=(env -i PATH=/usr/bin:/bin HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_RUNTIME_DIR="$h/run"
        XDG_CURRENT_DESKTOP=GNOME DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
    local mode
    mode=$(in_c "${desktop[@]}" gsettings get org.gnome.system.proxy mode)
    [ "$mode" = "'manual'" ] || fail "GSettings proxy mode is $mode" || return 1
    local profile got
    profile=$(mktemp -d "$RIG_DIR/chromium.XXXXXX")
    got=$(in_c "${desktop[@]}" timeout 60 chromium --headless=new --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync --ignore-certificate-errors \
        --user-data-dir="$profile" --dump-dom "http://$RIG_TUNNEL_NAME/" 2>>"$RIG_DIR/chromium.log" |
        grep -o 'velmo web host [^<]*' | head -n 1 || true)
    expect_body "Chromium on GNOME" "$got" "$WEB_TUNNEL" || return 1
    disconnect || return 1
    mode=$(in_c "${desktop[@]}" gsettings get org.gnome.system.proxy mode)
    [ "$mode" = "'none'" ] || fail "GSettings proxy mode after the disconnect is $mode" || return 1
}

# The domain tunnel's sites are looked up as the configuration's DNS rules say (8.8.8.8), not by
# the system resolver, which here knows none of them: the direct site loads, 8.8.8.8 was asked
# for it and the system resolver was not.
case_dns_direct() {
    disconnect || return 1
    api POST /api/domain-tunnel '{"enabled":["vk"]}' >/dev/null || fail "POST /api/domain-tunnel failed" || return 1
    connect || return 1
    local google system
    google=$(lines "$RIG_DIR/dns-google.log") system=$(lines "$RIG_DIR/dns-system.log")
    expect_body "the group's site" "$(through http://127.0.0.1:2080 "http://$RIG_DIRECT_NAME/" || true)" "$WEB_DIRECT" || return 1
    asked google "$RIG_DIRECT_NAME" "$google" || fail "8.8.8.8 was never asked for $RIG_DIRECT_NAME" || return 1
    ! asked system "$RIG_DIRECT_NAME" "$system" || fail "the system resolver was asked for $RIG_DIRECT_NAME" || return 1
    api POST /api/domain-tunnel '{"enabled":[]}' >/dev/null
    disconnect
}

# The ad blocker blocks: a name AdGuard DNS answers with 0.0.0.0 fails, through the tunnel and
# among the direct sites alike, while other names keep working both ways. Off, the same names
# load.
case_ad_blocker() {
    disconnect || return 1
    api POST /api/domain-tunnel '{"enabled":["vk"]}' >/dev/null || fail "POST /api/domain-tunnel failed" || return 1
    settings_set '.adBlocker = true' || fail "settings" || return 1
    connect || return 1
    local n body
    n=$(lines "$RIG_DIR/web.log")
    body=$(through http://127.0.0.1:2080 "http://$RIG_AD_NAME/" 2>/dev/null || true)
    [ -z "$body" ] || fail "a blocked name loaded through the tunnel: \"$body\"" || return 1
    body=$(through socks5h://127.0.0.1:2080 "http://$RIG_AD_NAME/" 2>/dev/null || true)
    [ -z "$body" ] || fail "a blocked name loaded over SOCKS5: \"$body\"" || return 1
    body=$(through http://127.0.0.1:2080 "http://$RIG_DIRECT_AD_NAME/" 2>/dev/null || true)
    [ -z "$body" ] || fail "a blocked name among the direct sites loaded: \"$body\"" || return 1
    ! tail -n +"$((n + 1))" "$RIG_DIR/web.log" | grep -q -e "$RIG_AD_NAME" -e "$RIG_DIRECT_AD_NAME" ||
        fail "a blocked name reached the web host" || return 1
    expect_body "another name through the tunnel" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" || return 1
    expect_body "another direct site" "$(through http://127.0.0.1:2080 "http://$RIG_DIRECT_NAME/" || true)" "$WEB_DIRECT" || return 1
    disconnect || return 1
    settings_set '.adBlocker = false' || fail "settings" || return 1
    connect || return 1
    expect_body "the same name, ad blocker off" "$(through http://127.0.0.1:2080 "http://$RIG_AD_NAME/" || true)" "$WEB_TUNNEL" || return 1
    api POST /api/domain-tunnel '{"enabled":[]}' >/dev/null
    disconnect
}

# with_service_config JQ-FILTER: the stand-in service restarted handing out the server's
# parameters changed by JQ-FILTER ("." puts the rig's own back).
with_service_config() {
    jq "$1" "$RIG_DIR/server/service-config.json" >"$RIG_DIR/service-config-now.json" || return 1
    rig_stop service
    rig_start service in_c "$RIG_BIN/tests/velmo-dev-service" --port "$RIG_SERVICE_PORT" \
        --config "$RIG_DIR/service-config-now.json" --servers "$RIG_DIR/server/service-servers.json"
    rig_wait_port in_c 127.0.0.1 "$RIG_SERVICE_PORT"
}

# What the service hands out and the engine cannot run is refused by the client itself, naming
# the parameter and its value, before any engine starts; a server given by name works (its own
# traffic goes direct by name, which an address rule could not hold).
case_service_params() {
    disconnect || return 1
    with_service_config '.flow = "xtls-rprx-vision-udp443"' || fail "the service did not restart" || return 1
    api POST /api/connect >/dev/null
    wait_status error 30 || return 1
    local err
    err=$(api GET /api/status | jq -r .err)
    case "$err" in *'параметр сервиса flow "xtls-rprx-vision-udp443"'*) ;; *) fail "the error does not name the flow: $err"; return 1 ;; esac
    [ -z "$(rig_engine_pid)" ] || fail "an engine was started for parameters it cannot run" || return 1
    with_service_config ".server = \"$RIG_VPN_NAME\"" || fail "the service did not restart" || return 1
    connect || return 1
    wait_tunnel ok 30 || return 1
    jq -e --arg n "$RIG_VPN_NAME" '.route.rules | any(.domain == [$n] and .outbound == "direct")' "$RIG_APPDIR/config.json" >/dev/null ||
        fail "no direct rule for the server by name" || return 1
    expect_body "through a server given by name" "$(through http://127.0.0.1:2080 "http://$RIG_TUNNEL_NAME/" || true)" "$WEB_TUNNEL" || return 1
    disconnect || return 1
    with_service_config . || return 1
}

# --- running ---------------------------------------------------------------------------------
all_cases=(engine_check connect_traffic masks auto_hq domain_tunnel chromium engine_killed kill_switch
    controller_port_held disconnect_frees_ports failover tunnel_down dns_direct ad_blocker service_params
    gnome_chromium no_colour ip_card)
cases=("$@")
((${#cases[@]})) || cases=("${all_cases[@]}")
for c in "${cases[@]}"; do
    why=""
    case_began=$EPOCHREALTIME
    if "case_$c"; then
        passed=$((passed + 1))
        awk -v c="$c" -v a="$case_began" -v n="$EPOCHREALTIME" 'BEGIN { printf "ok %s (%.1f s)\n", c, n - a }'
    else
        failed=$((failed + 1))
        echo "FAILED $c: $why"
    fi
done
echo "$passed passed, $failed failed"
awk -v a="$began" -v n="$EPOCHREALTIME" 'BEGIN { printf "engine stage: %.1f s\n", n - a }'
((failed == 0))
