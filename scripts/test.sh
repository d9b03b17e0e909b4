#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, stage by stage:
#   asan     the whole C++ suite (unit and integration) under AddressSanitizer + UBSan (clang-14;
#            the same build carries the libFuzzer targets of the fuzz stage)
#   tsan     the same suite under ThreadSanitizer
#   browser  the page in headless Chromium against the release build of the client and doubles
#   kill     the release client SIGKILLed 100 times at random moments; each next start must find
#            its files whole, no engine left and the proxy cleared (scripts/kill-suite.sh)
#   deb      the Debian package built from the release client, checked, then installed, run,
#            removed and purged inside namespaces of its own (scripts/test-deb.sh)
#   fuzz     each libFuzzer target for 10 s from its seeds (scripts/fuzz.sh on the asan build;
#            longer runs by hand)
#   windows  velmo-vpn.exe cross-built with mingw-w64 and tested under Wine
# The sanitizer builds stand in for a plain debug run of the C++ suite: they run the same tests
# with more checks. VELMO_TEST_STAGES picks stages (default: all, in the order above).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

started=$SECONDS
phase() { echo "=== $1 (at ${2:-$((SECONDS - started))} s)"; }

stages="${VELMO_TEST_STAGES:-asan tsan browser kill deb fuzz windows}"
for stage in $stages; do
    phase "$stage"
    case "$stage" in
        asan|tsan|debug)
            [ "$stage" != asan ] || ./scripts/setup.sh clang-14 libfuzzer-14-dev libclang-rt-14-dev
            cmake --preset "$stage" >/dev/null
            cmake --build --preset "$stage" --target unit_tests integration_tests
            # Most tests spend their time waiting (on the client, the engine double, a time
            # limit), not computing: two per processor, up to 8, keep the processors busy.
            jobs=$(($(nproc) * 2))
            ((jobs <= 8)) || jobs=8
            ctest --preset "$stage" -j "$jobs" -E '^browser_page$'
            ;;
        browser)
            # playwright-core and friends, exactly as locked.
            (cd tests/browser && npm ci --no-audit --no-fund)
            cmake --preset release >/dev/null
            cmake --build --preset release --target velmo-vpn velmo-dev-service velmo-engine-double
            ctest --preset release -R '^browser_page$'
            ;;
        kill)
            ./scripts/setup.sh iproute2
            VELMO_KILL_PRESET=release ./scripts/kill-suite.sh 100
            ;;
        deb)
            ./scripts/test-deb.sh
            ;;
        fuzz)
            ./scripts/setup.sh clang-14 libfuzzer-14-dev libclang-rt-14-dev
            VELMO_FUZZ_PRESET=asan ./scripts/fuzz.sh 10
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
