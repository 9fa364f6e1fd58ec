#!/usr/bin/env bash
# Builds the host build (build/host) and runs Veltrim with the given arguments in
# the current directory, e.g.  bash scripts/run.sh -selftest
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/host"
exec "$root/build/host/Veltrim" "$@"
