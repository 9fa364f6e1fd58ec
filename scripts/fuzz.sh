#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) from only the sources each one needs, then runs
# each for a while on its seed corpus.
#   scripts/fuzz.sh [seconds per target (30)] [build dir (build/fuzz)] [targets...]
# seconds 0 only builds. Findings land in <build dir>/findings/<target>; the
# script exits non-zero when a target finds something or fails to build.
# VELTRIM_FUZZ_JOBS (1) runs that many fuzzing processes per target (fork mode).
# What the code under test prints is discarded (-close_fd_mask); the fuzzer's
# own lines and sanitizer reports go to <build dir>/<target>.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
out=${2:-$root/build/fuzz}
mkdir -p "$out" && out=$(cd "$out" && pwd)  # the logs are written from other directories
shift $(( $# > 2 ? 2 : $# ))
jobs=${VELTRIM_FUZZ_JOBS:-1}

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then echo "fuzz: clang++ not found" >&2; exit 1; fi

# target -> the program sources it links (besides its harness in tests/fuzz/ and
# the base layer, which every target links).
declare -A sources=(
    [work_line_fuzz]="src/work/work_line.cpp"
    [ini_fuzz]="src/run/ini.cpp src/run/settings.cpp"
    [options_fuzz]="src/run/options.cpp src/run/settings.cpp src/run/ini.cpp"
    [checkpoint_fuzz]="src/residue/checkpoint_files.cpp src/residue/residue_line.cpp src/stage1/stage1_exponent.cpp
                       src/stage2/stage2_plan.cpp src/stage2/table_costs.cpp src/stage2/pair_tables.cpp"
)
# The option parser's harness supplies its own exit path; the usage text it links
# reports the self-test's duration from a stand-in.
declare -A extra=(
    [options_fuzz]="tests/fuzz/selftest_estimate_stub.cpp"
)
# Libraries a target links besides the sanitizer runtimes (the checkpoint harness
# gives the readers the checks of the stage-1 exponent and the stage-2 plan,
# which use GMP).
declare -A libs=(
    [checkpoint_fuzz]="-lgmpxx -lgmp"
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(work_line_fuzz ini_fuzz options_fuzz checkpoint_fuzz); fi

# Checkpoint inputs hold whole records (81119 needs over 10 KB per file).
max_len() { if [ "$1" = checkpoint_fuzz ]; then echo 24576; else echo 4096; fi; }

mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" -I"$root/tests/fuzz")
for t in "${targets[@]}"; do
    files=("$root/tests/fuzz/$t.cpp")
    for s in ${sources[$t]} ${extra[$t]:-}; do files+=("$root/$s"); done
    files+=("$root"/src/base/*.cpp)
    echo "== build $t"
    "$cxx" "${flags[@]}" "${files[@]}" ${libs[$t]:-} -o "$out/$t"
done
[ "$seconds" -gt 0 ] || exit 0

status=0
for t in "${targets[@]}"; do
    seeds="$root/tests/fuzz/corpus/$t"
    corpus="$out/corpus/$t"
    findings="$out/findings/$t"
    mkdir -p "$corpus" "$findings"
    parallel=""
    if [ "$jobs" -gt 1 ]; then parallel="-fork=$jobs"; fi
    echo "== fuzz $t for ${seconds}s"
    set +e
    (cd "$findings" && "$out/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$t")" -print_final_stats=1 -close_fd_mask=3 $parallel \
        -artifact_prefix="$findings/" "$corpus" "$seeds" >"$out/$t.log" 2>&1)
    code=$?
    set -e
    grep -E '^#[0-9]+.*(DONE|cov:)' "$out/$t.log" | tail -n 1 || true
    if [ $code -ne 0 ] || ls "$findings" | grep -qE '^(crash|leak|timeout|oom)-'; then
        echo "fuzz: $t found a fault (exit $code); see $out/$t.log and $findings" >&2
        tail -n 40 "$out/$t.log" >&2
        status=1
    fi
done
exit $status
