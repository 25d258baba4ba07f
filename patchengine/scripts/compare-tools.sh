#!/usr/bin/env bash
# Compares our patches with the stock tools on the benchmark's real file pairs, side by side in
# one run: patch sizes of zstd -19 --patch-from, xdelta3 -9, bsdiff and our methods 1, 2 and
# auto; the whole-process time of making them (bsdiff against our auto, median of three runs
# taken in turn), of applying them (bspatch against qvpack patch apply of each patch, and
# zstd -d --patch-from: median of five after a warm-up, every output in the same folder, a RAM
# disk where there is one) and the peak memory of ours; then runs the buffer patcher benchmark
# (in-process apply speed and memory of each method).
#   patchengine/scripts/compare-tools.sh [build-folder]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
qvpack=$build/tools/qvpack/qvpack
qvpatch=$build/tools/qvpatch/qvpatch
cache=$build/testdata/patch
# Outputs on a RAM disk when there is one, so that both sides write at memory speed.
work=$(mktemp -d -p "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap 'rm -rf "$work"' EXIT
[ -x "$qvpack" ] && [ -x "$qvpatch" ] || { echo "build $qvpack and $qvpatch first" >&2; exit 2; }
export QV_PATCH_APPLY_LIBRARY=$PWD/$build/libQVPatchApply.so

fetch() { # package version -> folder of the unpacked npm package
  local key=${1//[\/@]/_}-$2
  if [ ! -f "$cache/npm/$key/done" ]; then
    mkdir -p "$cache/npm/$key.tmp" && (cd "$cache/npm/$key.tmp" && npm pack --loglevel=error "$1@$2" >/dev/null && tar xzf ./*.tgz && rm -f ./*.tgz && touch done)
    rm -rf "${cache:?}/npm/$key" && mv "$cache/npm/$key.tmp" "$cache/npm/$key"
  fi
  echo "$cache/npm/$key/package"
}
fetch_deb() { # package version -> folder of the unpacked Debian package (from the archive's pool)
  local key=$1-$2
  if [ ! -f "$cache/deb/$key/done" ]; then
    mkdir -p "$cache/deb/$key.tmp" && (cd "$cache/deb/$key.tmp" && apt-get download "$1=$2" >/dev/null && dpkg-deb -x ./*.deb root && rm -f ./*.deb && touch done)
    rm -rf "${cache:?}/deb/$key" && mv "$cache/deb/$key.tmp" "$cache/deb/$key"
  fi
  echo "$cache/deb/$key/root"
}

# name|old|new|kind (exe: a program or shared library, where auto must stay within 0.9 of bsdiff)
pairs=("ctest -> cpack|/usr/bin/ctest|/usr/bin/cpack|exe")
pairs+=("esbuild-linux-x64 0.19.11 -> 0.19.12|$(fetch @esbuild/linux-x64 0.19.11)/bin/esbuild|$(fetch @esbuild/linux-x64 0.19.12)/bin/esbuild|exe")
pairs+=("typescript.js 5.3.3 -> 5.4.2|$(fetch typescript 5.3.3)/lib/typescript.js|$(fetch typescript 5.4.2)/lib/typescript.js|text")
pairs+=("biome (Rust) 1.5.0 -> 1.5.1|$(fetch @biomejs/cli-linux-x64 1.5.0)/biome|$(fetch @biomejs/cli-linux-x64 1.5.1)/biome|exe")
pairs+=("libcrypto.so.3 3.0.20 -> 3.0.22 (Debian)|$(fetch_deb libssl3 3.0.20-1~deb12u2)/usr/lib/x86_64-linux-gnu/libcrypto.so.3|$(fetch_deb libssl3 3.0.22-1~deb12u2)/usr/lib/x86_64-linux-gnu/libcrypto.so.3|exe")
pairs+=("swc native module 1.3.100 -> 1.3.101|$(fetch @swc/core-linux-x64-gnu 1.3.100)/swc.linux-x64-gnu.node|$(fetch @swc/core-linux-x64-gnu 1.3.101)/swc.linux-x64-gnu.node|exe")

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000000 )); }
median() { printf "%s\n" "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
in_turn() { # runs command... -> the median ms of each, run in turn after a warm-up (each command one
  # string, split as a shell splits words). Spawned from Python, whose start of a child costs a
  # tenth of a millisecond here against a shell's one and a half, which both sides would pay.
  python3 - "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
runs, commands = int(sys.argv[1]), [shlex.split(c) for c in sys.argv[2:]]
times = [[] for _ in commands]
for round in range(runs + 1):
    for c, t in zip(commands, times):
        start = time.perf_counter()
        subprocess.run(c, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if round:
            t.append((time.perf_counter() - start) * 1000)
print(" ".join("%.1f" % statistics.median(t) for t in times))
PY
}
peak_mib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1 | awk '{printf "%.1f", $1 / 1024}'; }
size() { stat -c %s "$1"; }

printf "| %-40s | %9s | %9s | %9s | %9s | %9s | %9s | %9s | %13s | %12s |\n" pair "new" "zstd -19" "xdelta3" bsdiff "method 1" "method 2" auto "auto/min(bsdiff,zstd)" "auto/bsdiff"
printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n" "------------------------------------------" -----------  ----------- ----------- ----------- ----------- ----------- ----------- --------------- --------------
timing=()
for p in "${pairs[@]}"; do
  IFS='|' read -r name old new kind <<<"$p"
  zstd -q -f -19 --patch-from="$old" "$new" -o "$work/p.zst" 2>/dev/null
  xdelta3 -f -9 -e -s "$old" "$new" "$work/p.xd3"
  # Making: bsdiff and our auto in turn, three times each.
  b_ms=() a_ms=()
  for _ in 1 2 3; do
    b_ms+=("$(ms bsdiff "$old" "$new" "$work/p.bsdiff")")
    a_ms+=("$(ms "$qvpack" patch create "$old" "$new" "$work/pa.qvp")")
  done
  bsdiff_ms=$(median "${b_ms[@]}") auto_ms=$(median "${a_ms[@]}")
  "$qvpack" patch create "$old" "$new" "$work/p1.qvp" --method 1 >/dev/null
  "$qvpack" patch create "$old" "$new" "$work/p2.qvp" --method 2 >/dev/null
  for f in p1 p2 pa; do
    "$qvpack" patch apply "$old" "$work/$f.qvp" "$work/out" >/dev/null
    cmp -s "$work/out" "$new" || { echo "our round trip ($f) failed for $name" >&2; exit 1; }
  done
  z=$(size "$work/p.zst"); b=$(size "$work/p.bsdiff"); a=$(size "$work/pa.qvp")
  least=$(( z < b ? z : b ))
  printf "| %-40s | %9d | %9d | %9d | %9d | %9d | %9d | %9d | %13s | %12s |\n" "$name" "$(size "$new")" "$z" \
    "$(size "$work/p.xd3")" "$b" "$(size "$work/p1.qvp")" "$(size "$work/p2.qvp")" "$a" \
    "$(awk -v a="$a" -v l="$least" 'BEGIN { printf "%.3f", a / l }')" \
    "$(awk -v a="$a" -v b="$b" -v k="$kind" 'BEGIN { printf "%.3f%s", a / b, k == "exe" ? "" : " (text)" }')"
  # Applying: every tool in turn, each writing over its output of the run before.
  read -r bspatch_ms lean_ms lean1_ms lean2_ms qvpack_ms zstd_ms <<<"$(in_turn 9 "bspatch $old $work/out.b $work/p.bsdiff" \
    "$qvpatch apply $old $work/pa.qvp $work/out.a" "$qvpatch apply $old $work/p1.qvp $work/out.1" \
    "$qvpatch apply $old $work/p2.qvp $work/out.2" "$qvpack patch apply $old $work/pa.qvp $work/out.q" \
    "zstd -q -f -d --long=31 --patch-from=$old $work/p.zst -o $work/out.z")"
  cmp -s "$work/out.a" "$new" || { echo "qvpatch apply failed for $name" >&2; exit 1; }
  m2_mib=$(peak_mib "$qvpatch" apply "$old" "$work/p2.qvp" "$work/out.2")
  budget=$(awk -v o="$(size "$old")" -v n="$(size "$new")" 'BEGIN { printf "%.1f", (o + n) / 1048576 + 64 }')
  rm -f "$work"/out.*
  timing+=("$(printf "| %-40s | %9d | %9d | %9s | %9s | %9s | %9s | %10s | %9s | %13s | %13s | %11s | %9s | %9s |" "$name" "$bsdiff_ms" \
    "$auto_ms" "$bspatch_ms" "$lean_ms" "$lean1_ms" "$lean2_ms" "$qvpack_ms" "$zstd_ms" \
    "$(awk -v b="$bspatch_ms" -v a="$lean2_ms" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$(awk -v b="$bspatch_ms" -v a="$lean_ms" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')" \
    "$(awk -v t="$lean2_ms" -v o="$lean1_ms" 'BEGIN { printf "%.2f", (o > 0 ? t / o : 0) }')" "$m2_mib" "$budget")")
done
echo
echo "Whole-process times in ms (make: median of 3 in turn; apply: median of 9 in turn after a warm-up, outputs in"
echo "$(dirname "$work")), apply auto, 1 and 2 by qvpatch, qvpack applying auto; peak resident MiB of qvpatch applying"
echo "method 2 (the budget is old + new + 64 MiB):"
printf "| %-40s | %9s | %9s | %9s | %9s | %9s | %9s | %10s | %9s | %13s | %13s | %11s | %9s | %9s |\n" pair "bsdiff" "auto" "bspatch" \
  "apply auto" "apply 1" "apply 2" "qvpack" "zstd -d" "bspatch/2" "bspatch/auto" "apply 2/1" "peak MiB" "budget"
printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n" "------------------------------------------" ----------- ----------- \
  ----------- ----------- ----------- ----------- ------------ ----------- --------------- --------------- ------------- ----------- -----------
printf "%s\n" "${timing[@]}"

bench=$build/src/patching/BufferPatcher_bench
if [ -x "$bench" ]; then
  echo
  "$bench" --benchmark_min_time=1 --benchmark_color=false
fi
