# The engine rig in network namespaces, shared by scripts/test-engine.sh and
# scripts/bench-engine.sh (sourced; needs root). Three namespaces joined by veth pairs:
#
#   client  10.99.0.2/24, default route via the server: the client, its engine, the stand-in
#           service, the test's own HTTP and SOCKS clients and Chromium. /etc/resolv.conf is a
#           file of the rig's own (bind-mounted in every process started there), naming
#           10.99.0.1.
#   server  10.99.0.1/24 towards the client, with 8.8.8.8 and 94.140.14.14 (the DNS servers the
#           client's configuration names) on the same link, and 203.0.113.80, the host of the
#           sites the client reaches directly; 198.51.100.1/24 towards the web host. It forwards
#           nothing: the web host is reached through the engine or not at all. There: the
#           server-name router and the REALITY handshake target (nginx), the REALITY inbounds and
#           the Hysteria2 inbound (two sing-box processes), the DNS stand-in (dnsmasq) and the
#           direct web host.
#   web     198.51.100.10/24: the web host only the server reaches (a TEST-NET address: private
#           ones go direct by the client's rule).
#
# rig_up makes all of it and starts the server side (RIG_NO_DEFAULT_ROUTE: the client's
# namespace without its default route, see rig_up); rig_down ends every process the rig
# started (by pid, plus whatever still runs in its namespaces) and removes the namespaces and
# files. Callers set RIG_DIR (an empty scratch folder) and RIG_SB (the sing-box program the
# server side runs) before rig_up, and call rig_down from their EXIT trap. The client runs the
# engine its build carries, as a user's does.

# rig_prepare WHAT [--service-only]: installs the rig's tools, builds the release client and the
# stand-in service (unless VELMO_ENGINE_BUILT=1 says the caller has, and may be building in that
# folder beside this), and sets RIG_BIN and RIG_SB. The client runs the engine its release build
# carries; the server side and the checks run the same sing-box, from the engine cache the build
# filled. With --service-only the client is another build's (the Windows stage's exe under
# Wine): only the stand-in service is built, and the release build need carry no engine.
rig_prepare() {
    local targets=(velmo-vpn velmo-dev-service)
    [ "${2:-}" = --service-only ] && targets=(velmo-dev-service)
    ./scripts/setup.sh nginx-light libnginx-mod-stream dnsmasq-base iproute2 openssl jq curl procps util-linux
    RIG_BIN=build/release
    mkdir -p "$RIG_BIN"
    if [ -z "${VELMO_ENGINE_BUILT:-}" ] &&
        ! { cmake --preset release && cmake --build --preset release --target "${targets[@]}"; } \
            >"$RIG_BIN/engine-$1-build.log" 2>&1; then
        cat "$RIG_BIN/engine-$1-build.log" >&2
        echo "engine: the build failed; its output is above (and in $RIG_BIN/engine-$1-build.log)" >&2
        exit 1
    fi
    RIG_BIN=$PWD/$RIG_BIN
    [ "${2:-}" = --service-only ] || [ -f "$RIG_BIN/embedded/carried_engine_data.s" ] ||
        { echo "engine: the release build carries no engine (is Go 1.24.7 or later installed?)" >&2; exit 1; }
    RIG_SB="$(./scripts/build-engine.sh | tail -n 1)"
    # The client starts the engine with this in its environment; `check` reads the same way.
    export ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true
}

RIG_ID=$$
NS_C="velmo-rig-c-$RIG_ID"
NS_S="velmo-rig-s-$RIG_ID"
NS_W="velmo-rig-w-$RIG_ID"
RIG_SERVER=10.99.0.1
RIG_CLIENT=10.99.0.2
RIG_WEB=198.51.100.10
RIG_WEB_GATE=198.51.100.1     # the server's address on the web host's link: what the web host sees
RIG_DIRECT=203.0.113.80       # the direct web host, on the server's client-facing link
RIG_TUNNEL_NAME=tunnel.velmo.test
RIG_DIRECT_NAME=direct.vk.com       # a site of the domain group "vk"
RIG_AD_NAME=ads.velmo.test          # a name AdGuard DNS blocks
RIG_DIRECT_AD_NAME=ads.vk.com       # ... and one among the sites of the group "vk"
RIG_VPN_NAME=vpn.velmo.test         # the VPN server by name, for a service that hands out names
RIG_HQ_PORT=8443
RIG_SERVICE_PORT=18080
declare -A RIG_PIDS=()

# Runs a command in a namespace; in the client's with the rig's resolv.conf in place and, once
# the rig has made it, the system's CA bundle with the test CA added (the client's HTTPS client
# reads the system's bundle, not SSL_CERT_FILE), both in that process's own mount namespace. Each
# step execs the next, so the command keeps the pid it started with.
rig_prefix() {
    case "$1" in
        in_c) RIG_PREFIX=(ip netns exec "$NS_C" sh -c 'mount --bind "$0" /etc/resolv.conf &&
                { [ ! -f "$1" ] || mount --bind "$1" /etc/ssl/certs/ca-certificates.crt; } && shift && exec "$@"'
                "$RIG_DIR/resolv.conf" "$RIG_DIR/server/ca-bundle.pem") ;;
        in_s) RIG_PREFIX=(ip netns exec "$NS_S") ;;
        in_w) RIG_PREFIX=(ip netns exec "$NS_W") ;;
    esac
}
in_c() { rig_prefix in_c; "${RIG_PREFIX[@]}" "$@"; }
in_s() { rig_prefix in_s; "${RIG_PREFIX[@]}" "$@"; }
in_w() { rig_prefix in_w; "${RIG_PREFIX[@]}" "$@"; }

# rig_start NAME in_c|in_s|in_w COMMAND...: starts it in the background, output in
# $RIG_DIR/NAME.log, its pid (the command's own, not a shell's) in RIG_PIDS[NAME].
rig_start() {
    local name=$1
    rig_prefix "$2"
    shift 2
    (exec "${RIG_PREFIX[@]}" "$@") >"$RIG_DIR/$name.log" 2>&1 </dev/null &
    RIG_PIDS[$name]=$!
}

# rig_stop NAME: ends that process (TERM, KILL after 5 s) and waits for it.
rig_stop() {
    local pid=${RIG_PIDS[$1]:-}
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "RIG_PIDS[$1]"
}

# rig_wait_port NAMESPACE-FUNCTION ADDRESS PORT [tcp|udp]: until something listens there (10 s).
rig_wait_port() {
    local where=$1 address=$2 port=$3 proto=${4:-tcp} flag=-ltnH
    [ "$proto" = udp ] && flag=-lunH
    for _ in $(seq 1 100); do
        "$where" ss $flag "src $address:$port" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    echo "rig: nothing listens on $address:$port ($proto)" >&2
    return 1
}

# rig_dns NAME ADDRESS ANSWERS...: a DNS stand-in (dnsmasq) in the server's namespace at ADDRESS,
# answering only ANSWERS (--address= arguments) and logging every query to dns-NAME.log.
rig_dns() {
    local name=$1 address=$2
    shift 2
    rig_start "dns-$name" in_s dnsmasq --keep-in-foreground --no-hosts --no-resolv --conf-file=/dev/null \
        --user=root --bind-interfaces --listen-address="$address" --pid-file="$RIG_DIR/dns-$name.pid" \
        --log-queries --log-facility=- "$@"
}

rig_link() {  # rig_link NS_A DEV_A ADDRESS_A NS_B DEV_B ADDRESS_B
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3" dev "$2"
    ip -n "$4" addr add "$6" dev "$5"
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

rig_up() {
    for ns in "$NS_C" "$NS_S" "$NS_W"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    rig_link "$NS_C" vc0 "$RIG_CLIENT/24" "$NS_S" vs0 "$RIG_SERVER/24"
    rig_link "$NS_S" vs1 "$RIG_WEB_GATE/24" "$NS_W" vw0 "$RIG_WEB/24"
    for a in 8.8.8.8/32 94.140.14.14/32 "$RIG_DIRECT/32"; do ip -n "$NS_S" addr add "$a" dev vs0; done
    # The engine pauses its timers (the urltest among them) while the system has no default
    # interface. With RIG_NO_DEFAULT_ROUTE set the client's namespace has none all the same (the
    # Windows engine under Wine 8 stops when it has one), only routes to the server's own
    # addresses on the client's link (the DNS servers and the direct web host): the web host
    # behind the server is still reached through the engine alone.
    if [ -n "${RIG_NO_DEFAULT_ROUTE:-}" ]; then
        for a in 8.8.8.8 94.140.14.14 "$RIG_DIRECT"; do ip -n "$NS_C" route add "$a/32" via "$RIG_SERVER"; done
    else
        ip -n "$NS_C" route add default via "$RIG_SERVER"
    fi
    in_s sysctl -qw net.ipv4.ip_forward=0
    echo "nameserver $RIG_SERVER" >"$RIG_DIR/resolv.conf"

    # The names the resolvers of the rig answer. The server's own DNS (the engine's hosts) and
    # the stand-ins at the DNS servers the client's configuration names (dnsmasq at 8.8.8.8 and
    # 94.140.14.14) know every site; the stand-in at AdGuard's address also answers the ad
    # names with 0.0.0.0, as AdGuard DNS does for the names it blocks. The client's system
    # resolver (resolv.conf: 10.99.0.1) knows only the VPN server's name: a site the client
    # reaches by asking it fails, as on a local network that answers nothing.
    # Each stand-in logs its queries (dns-<name>.log), so a case can tell who was asked.
    local -A hosts=(
        [$RIG_TUNNEL_NAME]=$RIG_WEB [$RIG_DIRECT_NAME]=$RIG_DIRECT [$RIG_AD_NAME]=$RIG_WEB [$RIG_DIRECT_AD_NAME]=$RIG_DIRECT
        [cp.cloudflare.com]=$RIG_WEB [ip1.velmo.test]=$RIG_WEB [ipwho.velmo.test]=$RIG_WEB [ip3.velmo.test]=$RIG_WEB
    )
    local hosts_json="{" site_args=() name
    for name in "${!hosts[@]}"; do
        hosts_json+="\"$name\":[\"${hosts[$name]}\"],"
        [ "$name" = "$RIG_AD_NAME" ] || [ "$name" = "$RIG_DIRECT_AD_NAME" ] || site_args+=("--address=/$name/${hosts[$name]}")
    done
    hosts_json="${hosts_json%,}}"
    cat >"$RIG_DIR/rig-options.json" <<EOF
{"engine": "$RIG_SB", "address": "$RIG_SERVER", "port": 443, "hqPort": $RIG_HQ_PORT,
 "innerPort": 20001, "handshakePort": 8444, "hosts": $hosts_json,
 "certNames": ["$RIG_TUNNEL_NAME", "$RIG_DIRECT_NAME", "ip1.velmo.test", "ipwho.velmo.test", "ip3.velmo.test"]}
EOF
    node scripts/lib/engine-rig.mjs "$RIG_DIR/server" "$RIG_DIR/rig-options.json"

    rig_dns system "$RIG_SERVER" "--address=/$RIG_VPN_NAME/$RIG_SERVER" "--address=/#/"
    rig_dns google 8.8.8.8 "${site_args[@]}" "--address=/$RIG_AD_NAME/$RIG_WEB" "--address=/$RIG_DIRECT_AD_NAME/$RIG_DIRECT"
    rig_dns adguard 94.140.14.14 "${site_args[@]}" "--address=/$RIG_AD_NAME/0.0.0.0" "--address=/$RIG_DIRECT_AD_NAME/0.0.0.0"
    rig_start nginx in_s nginx -p "$RIG_DIR/server" -c "$RIG_DIR/server/nginx.conf" -e "$RIG_DIR/server/nginx-error.log"
    rig_start server-rv in_s "$RIG_SB" run -c "$RIG_DIR/server/server-rv.json" --disable-color
    rig_start server-hq in_s "$RIG_SB" run -c "$RIG_DIR/server/server-hq.json" --disable-color
    # The connectivity check answers after 20 ms, as a far server does: on links this short
    # a member could measure 0 ms, which the engine's urltest reads as "no delay yet" and
    # passes over, so its choice would be left to chance.
    rig_start web in_w env WEB_HOST_204_DELAY_MS=20 node scripts/lib/web-host.mjs tunnel "$RIG_WEB" 80 443 "$RIG_DIR/server/cert.pem" "$RIG_DIR/server/key.pem"
    rig_start web-direct in_s node scripts/lib/web-host.mjs direct "$RIG_DIRECT" 80 443 "$RIG_DIR/server/cert.pem" "$RIG_DIR/server/key.pem"
    rig_start service in_c "$RIG_BIN/tests/velmo-dev-service" --port "$RIG_SERVICE_PORT" \
        --config "$RIG_DIR/server/service-config.json" --servers "$RIG_DIR/server/service-servers.json"
    rig_wait_port in_s "$RIG_SERVER" 53 udp
    rig_wait_port in_s "$RIG_SERVER" 443
    rig_wait_port in_s 127.0.0.1 20017
    rig_wait_port in_s "$RIG_SERVER" "$RIG_HQ_PORT" udp
    rig_wait_port in_w "$RIG_WEB" 443
    rig_wait_port in_s "$RIG_DIRECT" 443
    rig_wait_port in_c 127.0.0.1 "$RIG_SERVICE_PORT"
}

# The client in the client's namespace, in a home of its own under $RIG_DIR/home, with the
# registry stand-in (unless RIG_GNOME is set: then the GNOME desktop of a private session bus
# that the caller starts and names in DBUS_SESSION_BUS_ADDRESS). Sets RIG_API and RIG_TOKEN.
rig_client_env() {
    local h="$RIG_DIR/home"
    mkdir -p "$h/.config" "$h/tmp" "$h/run" "$h/tray"
    chmod 700 "$h/run"
    RIG_APPDIR="$h/.config/velmo-vpn"
    RIG_ENV=(env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$h" XDG_CONFIG_HOME="$h/.config"
        XDG_RUNTIME_DIR="$h/run" TMPDIR="$h/tmp" VELMO_TRAY_DIR="$h/tray"
        VELMO_SERVICE_API="http://127.0.0.1:$RIG_SERVICE_PORT" VELMO_SITE_URL="http://127.0.0.1:$RIG_SERVICE_PORT"
        SSL_CERT_FILE="$RIG_DIR/server/ca-bundle.pem"
        VELMO_FONT_URL= VELMO_FLAG_URL=
        VELMO_IP_SERVICE1=https://ip1.velmo.test VELMO_IP_SERVICE2=https://ipwho.velmo.test
        VELMO_IP_SERVICE3=https://ip3.velmo.test)
    if [ -n "${RIG_GNOME:-}" ]; then
        RIG_ENV+=(XDG_CURRENT_DESKTOP=GNOME DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
    else
        RIG_ENV+=(VELMO_REGISTRY_FILE="$h/registry.json")
    fi
}

rig_client_start() {
    rig_client_env
    rm -f "$RIG_APPDIR/port" "$RIG_APPDIR/api-token"
    rig_start client in_c "${RIG_ENV[@]}" "$RIG_BIN/velmo-vpn"
    for _ in $(seq 1 300); do
        [ -s "$RIG_APPDIR/port" ] && [ -s "$RIG_APPDIR/api-token" ] && break
        kill -0 "${RIG_PIDS[client]}" 2>/dev/null || { echo "rig: the client ended at start" >&2; cat "$RIG_DIR/client.log" >&2; return 1; }
        sleep 0.1
    done
    RIG_API="http://$(cat "$RIG_APPDIR/port")"
    RIG_TOKEN=$(cat "$RIG_APPDIR/api-token")
}

# The client's engine: its pid (the child of the client), or nothing.
rig_engine_pid() { pgrep -P "${RIG_PIDS[client]:-0}" -f 'sing-box' | head -n 1 || true; }

rig_down() {
    local name pid ns
    for name in "${!RIG_PIDS[@]}"; do kill "${RIG_PIDS[$name]}" 2>/dev/null || true; done
    sleep 0.3
    # Whatever still runs in the rig's namespaces (the client's engine, Chromium's helpers,
    # nginx's worker) was started by the rig too.
    for ns in "$NS_C" "$NS_S" "$NS_W"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    done
    for name in "${!RIG_PIDS[@]}"; do
        kill -9 "${RIG_PIDS[$name]}" 2>/dev/null || true
        wait "${RIG_PIDS[$name]}" 2>/dev/null || true
    done
    for ns in "$NS_C" "$NS_S" "$NS_W"; do ip netns del "$ns" 2>/dev/null || true; done
}
