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
# Optimized with line tables only: the suite stays fast enough, reports name
# lines, and the build is far quicker than with full debug information. The
# benchmarks are not built: the job runs tests.
bash "$root/scripts/build.sh" "$dir" -DVELTRIM_SANITIZE=ON -DVELTRIM_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1"

echo "== tests under ASan and UBSan (ctest -LE long)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Side-by-side tests: waiting threads sleep rather than spin (see scripts/test.sh).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
# The program runs the kernel path here: instrumented, the fused executor's vector
# loops run over ten times slower (the quick self-test alone took 11 minutes on two
# cores), while what the end-to-end tests are here for is the driver, file and
# work-queue code around the arithmetic. The fused executor is built and checked
# under the sanitizers by its own unit tests, which name it explicitly.
export VELTRIM_EXECUTOR=${VELTRIM_EXECUTOR:-kernels}
# The quick self-test is left to the ordinary job: it is five whole runs at
# exponents up to about 8 million, ten minutes on two cores when instrumented,
# through driver code that the shorter end-to-end runs here already cover. So are
# the tests run once per executor, in their fused instance (a name ending in /Fused
# or /Fused<length>, before the parameter CTest appends): their kernel-path twins
# run the same driver and check code here, and the fused arithmetic under them is
# the fused unit tests' work.
ctest --test-dir "$dir" -LE long -E '^Selftest\.QuickLevelFindsEveryFactor$|/Fused[0-9]*K?( |$)' --output-on-failure \
    -j"${VELTRIM_JOBS:-$(nproc)}"
