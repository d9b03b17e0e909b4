#!/usr/bin/env bash
# The include check passes the client's own tree and fails a tree with an include that runs the
# wrong way, or a system header outside platform/, naming the file and the line.
set -euo pipefail
check=${1:?usage: include_graph_test.sh <scripts/check-includes.sh> <source root>}
root=${2:?}
bash "$check" "$root"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
expect_refused() {  # folder, file text, what the report must say
    rm -rf "${tree:?}"/*
    mkdir -p "$tree/$1"
    printf '%s\n' "$2" > "$tree/$1/unit.h"
    if report=$(bash "$check" "$tree"); then
        echo "not refused: $1/unit.h: $2"; exit 1
    fi
    grep -qF "$3" <<<"$report" || { echo "report for $1/unit.h lacks \"$3\": $report"; exit 1; }
}
expect_refused common '#include "platform/platform.h"' 'unit.h:1: common must not include platform'
expect_refused tunnel '#include "api/http_types.h"' 'tunnel must not include api'
expect_refused telemetry '  #  include "app/app.h"' 'telemetry must not include app'
expect_refused ui '#include "tunnel/supervisor.h"' 'ui must not include tunnel'
expect_refused api '#include <unistd.h>' 'only platform/ includes a system header: <unistd.h>'
expect_refused newroom '#include "common/json.h"' 'newroom/: a source folder the floor plan does not place'
# Downward and sideways-within-a-folder includes pass.
rm -rf "${tree:?}"/*
mkdir -p "$tree/app" "$tree/platform/posix"
printf '#include "api/routes.h"\n#include "common/json.h"\n' > "$tree/app/app.h"
printf '#include <unistd.h>\n#include "common/json.h"\n' > "$tree/platform/posix/files.cpp"
bash "$check" "$tree"
echo "include graph check: ok"
