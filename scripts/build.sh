#!/usr/bin/env bash
# Configures and builds one build of Veltrim quietly; prints the log on failure.
#   build.sh <build dir> [cmake options...]
# VELTRIM_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail

dir=$1
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VELTRIM_JOBS:-$(nproc)}
mkdir -p "$dir"
log="$dir/build.log"
if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" &&
       cmake --build "$dir" -j"$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "build failed in $dir (log: $log)" >&2
    exit 1
fi
