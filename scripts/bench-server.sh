#!/usr/bin/env bash
# Measures the local API server: wrk against the real client's "/api/settings" and "/api/status"
# at 1, 16 and 64 keep-alive connections, side by side in the same run with nginx serving a
# static file of the same size on loopback. Prints requests per second, the median and the 99th
# percentile latency of both, and the client's share of nginx's requests per second.
#
#   ./scripts/bench-server.sh                 # 10 s per measurement
#   VELMO_BENCH_SECONDS=30 ./scripts/bench-server.sh
#
# Installs wrk and nginx with apt-get when they are missing and builds the client (release preset). Run
# as root, it measures inside a private network namespace of its own, so that the client's fixed
# ports never meet another program's.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VELMO_BENCH_SECONDS:-10}"
client_port=12345
nginx_port=18099

if [ -z "${VELMO_BENCH_INSIDE:-}" ]; then
    missing=()
    command -v wrk >/dev/null 2>&1 || missing+=(wrk)
    [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    command -v curl >/dev/null 2>&1 || missing+=(curl)
    if ((${#missing[@]})); then
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        echo "Installing: ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
    ./scripts/setup.sh
    cmake --preset release >/dev/null
    cmake --build --preset release --target velmo-vpn >/dev/null
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
        exec unshare -n -- env VELMO_BENCH_INSIDE=1 sh -c 'ip link set lo up && exec "$0"' "$(pwd)/scripts/bench-server.sh"
    fi
    export VELMO_BENCH_INSIDE=1
fi

work="$(mktemp -d)"
client_pid=""
nginx_pid=""
cleanup() {
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The real client in a sandbox of its own (app data, temporary directory, registry file).
mkdir -p "$work/appdata" "$work/tmp" "$work/www" "$work/nginx"
chmod 755 "$work" "$work/www"  # nginx's workers may run as another user
env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" TMPDIR="$work/tmp" \
    VELMO_REGISTRY_FILE="$work/registry.json" build/release/velmo-vpn >"$work/client.log" 2>&1 </dev/null &
client_pid=$!
for _ in $(seq 1 150); do
    grep -q "HTTP server started on 127.0.0.1:$client_port" "$work/tmp/vmvpn-debug.log" 2>/dev/null && break
    sleep 0.1
done
base="http://127.0.0.1:$client_port"
routes=(/api/settings /api/status)
# The API answers only with the token of the client's current run, which it saves before serving.
token="$(cat "$work/appdata/velmo-vpn/api-token" 2>/dev/null || true)"
for route in "${routes[@]}"; do
    curl -sf -H "X-Velmo-Token: $token" "$base$route" -o "$work/www/${route##*/}.json" ||
        { echo "the client does not serve $base$route" >&2; cat "$work/client.log" >&2; exit 1; }
done

# nginx with its defaults for workers and a static file of the same size.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    default_type application/json;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 50); do
    curl -sf "http://127.0.0.1:$nginx_port/status.json" -o /dev/null && break
    sleep 0.1
done

# One wrk run: "<req/s> <p50> <p99>". Both servers get the token header, so both parse the same
# request.
measure() {
    local target=$1 connections=$2 threads=2
    [ "$connections" -lt 2 ] && threads=1
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "X-Velmo-Token: $token" "$target" | awk '
        /Requests\/sec:/ { rps = $2 }
        $1 == "50%" { p50 = $2 }
        $1 == "99%" { p99 = $2 }
        END { printf "%s %s %s\n", rps, p50, p99 }'
}

echo "$seconds s per run; $(nproc) CPUs"
printf "%-14s %5s %12s %9s %9s %12s %9s %9s %6s\n" route conns "client req/s" p50 p99 "nginx req/s" p50 p99 ratio
for route in "${routes[@]}"; do
    file="${route##*/}.json"
    for c in 1 16 64; do
        read -r crps cp50 cp99 < <(measure "$base$route" "$c")
        read -r nrps np50 np99 < <(measure "http://127.0.0.1:$nginx_port/$file" "$c")
        ratio=$(awk -v a="$crps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
        printf "%-14s %5s %12s %9s %9s %12s %9s %9s %6s\n" "$route" "$c" "$crps" "$cp50" "$cp99" "$nrps" "$np50" "$np99" "$ratio"
    done
    echo "reply size of $route: $(stat -c %s "$work/www/$file") bytes"
done
