#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang-14 with ASan and UBSan; VELMO_FUZZ_PRESET=asan
# takes them from the asan build, which carries them too) and runs each one for the given number
# of seconds (default 20), starting from its seed inputs in tests/fuzz/<target>/. New inputs the fuzzer keeps go to build/fuzz/corpus/<target>/, so a later
# run goes on from there; a crash leaves its input in build/fuzz/findings/ and fails the run.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

preset="${VELMO_FUZZ_PRESET:-fuzz}"
programs="build/$preset/tests/fuzz"
bin=build/fuzz
mkdir -p "$bin"
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "${VELMO_FUZZ_JOBS:-2}" \
        --target "${targets[@]/#/fuzz_}"; } >"$bin/fuzz-build.log" 2>&1; then
    cat "$bin/fuzz-build.log" >&2
    echo "the fuzz build failed; its output is above (and in $bin/fuzz-build.log)" >&2
    exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Scratch files of the targets (a sandbox app data directory each) stay in the build folder.
mkdir -p "$bin/findings"
TMPDIR="$(mktemp -d "$PWD/$bin/tmp.XXXXXX")"
export TMPDIR

failed=()
for target in "${targets[@]}"; do
    corpus="$bin/corpus/$target"
    mkdir -p "$corpus"
    log="$bin/$target.log"
    began=$EPOCHREALTIME
    if "$programs/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
            -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$bin/findings/$target-" \
            "$corpus" "tests/fuzz/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        awk -v t="$target" -v r="${runs:-?}" -v a="$began" -v b="$EPOCHREALTIME" \
            'BEGIN { printf "%s: %s runs in %.0f s, no findings\n", t, r, b - a }'
    else
        echo "$target: FINDING (log: $log; input in $bin/findings/)" >&2
        grep -m 20 -E 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$log" >&2 || true
        failed+=("$target")
    fi
done
rm -rf "$TMPDIR"
if [ ${#failed[@]} -gt 0 ]; then
    echo "findings in: ${failed[*]}" >&2
    exit 1
fi
