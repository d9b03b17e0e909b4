#!/usr/bin/env bash
# The fast check, for every change before the full test command (scripts/test.sh): installs
# what is missing, builds the debug preset (in build/check) without the carried engine, which
# checks the include graph before compiling anything, checks the C++ files' format and runs the
# unit tests: in a few minutes from a clean tree, in seconds after a small change. The
# integration tests, the sanitizers, the page, the real engine, the package and Windows are the
# full command's.
#   scripts/check.sh [gtest filter]      e.g. scripts/check.sh 'Settings*'
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh clang-format-14
started=$SECONDS
bash tests/scripts/include_graph_test.sh scripts/check-includes.sh .
# The house style: every C++ file as .clang-format writes it.
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
format_report=$(mktemp)
trap 'rm -f "$format_report"' EXIT
if ! clang-format-14 --dry-run -Werror "${sources[@]}" 2>"$format_report"; then
    grep -E '^[^ ].*: error:' "$format_report" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
    echo "format them with: clang-format-14 -i <files>" >&2
    exit 1
fi
# A build folder of its own, so the debug preset's own build (which carries the engine) stays as it is.
cmake --preset debug -B build/check -DVELMO_CARRY_ENGINE=OFF >/dev/null
cmake --build build/check --target unit_tests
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
