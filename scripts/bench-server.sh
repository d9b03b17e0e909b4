#!/usr/bin/env bash
# Measures the local API server: wrk against the real client's "/api/settings" and "/api/status"
# at 1, 16 and 64 keep-alive connections, side by side in the same run with nginx serving a
# static file of the same size on loopback. Prints requests per second, the median and the 99th
# percentile latency of both, the client's share of nginx's requests per second, and its 99th
# percentile as a multiple of nginx's.
#
#   ./scripts/bench-server.sh                 # 10 s per run, each figure the median of 3 runs
#   VELMO_BENCH_SECONDS=5 VELMO_BENCH_ROUNDS=5 ./scripts/bench-server.sh
#   VELMO_BENCH_ROUTES=/api/status VELMO_BENCH_CONNS=16 ./scripts/bench-server.sh   # one case
#
# Installs wrk and nginx with apt-get when they are missing and builds the client (release preset). Run
# as root, it measures inside a private network namespace of its own, so that the client's fixed
# ports never meet another program's.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VELMO_BENCH_SECONDS:-10}"
rounds="${VELMO_BENCH_ROUNDS:-3}"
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
mkdir -m 700 "$work/run"  # XDG_RUNTIME_DIR: the start-up log and the lock
chmod 755 "$work" "$work/www"  # nginx's workers may run as another user
env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" \
    VELMO_REGISTRY_FILE="$work/registry.json" build/release/velmo-vpn >"$work/client.log" 2>&1 </dev/null &
client_pid=$!
for _ in $(seq 1 150); do
    grep -q "HTTP server started on 127.0.0.1:$client_port" "$work/run/vmvpn-debug.log" 2>/dev/null && break
    sleep 0.1
done
base="http://127.0.0.1:$client_port"
read -r -a routes <<<"${VELMO_BENCH_ROUTES:-/api/settings /api/status}"
read -r -a levels <<<"${VELMO_BENCH_CONNS:-1 16 64}"
# The API answers only with the token of the client's current run, which it saves before serving.
token="$(cat "$work/appdata/velmo-vpn/api-token" 2>/dev/null || true)"
for route in "${routes[@]}"; do
    curl -sf -H "X-Velmo-Token: $token" "$base$route" -o "$work/www/${route##*/}.json" ||
        { echo "the client does not serve $base$route" >&2; cat "$work/client.log" >&2; exit 1; }
done

# nginx with a worker per usable processor (what "auto" means, but "auto" counts processors
# online and ignores taskset) and a static file of the same size.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes $(nproc);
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

# One wrk run: "<req/s> <p50 us> <p99 us>". Both servers get the token header, so both parse the
# same request.
measure() {
    local target=$1 connections=$2 threads=2
    [ "$connections" -lt 2 ] && threads=1
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "X-Velmo-Token: $token" "$target" | awk '
        function us(v) { n = v + 0; if (v ~ /us$/) return n; if (v ~ /ms$/) return n * 1000; if (v ~ /s$/) return n * 1000000; return n }
        /Requests\/sec:/ { rps = $2 }
        $1 == "50%" { p50 = us($2) }
        $1 == "99%" { p99 = us($2) }
        END { printf "%s %.0f %.0f\n", rps, p50, p99 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
latency() { awk -v v="$1" 'BEGIN { if (v >= 1000) printf "%.2fms", v / 1000; else printf "%.0fus", v }'; }

# Each figure is the median of $rounds runs of each server, taken in turns (the client first in
# odd rounds, nginx first in even ones), so that a slow moment of a shared machine lands in one
# run of one server instead of deciding the comparison.
echo "$seconds s per run, median of $rounds runs each; $(nproc) usable CPUs of $(nproc --all)"
printf "%-14s %5s %12s %9s %9s %12s %9s %9s %6s %6s\n" route conns "client req/s" p50 p99 "nginx req/s" p50 p99 ratio "p99 x"
for route in "${routes[@]}"; do
    file="${route##*/}.json"
    for c in "${levels[@]}"; do
        crps=() cp50=() cp99=() nrps=() np50=() np99=()
        for r in $(seq 1 "$rounds"); do
            order=(client nginx)
            [ $((r % 2)) -eq 0 ] && order=(nginx client)
            for who in "${order[@]}"; do
                if [ "$who" = client ]; then
                    read -r a b d < <(measure "$base$route" "$c")
                    crps+=("$a") cp50+=("$b") cp99+=("$d")
                else
                    read -r a b d < <(measure "http://127.0.0.1:$nginx_port/$file" "$c")
                    nrps+=("$a") np50+=("$b") np99+=("$d")
                fi
            done
        done
        cr=$(median "${crps[@]}") nr=$(median "${nrps[@]}")
        c99=$(median "${cp99[@]}") n99=$(median "${np99[@]}")
        ratio=$(awk -v a="$cr" -v b="$nr" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
        times=$(awk -v a="$c99" -v b="$n99" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
        printf "%-14s %5s %12.0f %9s %9s %12.0f %9s %9s %6s %6s\n" "$route" "$c" "$cr" "$(latency "$(median "${cp50[@]}")")" \
            "$(latency "$c99")" "$nr" "$(latency "$(median "${np50[@]}")")" "$(latency "$n99")" "$ratio" "$times"
    done
    echo "reply size of $route: $(stat -c %s "$work/www/$file") bytes"
done
