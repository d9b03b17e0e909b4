#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test under each preset in
# VELMO_TEST_PRESETS (default: debug, asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Browser tests: playwright-core and friends, exactly as locked.
(cd tests/browser && npm ci --no-audit --no-fund)

presets="${VELMO_TEST_PRESETS:-debug asan tsan}"
for preset in $presets; do
    echo "=== $preset"
    ./scripts/build.sh "$preset"
    ctest --preset "$preset" -j 2
done
