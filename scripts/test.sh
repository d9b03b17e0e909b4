#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, stage by stage:
#   asan     the whole C++ suite (unit and integration) under AddressSanitizer + UBSan
#   tsan     the same suite under ThreadSanitizer
#   browser  the page in headless Chromium against a plain debug build of the client and doubles
#   windows  velmo-vpn.exe cross-built with mingw-w64 and tested under Wine
# The sanitizer builds stand in for a plain debug run of the C++ suite: they run the same tests
# with more checks. VELMO_TEST_STAGES picks stages (default: all, in the order above).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

started=$SECONDS
phase() { echo "=== $1 (at ${2:-$((SECONDS - started))} s)"; }

stages="${VELMO_TEST_STAGES:-asan tsan browser windows}"
for stage in $stages; do
    phase "$stage"
    case "$stage" in
        asan|tsan|debug)
            cmake --preset "$stage" >/dev/null
            cmake --build --preset "$stage" --target unit_tests integration_tests
            ctest --preset "$stage" -j 2 -E '^browser_page$'
            ;;
        browser)
            # playwright-core and friends, exactly as locked.
            (cd tests/browser && npm ci --no-audit --no-fund)
            cmake --preset debug >/dev/null
            cmake --build --preset debug --target velmo-vpn velmo-dev-service velmo-engine-double
            ctest --preset debug -R '^browser_page$'
            ;;
        windows)
            ./scripts/test-windows.sh
            ;;
        *)
            echo "unknown test stage: $stage" >&2
            exit 2
            ;;
    esac
done
phase "all stages passed"
