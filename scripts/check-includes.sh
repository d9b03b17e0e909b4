#!/usr/bin/env bash
# The floor plan, checked: every project include in the client's sources runs downward.
#
#   app → api → ui, telemetry → tunnel → account → settings → platform → common
#
# A folder may include its own headers and those of the folders below it in this list (ui sits
# beside telemetry and takes only settings, platform and common), and only platform/ includes the
# system's own headers. Tests, benchmarks and the test doubles may include anything. Prints each include that runs the wrong way and fails when there
# is one.
#
# usage: scripts/check-includes.sh [source root]   (default: the repository this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# What each folder may include, besides itself.
declare -A may=(
    [common]=""
    [platform]="common"
    [settings]="platform common"
    [account]="settings platform common"
    [tunnel]="account settings platform common"
    [telemetry]="tunnel account settings platform common"
    [ui]="settings platform common"
    [api]="ui telemetry tunnel account settings platform common"
    [app]="api ui telemetry tunnel account settings platform common"
)

bad=0
cd "$root"
for folder in "${!may[@]}"; do
    [[ -d $folder ]] || continue
    while IFS=: read -r file line text; do
        target=${text#*\"}
        target=${target%%/*}
        [[ $target == "$folder" || " ${may[$folder]} " == *" $target "* ]] && continue
        [[ -n ${may[$target]+known} ]] || continue    # not one of the client's folders
        echo "$file:$line: $folder must not include $target: ${text#\#include }"
        bad=1
    done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$folder" || true)
done
# The system's own headers are the platform layer's: outside platform/ nothing includes one.
os_headers='windows\.h|win[a-z0-9_]*\.h|ws2[a-z]*\.h|shlobj\.h|shellapi\.h|iphlpapi\.h|tlhelp32\.h|unistd\.h|fcntl\.h|malloc\.h|sched\.h|signal\.h|pthread\.h|dlfcn\.h|spawn\.h|poll\.h|netdb\.h|pwd\.h|sys/[a-z_/]+\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h|gio/[a-z_/-]+\.h|glib[a-z_/-]*\.h|curl/curl\.h|openssl/[a-z_]+\.h|idn2\.h|png\.h'
for folder in "${!may[@]}"; do
    [[ $folder == platform || ! -d $folder ]] && continue
    while IFS=: read -r file line text; do
        echo "$file:$line: only platform/ includes a system header: ${text#\#include }"
        bad=1
    done < <(grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)>" "$folder" || true)
done
# Each folder above must be known here, so a new one cannot slip past the check.
for dir in */; do
    dir=${dir%/}
    case $dir in tests|bench|scripts|cmake|installer|build|node_modules) continue ;; esac
    compgen -G "$dir/*.cpp" >/dev/null || compgen -G "$dir/*.h" >/dev/null || continue
    [[ -n ${may[$dir]+known} ]] || { echo "$dir/: a source folder the floor plan does not place (scripts/check-includes.sh)"; bad=1; }
done
exit $bad
