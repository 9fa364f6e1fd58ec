#!/usr/bin/env bash
# Builds both builds and runs every test but the long runs:
#   build/host  the CPU as the device; CTest runs the unit and end-to-end tests.
#   build/cuda  the NVIDIA build; without a GPU its binary must refuse device 0
#               with the device-selection message and exit code 2.
#   build/asan  the host build with ASan and UBSan, the same tests (scripts/sanitize.sh).
#   build/fuzz  each fuzz target for 30 s on its seed corpus (scripts/fuzz.sh).
# Exits non-zero on any failure. VELTRIM_JOBS sets the parallel build and test
# jobs (default: all cores).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"

echo "== host build (build/host)"
bash "$root/scripts/build.sh" "$root/build/host"

# Threads that wait at a barrier sleep instead of spinning: tests run side by
# side, and spinning threads on more busy cores than there are free slow every
# run down many times over (over 40 times on two cores).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

status=0
nvcc_path=$(command -v nvcc || true)
if [ -z "$nvcc_path" ] && [ -x /usr/local/cuda/bin/nvcc ]; then nvcc_path=/usr/local/cuda/bin/nvcc; fi
if [ -z "$nvcc_path" ]; then
    echo "== cuda build skipped: nvcc not found"
else
    echo "== cuda build (build/cuda) with $nvcc_path"
    CUDACXX=$nvcc_path bash "$root/scripts/build.sh" "$root/build/cuda" -DVELTRIM_CUDA=ON
    run_dir=$(mktemp -d)
    set +e
    (cd "$run_dir" && "$root/build/cuda/Veltrim" </dev/null >stdout.txt 2>stderr.txt)
    code=$?
    set -e
    if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
        echo "cuda binary: a GPU is present; it exited with $code"
    elif grep -qxF "device_number >=  device_count ... exiting" "$run_dir/stdout.txt" &&
         grep -qxF "(This is probably a driver problem)" "$run_dir/stdout.txt" && [ "$code" -eq 2 ]; then
        echo "cuda binary: no GPU, device 0 refused with exit code 2, as expected"
    else
        echo "cuda binary: expected the device refusal and exit code 2, got exit code $code" >&2
        echo "--- stdout" >&2; cat "$run_dir/stdout.txt" >&2
        echo "--- stderr" >&2; cat "$run_dir/stderr.txt" >&2
        status=1
    fi
    rm -rf "$run_dir"
fi

echo "== tests (ctest -LE long)"
ctest --test-dir "$root/build/host" -LE long --output-on-failure -j"${VELTRIM_JOBS:-$(nproc)}" || status=1

echo "== sanitizer job (build/asan)"
bash "$root/scripts/sanitize.sh" "$root/build/asan" || status=1

echo "== fuzz targets, 30 s each (build/fuzz)"
bash "$root/scripts/fuzz.sh" 30 "$root/build/fuzz" || status=1
exit $status
