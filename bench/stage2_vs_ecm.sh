#!/usr/bin/env bash
# Stage 2 of P-1 on M(81119) up to B2 = 116746, one CPU thread, beside GMP-ECM's
# stage 2 on the same number with the same base, preload and bounds. Prints both
# stage-2 times and their ratio.
#   bench/stage2_vs_ecm.sh [build-dir] [B1]
# The factor 5033271713 has 5033271713 - 1 = 2^5 7 277 81119, so with B1 = 300
# both programs find it in stage 1 and never start stage 2; the default B1 = 50
# leaves 277 to stage 2, where both find it.
set -euo pipefail

build=${1:-build}
b1=${2:-50}
binary=$(realpath "$build/Veltrim")
p=81119
b2=116746
work=$(realpath -m "$build/bench-stage2")
mkdir -p "$work"
cd "$work"
rm -f "c${p}s1" "t${p}s1" "c${p}s2" "t${p}s2" results.txt

# Veltrim: the stage-2 time is the initialization time of every pass plus the
# transforms of every checkpoint interval times their ms/tran, so engine set-up,
# planning and stage 1 are left out.
"$binary" -cputhreads 1 -b1 "$b1" -b2 "$b2" "$p" > veltrim.log 2>&1 || true
init_s=$(sed -n 's/^Initializing pass\.\.\. done\..*(\([0-9.]*\) real.*/\1/p' veltrim.log |
         awk '{ s += $1 } END { printf "%.6f", s }')
loop_s=$(sed -n 's/^Transforms: *\([0-9]*\) .* real, \([0-9.]*\) ms\/tran.*/\1 \2/p' veltrim.log |
         awk '{ s += $1 * $2 / 1000 } END { printf "%.6f", s }')
veltrim_s=$(awk -v a="$init_s" -v b="$loop_s" 'BEGIN { printf "%.3f", a + b }')
grep -q "Stage 2 complete" veltrim.log || { echo "Veltrim ran no stage 2; see $work/veltrim.log" >&2; exit 1; }
grep -q "has a factor: 5033271713" results.txt || echo "warning: Veltrim did not report 5033271713" >&2

# GMP-ECM prints its stage-2 time; the primality test of the cofactor that follows
# a factor takes far longer and is cut off (line buffering keeps the factor line).
ecm_log="$work/ecm.log"
stdbuf -oL ecm -pm1 -x0 3 -go "2*$p" "$b1" "$b2" <<< "2^$p-1" > "$ecm_log" 2>&1 &
ecm_job=$!
while kill -0 "$ecm_job" 2>/dev/null && ! grep -q "Step 2 took" "$ecm_log"; do sleep 0.2; done
for _ in $(seq 600); do grep -q "Factor found" "$ecm_log" && break; sleep 0.2; done
kill "$ecm_job" 2>/dev/null || true
wait "$ecm_job" 2>/dev/null || true
ecm_ms=$(sed -n 's/^Step 2 took \([0-9]*\)ms.*/\1/p' "$ecm_log")
[ -n "$ecm_ms" ] || { echo "GMP-ECM ran no stage 2; see $ecm_log" >&2; exit 1; }
grep -q "5033271713" "$ecm_log" || echo "warning: GMP-ECM did not report 5033271713" >&2
ecm_s=$(awk -v m="$ecm_ms" 'BEGIN { printf "%.3f", m / 1000 }')

echo "p=$p B1=$b1 B2=$b2 threads=1"
echo "veltrim_stage2_s=$veltrim_s ($(grep -m1 '^Using b1' veltrim.log))"
echo "ecm_stage2_s=$ecm_s"
awk -v v="$veltrim_s" -v e="$ecm_s" 'BEGIN { printf "ratio=%.2f (ecm / veltrim, target >= 50)\n", e / v }'
