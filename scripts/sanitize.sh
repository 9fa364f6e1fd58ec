#!/usr/bin/env bash
# The sanitizer job: builds the host build with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own directory and runs the same tests as the
# ordinary job (ctest -LE long). Any sanitizer report fails its test: undefined
# behaviour halts the process like a memory error, and leaks are reported at exit.
#   scripts/sanitize.sh [build dir (build/asan)]
# VELTRIM_JOBS sets the build and test parallelism (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build/asan}
bash "$root/scripts/install-deps.sh"

echo "== sanitizer build ($dir)"
# Optimized with debug lines: the suite stays fast enough, and reports name lines.
bash "$root/scripts/build.sh" "$dir" -DVELTRIM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== tests under ASan and UBSan (ctest -LE long)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Side-by-side tests: waiting threads sleep rather than spin (see scripts/test.sh).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
ctest --test-dir "$dir" -LE long --output-on-failure -j"${VELTRIM_JOBS:-$(nproc)}"
