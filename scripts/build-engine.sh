#!/usr/bin/env bash
# Builds the engine the client carries, sing-box, from its Go module with the machine's Go, the
# way sing-box's own release build does, and prints the path of the program on its last line.
#
#   scripts/build-engine.sh [--path] [linux/amd64 | windows/amd64]      (default linux/amd64)
#
# With --path it only checks that a Go of the needed version is there and prints where the
# program is (or will be) kept, building nothing.
#
# The result is kept in a cache keyed by version and target, outside every build folder
# ($VELMO_ENGINE_CACHE, else $XDG_CACHE_HOME/velmo-vpn/engine, else ~/.cache/velmo-vpn/engine),
# so a second build of the same recipe costs nothing; Go's own module and build caches are used
# as they are. The module's checksum is checked by Go against the checksum database (its default)
# and against the sum pinned below. Exit 3 when no Go of the needed version is found: the caller
# then carries no engine and says so.
set -euo pipefail

version=1.13.12
module=github.com/sagernet/sing-box
# The module's hash as the checksum database has it for v1.13.12.
module_sum="h1:U7znhM2VRq76ZdN4X5eRKdaUxHJNHMGKpo2csKqGTsg="
go_needed=1.24.7   # the module's own go directive
tags=with_utls,with_quic,with_clash_api,badlinkname,tfogo_checklinkname0

path_only=false
if [ "${1:-}" = --path ]; then
    path_only=true
    shift
fi
target="${1:-linux/amd64}"
case "$target" in
    linux/amd64) program=sing-box ;;
    windows/amd64) program=sing-box.exe ;;
    *) echo "build-engine: unknown target $target (linux/amd64 or windows/amd64)" >&2; exit 2 ;;
esac
goos="${target%/*}"
goarch="${target#*/}"

go="${VELMO_GO:-}"
if [ -z "$go" ]; then
    go=$(command -v go || true)
    [ -n "$go" ] || { [ -x /usr/local/go/bin/go ] && go=/usr/local/go/bin/go; } || true
fi
if [ -z "$go" ] || ! "$go" version >/dev/null 2>&1; then
    echo "build-engine: no Go found (sing-box $version needs Go $go_needed or later; set VELMO_GO)" >&2
    exit 3
fi
export GOTOOLCHAIN=local
go_version=$("$go" env GOVERSION)
have="${go_version#go}"
if [ "$(printf '%s\n%s\n' "$go_needed" "$have" | sort -V | head -n 1)" != "$go_needed" ]; then
    echo "build-engine: $go is $go_version; sing-box $version needs Go $go_needed or later" >&2
    exit 3
fi

ldflags="-X 'github.com/sagernet/sing-box/constant.Version=$version' -X internal/godebug.defaultGODEBUG=multipathtcp=0 -checklinkname=0 -s -w -buildid="
recipe="sing-box $version $target $go_version tags=$tags ldflags=$ldflags"

cache="${VELMO_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo-vpn/engine}/$version/$goos-$goarch"
out="$cache/$program"
if $path_only; then
    echo "$out"
    exit 0
fi
if [ -x "$out" ] && [ "$(cat "$cache/recipe" 2>/dev/null)" = "$recipe" ]; then
    echo "$out"
    exit 0
fi
mkdir -p "$cache"

# The module's source, fetched through the module proxy and verified by Go as it always does.
info=$("$go" mod download -json "$module@v$version")
dir=$(printf '%s\n' "$info" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
sum=$(printf '%s\n' "$info" | sed -n 's/^[[:space:]]*"Sum": "\(.*\)",$/\1/p')
if [ "$sum" != "$module_sum" ]; then
    echo "build-engine: $module@v$version has hash $sum, expected $module_sum" >&2
    exit 1
fi
[ -d "$dir" ] || { echo "build-engine: no source folder for $module@v$version" >&2; exit 1; }

began=$SECONDS
echo "build-engine: building sing-box $version for $target with $go_version" >&2
staging="$cache/.$program.$$"
trap 'rm -f "$staging"' EXIT
# Built inside the module's own folder, so its own go.mod and go.sum pin every dependency.
(cd "$dir" && CGO_ENABLED=0 GOOS="$goos" GOARCH="$goarch" GOFLAGS=-mod=readonly \
    "$go" build -trimpath -tags "$tags" -ldflags "$ldflags" -o "$staging" ./cmd/sing-box)

if [ "$target" = linux/amd64 ] && [ "$(uname -s)/$(uname -m)" = Linux/x86_64 ]; then
    printed=$("$staging" version)
    case "$printed" in
        "sing-box version $version"*"Tags: $tags"*) ;;
        *) echo "build-engine: the program built says: $printed" >&2; exit 1 ;;
    esac
fi
mv -f "$staging" "$out"
printf '%s' "$recipe" >"$cache/recipe"
echo "build-engine: $out ($(stat -c %s "$out") bytes, $((SECONDS - began)) s)" >&2
echo "$out"
