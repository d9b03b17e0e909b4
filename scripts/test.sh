#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test, stage by stage:
#   asan     the whole C++ suite (unit and integration) under AddressSanitizer + UBSan (clang-14;
#            the same build carries the libFuzzer targets of the fuzz stage)
#   tsan     the same suite under ThreadSanitizer
#   browser  the page in headless Chromium against the release build of the client and doubles
#   kill     the release client SIGKILLed 100 times at random moments; each next start must find
#            its files whole, no engine left and the proxy cleared (scripts/kill-suite.sh)
#   engine   the release client with the real sing-box end to end, in network namespaces of its
#            own: a sing-box server (VLESS+REALITY for each mask, Hysteria2), a web host behind
#            it, Chromium through the system proxy the client sets (scripts/test-engine.sh)
#   deb      the Debian package built from the release client, checked, then installed, run,
#            removed and purged inside namespaces of its own (scripts/test-deb.sh)
#   fuzz     each libFuzzer target for 10 s from its seeds (scripts/fuzz.sh on the asan build;
#            longer runs by hand)
#   windows  velmo-vpn.exe cross-built with mingw-w64 and tested under Wine
# The sanitizer builds stand in for a plain debug run of the C++ suite: they run the same tests
# with more checks. VELMO_TEST_STAGES picks stages (default: all, in the order above).
#
# The page and the kill suite spend their time waiting on the client, the browser and their
# time limits, not computing. With two processors or more they run in the background from the
# start, on the release build made first, while the other stages run one after the other; each
# one's output goes to build/test-logs/<stage>.log, shown when it fails. With one processor
# every stage runs in turn, in the order given.
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing here reads its input. A run with the input closed (as CI may start it) would hand
# descriptor 0 to the first file or socket a program opens, and Wine's programs then take their
# server connection for their input ("recvmsg: Socket operation on non-socket").
exec </dev/null
./scripts/setup.sh

started=$SECONDS
phase() { echo "=== $1 (at ${2:-$((SECONDS - started))} s)"; }

# Every stage, in the default order (a new stage: add it here and to run_stage below; to
# waiting_stages too when it mostly waits), and those that may run in the background.
all_stages="asan tsan browser kill engine deb fuzz windows"
waiting_stages="browser kill engine"

# The release programs the page, the kill suite, the package and the Windows smoke test run.
build_release() {
    cmake --preset release >/dev/null
    cmake --build --preset release --target velmo-vpn velmo-dev-service velmo-engine-double
}

# What a stage needs before it runs: installs and builds (run in the foreground).
prepare_stage() {
    case "$1" in
        browser)
            # playwright-core and friends, exactly as locked.
            (cd tests/browser && npm ci --no-audit --no-fund)
            build_release
            ;;
        kill)
            ./scripts/setup.sh iproute2
            build_release
            ;;
        engine)
            ./scripts/setup.sh nginx-light libnginx-mod-stream dnsmasq-base iproute2 openssl jq curl procps util-linux
            build_release
            ;;
    esac
}

# Runs a stage once prepare_stage has.
run_stage() {
    case "$1" in
        asan|tsan|debug)
            cmake --preset "$1" >/dev/null
            cmake --build --preset "$1" --target unit_tests integration_tests
            # Most tests spend their time waiting (on the client, the engine double, a time
            # limit), not computing: two per processor, up to 8, keep the processors busy.
            local jobs=$(($(nproc) * 2))
            ((jobs <= 8)) || jobs=8
            # The engine double's own tests run against sing-box too, the one the build carries.
            VELMO_REAL_ENGINE="$(./scripts/build-engine.sh --path 2>/dev/null || true)" \
                ctest --preset "$1" -j "$jobs" -E '^browser_page$'
            ;;
        browser)
            ctest --preset release -R '^browser_page$'
            ;;
        kill)
            VELMO_KILL_PRESET=release VELMO_KILL_BUILT=1 ./scripts/kill-suite.sh 100
            ;;
        engine)
            VELMO_ENGINE_BUILT=1 ./scripts/test-engine.sh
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
            echo "unknown test stage: $1" >&2
            return 2
            ;;
    esac
}

stages="${VELMO_TEST_STAGES:-$all_stages}"
for stage in $stages; do
    case " $all_stages debug " in
        *" $stage "*) ;;
        *) echo "unknown test stage: $stage" >&2; exit 2 ;;
    esac
done
# The clang build serves both the asan and the fuzz stage.
case " $stages " in *" asan "* | *" fuzz "*) ./scripts/setup.sh clang-14 libfuzzer-14-dev libclang-rt-14-dev ;; esac

# Stages to run in the background: the waiting ones, when there is a processor to spare and
# something else to run beside them.
background=()
foreground=()
count=$(wc -w <<<"$stages")
for stage in $stages; do
    if [ "$(nproc)" -ge 2 ] && ((count > 1)) && [[ " $waiting_stages " == *" $stage "* ]]; then
        background+=("$stage")
    else
        foreground+=("$stage")
    fi
done

logs=build/test-logs
declare -A pids=()
declare -A began=()
stop_background() {
    for stage in "${!pids[@]}"; do
        kill -TERM -- "-${pids[$stage]}" 2>/dev/null || true
    done
}
trap stop_background EXIT

if ((${#background[@]} > 0)); then
    mkdir -p "$logs"
    for stage in "${background[@]}"; do
        phase "$stage (prepared in the foreground)"
        prepare_stage "$stage"
    done
    # Each in a process group of its own, so that an early end of the run ends it and only it.
    set -m
    for stage in "${background[@]}"; do
        phase "$stage (in the background; output in $logs/$stage.log)"
        began[$stage]=$((SECONDS - started))
        rm -f "$logs/$stage.ended"
        (
            trap 'echo $((SECONDS - started)) >"$logs/$stage.ended"' EXIT
            run_stage "$stage"
        ) >"$logs/$stage.log" 2>&1 </dev/null &
        pids[$stage]=$!
    done
    set +m
fi

for stage in "${foreground[@]}"; do
    phase "$stage"
    prepare_stage "$stage"
    run_stage "$stage"
done

((${#background[@]} == 0)) || phase "waiting for ${background[*]}"
failed=()
for stage in "${background[@]}"; do
    status=0
    wait "${pids[$stage]}" || status=$?
    unset "pids[$stage]"
    ended=$(cat "$logs/$stage.ended" 2>/dev/null || echo "$((SECONDS - started))")
    took="$((ended - began[$stage])) s, from ${began[$stage]} s to $ended s"
    if ((status == 0)); then
        phase "$stage passed in the background ($took)"
    else
        phase "$stage FAILED in the background (exit status $status; $took); its output:"
        cat "$logs/$stage.log"
        failed+=("$stage")
    fi
done
if ((${#failed[@]} > 0)); then
    echo "failed stages: ${failed[*]}" >&2
    exit 1
fi
phase "all stages passed"
