#!/usr/bin/env bash
# Stage 1 of P-1 on M(968819) with B1 = 20000, one CPU thread, beside GMP-ECM's
# stage 1 on the same number with the same base and preload. Prints both stage-1
# times and their ratio.
#   bench/stage1_vs_ecm.sh [build-dir]
set -euo pipefail

build=${1:-build}
binary=$(realpath "$build/Veltrim")
p=968819
b1=20000
work=$(realpath -m "$build/bench-stage1")
mkdir -p "$work"
cd "$work"
rm -f "c${p}s1" "t${p}s1" "c${p}v1" "t${p}v1" results.txt

# Veltrim: the stage-1 time is the mean ms/iter of the progress lines times the
# iteration count, so engine set-up, planning and a first thread benchmark are left out.
# The checkpoint interval is the default one, as in a real run. The products of
# the check of stage 1 fall inside the progress lines; its verification at the
# end comes after the last one and is left out (for this short stage its block is
# 208 iterations: at most two blocks, 1.4 % of the stage).
"$binary" -cputhreads 1 -b1 "$b1" -b2 "$b1" "$p" > veltrim.log 2>&1 || true
count=$(sed -n 's/^Doing \([0-9]*\) iterations$/\1/p' veltrim.log)
ms_per_iter=$(sed -n 's/.* real, \([0-9.]*\) ms\/iter.*/\1/p' veltrim.log |
              awk '{ s += $1; k++ } END { if (k) printf "%.6f", s / k }')
if [ -z "$count" ] || [ -z "$ms_per_iter" ]; then
    echo "Veltrim produced no progress lines; see $work/veltrim.log" >&2
    exit 1
fi
veltrim_s=$(awk -v m="$ms_per_iter" -v c="$count" 'BEGIN { printf "%.3f", m * c / 1000 }')
grep -q "has a factor: 156948679" results.txt || echo "warning: Veltrim did not report 156948679" >&2

# GMP-ECM prints its stage-1 time; the primality test of the cofactor that follows
# a factor takes far longer and is cut off.
ecm_log="$work/ecm.log"
# Line-buffered, so the factor line is on disk before the cofactor test is cut off.
stdbuf -oL ecm -pm1 -x0 3 -go "2*$p" "$b1" "$b1" <<< "2^$p-1" > "$ecm_log" 2>&1 &
ecm_job=$!
while kill -0 "$ecm_job" 2>/dev/null && ! grep -q "Step 1 took" "$ecm_log"; do sleep 0.2; done
for _ in $(seq 300); do grep -q "Factor found" "$ecm_log" && break; sleep 0.2; done
kill "$ecm_job" 2>/dev/null || true
wait "$ecm_job" 2>/dev/null || true
ecm_ms=$(sed -n 's/^Step 1 took \([0-9]*\)ms.*/\1/p' "$ecm_log")
grep -q "156948679" "$ecm_log" || echo "warning: GMP-ECM did not report 156948679" >&2
ecm_s=$(awk -v m="$ecm_ms" 'BEGIN { printf "%.3f", m / 1000 }')

echo "p=$p B1=$b1 iterations=$count threads=1"
echo "veltrim_stage1_s=$veltrim_s ($ms_per_iter ms/iter)"
echo "ecm_stage1_s=$ecm_s"
awk -v v="$veltrim_s" -v e="$ecm_s" 'BEGIN { printf "ratio=%.2f (ecm / veltrim, target >= 5)\n", e / v }'
