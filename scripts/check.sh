#!/usr/bin/env bash
# The fast check, for every change before the full test command (scripts/test.sh): installs
# what is missing, builds the debug preset (in build/check) without the carried engine, which checks the include
# graph before compiling anything, and runs the unit tests, in a few minutes from a clean tree
# and in seconds after a small change. The integration tests, the sanitizers, the page, the
# real engine, the package and Windows are the full command's.
#   scripts/check.sh [gtest filter]      e.g. scripts/check.sh 'Settings*'
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
started=$SECONDS
# A build folder of its own, so the debug preset's own build (which carries the engine) stays as it is.
cmake --preset debug -B build/check -DVELMO_CARRY_ENGINE=OFF >/dev/null
cmake --build build/check --target unit_tests
bash tests/scripts/include_graph_test.sh scripts/check-includes.sh .
# Unit tests keep to loopback; in a network namespace of their own where the machine allows it,
# so that a client the developer is running never meets them on its ports.
run=(build/check/tests/unit_tests --gtest_brief=1 "--gtest_filter=${1:-*}")
if unshare --user --map-root-user --net true 2>/dev/null; then
    unshare --user --map-root-user --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "${run[@]}"
elif [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "${run[@]}"
else
    "${run[@]}"
fi
echo "check passed in $((SECONDS - started)) s"
