#!/usr/bin/env bash
# The deb stage of scripts/test.sh: the Debian package of the Linux client.
#   1. installs what it needs, builds the release client and the package (build/release,
#      target velmo-vpn-deb);
#   2. checks the package: its fields (Depends derived from the linked libraries, Recommends
#      chromium), its exact file list (no test programs), a stripped /usr/bin/velmo-vpn, a valid
#      desktop entry, hicolor icons that are the PNGs of app/tray_icon.ico byte for byte;
#   3. installs it with dpkg where the machine never sees it: in a mount namespace of its own,
#      /usr, /etc and /var (the dpkg database and log among them) are overlays whose changes live
#      in a tmpfs that ends with the namespace. There it starts the installed /usr/bin/velmo-vpn
#      in a sandbox (its own HOME, XDG folders and TMPDIR; a network and process namespace of
#      its own, so the fixed ports and the single-instance lock never meet a client running
#      beside it), checks that "/" serves the page, that a connect (against the stand-in
#      service, with no VELMO_ENGINE and no sing-box on PATH) starts the engine the package
#      carries, sing-box 1.13.12, and that "/api/quit" ends the client with exit 0 and its
#      engine with it, then removes and purges the package and checks that its files are gone.
# Needs root or sudo for the namespaces; it never installs the package on the machine itself.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

# One line per phase with the seconds it took; the start is kept across the step into the
# namespace.
began=${VELMO_DEB_STAGE_BEGAN:-$EPOCHREALTIME}
export VELMO_DEB_STAGE_BEGAN=$began
phase_began=$EPOCHREALTIME
phase_done() {
    local now=$EPOCHREALTIME
    awk -v p="$1" -v a="$phase_began" -v b="$began" -v n="$now" \
        'BEGIN { printf "deb: %s: %.1f s (%.1f s in all)\n", p, n - a, n - b }'
    phase_began=$now
}
fail() {
    echo "deb: FAILED: $*" >&2
    exit 1
}

# The files the package holds, and nothing else.
icon_sizes=(16 32 48 64 128 256)
expected_files=(/usr/bin/velmo-vpn /usr/share/applications/velmo-vpn.desktop)
for n in "${icon_sizes[@]}"; do expected_files+=("/usr/share/icons/hicolor/${n}x${n}/apps/velmo-vpn.png"); done

# --- inside the namespace: install, run, remove -------------------------------------------------
if [ "${1:-}" = --inside ]; then
    deb=$2 version=$3 scratch=$4 service_program=$5
    # Writes to /usr, /etc and /var go to a tmpfs of this namespace only.
    mount -t tmpfs -o mode=0755 velmo-deb-test "$scratch"
    for d in usr etc var; do
        mkdir -p "$scratch/layers/$d/upper" "$scratch/layers/$d/work"
        mount -t overlay velmo-deb-test \
            -o "lowerdir=/$d,upperdir=$scratch/layers/$d/upper,workdir=$scratch/layers/$d/work" "/$d"
    done
    ip link set lo up

    dpkg -i "$deb" >"$scratch/dpkg-install.log" 2>&1 || { cat "$scratch/dpkg-install.log" >&2; fail "dpkg -i"; }
    status=$(dpkg-query -W -f='${Status} ${Version}' velmo-vpn)
    [ "$status" = "install ok installed $version" ] || fail "after dpkg -i the package is \"$status\""
    for f in "${expected_files[@]}"; do [ -f "$f" ] || fail "$f is not installed"; done
    phase_done "installing with dpkg (overlay)"

    # The installed program, found the way the desktop entry's Exec= finds it.
    home="$scratch/home"
    mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/.local/state" "$home/run" "$home/tmp"
    chmod 700 "$home/run"
    sandbox=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$home"
        XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
        XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
        VELMO_REGISTRY_FILE="$home/velmo-registry.json"
        VELMO_SERVICE_API=http://127.0.0.1:18080 VELMO_SITE_URL=http://127.0.0.1:18080)
    "$service_program" --port 18080 --quiet >"$scratch/service.log" 2>&1 </dev/null &
    service=$!
    program=$("${sandbox[@]}" sh -c 'command -v velmo-vpn') || true
    [ "$program" = /usr/bin/velmo-vpn ] || fail "velmo-vpn on PATH is \"$program\", not /usr/bin/velmo-vpn"
    "${sandbox[@]}" velmo-vpn >"$scratch/client.log" 2>&1 </dev/null &
    client=$!
    show_client_logs() {
        echo "--- client output" >&2; cat "$scratch/client.log" >&2 || true
        echo "--- start-up log" >&2; cat "$home/run/vmvpn-debug.log" >&2 || true
    }
    appdir="$home/.config/velmo-vpn"
    for _ in $(seq 1 300); do
        [ -s "$appdir/port" ] && [ -s "$appdir/api-token" ] && break
        kill -0 "$client" 2>/dev/null || { show_client_logs; fail "the installed client ended at start"; }
        sleep 0.1
    done
    [ -s "$appdir/port" ] && [ -s "$appdir/api-token" ] || { show_client_logs; fail "the client wrote no port or api-token file"; }
    address=$(cat "$appdir/port")
    token=$(cat "$appdir/api-token")
    case "$address" in 127.0.0.1:*) ;; *) fail "the port file holds \"$address\"" ;; esac

    reply=$(curl -sS --max-time 10 -o "$scratch/page.html" -w '%{http_code} %{content_type}' "http://$address/") ||
        { show_client_logs; fail "GET / failed"; }
    case "$reply" in "200 text/html"*) ;; *) show_client_logs; fail "GET / answered \"$reply\"" ;; esac
    grep -q '<title>VELMO</title>' "$scratch/page.html" || fail "GET / did not serve the client page"
    info=$(curl -sS --max-time 10 -H "X-Velmo-Token: $token" "http://$address/api/info") || fail "GET /api/info failed"
    case "$info" in *"\"version\":\"$version\""*) ;; *) fail "the installed client reports \"$info\", not version $version" ;; esac

    # A connect runs the engine the package carries: nothing else could provide one here.
    code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H "X-Velmo-Token: $token" "http://$address/api/connect") ||
        fail "POST /api/connect failed"
    [ "$code" = 202 ] || fail "POST /api/connect answered $code"
    for _ in $(seq 1 300); do
        state=$(curl -sS --max-time 10 -H "X-Velmo-Token: $token" "http://$address/api/status") || fail "GET /api/status failed"
        case "$state" in *'"status":"connecting"'*) sleep 0.1 ;; *) break ;; esac
    done
    case "$state" in *'"status":"connected"'*) ;; *) show_client_logs; fail "the connect ended in $state" ;; esac
    engine_version=$("$appdir/sing-box.exe" version | head -n 1)
    [ "$engine_version" = "sing-box version 1.13.12" ] || fail "the engine written out says \"$engine_version\""
    engine_pid=$(pgrep -f -x "$appdir/sing-box.exe run -c $appdir/config.json --disable-color") ||
        fail "no engine runs from $appdir/sing-box.exe"
    curl -sS --max-time 5 -o /dev/null "http://127.0.0.1:9091/" || fail "the engine's controller does not answer"

    code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H "X-Velmo-Token: $token" "http://$address/api/quit") ||
        fail "POST /api/quit failed"
    [ "$code" = 200 ] || fail "POST /api/quit answered $code"
    for _ in $(seq 1 300); do
        kill -0 "$client" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$client" 2>/dev/null; then
        show_client_logs
        fail "the client still runs 30 s after /api/quit"
    fi
    rc=0
    wait "$client" || rc=$?
    [ "$rc" = 0 ] || { show_client_logs; fail "the client ended with exit code $rc after /api/quit"; }
    ! kill -0 "$engine_pid" 2>/dev/null || fail "the engine still runs after /api/quit"
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    phase_done "the installed client: page, info, connect with its own engine, quit"

    dpkg -r velmo-vpn >"$scratch/dpkg-remove.log" 2>&1 || { cat "$scratch/dpkg-remove.log" >&2; fail "dpkg -r"; }
    for f in "${expected_files[@]}"; do [ ! -e "$f" ] || fail "$f is left after dpkg -r"; done
    dpkg -P velmo-vpn >"$scratch/dpkg-purge.log" 2>&1 || { cat "$scratch/dpkg-purge.log" >&2; fail "dpkg -P"; }
    status=$(dpkg-query -W -f='${Status}' velmo-vpn 2>/dev/null) || true
    case "$status" in "" | *not-installed) ;; *) fail "after dpkg -P the package is \"$status\"" ;; esac
    for f in "${expected_files[@]}"; do [ ! -e "$f" ] || fail "$f is left after dpkg -P"; done
    phase_done "removing and purging"
    exit 0
fi

# --- outside: build and check the package -------------------------------------------------------
./scripts/setup.sh dpkg-dev desktop-file-utils binutils curl iproute2 util-linux procps
phase_done installing

bin=build/release
mkdir -p "$bin"
rm -f "$bin"/velmo-vpn_*.deb
if ! { cmake --preset release && cmake --build --preset release --target velmo-vpn-deb velmo-dev-service; } >"$bin/deb-build.log" 2>&1; then
    cat "$bin/deb-build.log" >&2
    fail "the build failed; its output is above (and in $bin/deb-build.log)"
fi
# The version the package was made with; the installed client must report the same one.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$bin/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $bin/CPackConfig.cmake"
arch=$(dpkg --print-architecture)
deb="$PWD/$bin/velmo-vpn_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb after the build (see $bin/deb-build.log)"
phase_done "building the client and the package"

# In /tmp, never below the folders the namespace lays overlays on.
scratch=$(mktemp -d /tmp/velmo-deb.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmo-vpn ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$version" ] || fail "Version is \"$(field Version)\", not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is \"$(field Architecture)\""
[ "$(field Section)" = net ] || fail "Section is \"$(field Section)\""
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
case ",$(field Recommends | tr -d ' ')," in *,chromium,*) ;; *) fail "Recommends is \"$(field Recommends)\", not chromium" ;; esac
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty"

# The file list: exactly the client, its desktop entry and its icons, all below /usr.
dpkg-deb -c "$deb" >"$scratch/contents"
awk '$1 ~ /^-/ { print substr($6, 2) }' "$scratch/contents" | sort >"$scratch/files"
printf '%s\n' "${expected_files[@]}" | sort >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/files" >"$scratch/files.diff"; then
    cat "$scratch/files.diff" >&2
    fail "the package's files differ from the expected ones (above: - missing, + unexpected)"
fi
awk '{ print $6 }' "$scratch/contents" | grep -v -e '^\./$' -e '^\./usr/' && fail "entries outside /usr"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$scratch/contents" || fail "files not owned by root"
grep -q '^-rwxr-xr-x .* \./usr/bin/velmo-vpn$' "$scratch/contents" || fail "/usr/bin/velmo-vpn is not mode 755"

mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
program="$scratch/root/usr/bin/velmo-vpn"

# Stripped: no symbol table, no debug information.
if readelf -S --wide "$program" | grep -q -e '\.symtab' -e '\.debug_'; then fail "/usr/bin/velmo-vpn is not stripped"; fi

# Depends names the package of every library the program links.
for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owners=$(dpkg -S "*/$soname" 2>/dev/null | grep -v '^diversion' | sed 's/: \/.*//' | tr ',' '\n' |
        sed 's/^ *//; s/:.*//' | sort -u) ||
        fail "no installed package holds $soname"
    found=""
    for p in $owners; do
        case ",$(echo "$depends" | sed 's/([^)]*)//g; s/|/,/g; s/ //g')," in *",$p,"*) found=$p ;; esac
    done
    [ -n "$found" ] || fail "Depends ($depends) names no package of $soname ($owners)"
done

# The desktop entry.
desktop="$scratch/root/usr/share/applications/velmo-vpn.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects velmo-vpn.desktop"
for line in "Type=Application" "Name=VELMO VPN" "Exec=velmo-vpn" "Icon=velmo-vpn" "Categories=Network;" \
    "StartupNotify=false"; do
    grep -qxF "$line" "$desktop" || fail "velmo-vpn.desktop has no line \"$line\""
done

# The icons: the ICO's own PNG images, each in the folder of its size.
ico=app/tray_icon.ico
u() { od -An -t "u$1" -j "$2" -N "$1" "$3" | tr -d ' '; }
count=$(u 2 4 "$ico")
[ "$count" = "${#icon_sizes[@]}" ] || fail "$ico holds $count images, the package ${#icon_sizes[@]} sizes"
for ((i = 0; i < count; i++)); do
    entry=$((6 + 16 * i))
    n=$(u 1 "$entry" "$ico"); [ "$n" = 0 ] && n=256
    length=$(u 4 $((entry + 8)) "$ico")
    offset=$(u 4 $((entry + 12)) "$ico")
    png="$scratch/root/usr/share/icons/hicolor/${n}x${n}/apps/velmo-vpn.png"
    [ -f "$png" ] || fail "no ${n}x${n} icon"
    tail -c +$((offset + 1)) "$ico" | head -c "$length" | cmp -s - "$png" ||
        fail "the ${n}x${n} icon is not the ${n}-pixel image of $ico (run app/make_tray_icon.py)"
    [ "$(od -An -tx1 -N8 "$png" | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the ${n}x${n} icon is no PNG"
    width=$(od -An -tu1 -j16 -N4 "$png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    height=$(od -An -tu1 -j20 -N4 "$png" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    [ "$width x $height" = "$n x $n" ] || fail "the ${n}x${n} icon is $width x $height pixels"
done
phase_done "checking the package"

# Install, run and remove it inside namespaces of its own, whose tmpfs and overlays end with them.
# dpkg needs real root there: in an unprivileged user namespace the machine's files stay
# read-only even through an overlay.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
namespaces=(unshare --mount --propagation private --net --pid --fork)
if ! "${as_root[@]}" "${namespaces[@]}" true 2>/dev/null; then
    fail "no mount, network and process namespace here (root or sudo needed); the package is never installed on the machine itself"
fi
"${as_root[@]}" env VELMO_DEB_STAGE_BEGAN="$began" "${namespaces[@]}" --mount-proc -- \
    bash "$self" --inside "$deb" "$version" "$scratch" "$PWD/$bin/tests/velmo-dev-service"
awk -v b="$began" -v n="$EPOCHREALTIME" 'BEGIN { printf "deb: passed (%.1f s in all)\n", n - b }'
