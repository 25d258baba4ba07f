#!/usr/bin/env bash
# Compares our patches with the stock tools on the benchmark's real file pairs: patch sizes of
# zstd -19 --patch-from, xdelta3 -9 and bsdiff, and the whole-process time of
# zstd -d --patch-from; then runs the buffer patcher benchmark (our sizes, speed, memory).
#   patchengine/scripts/compare-tools.sh [build-folder]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
cache=$build/testdata/patch/npm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch() { # package version -> folder of the unpacked package
  local key=${1//[\/@]/_}-$2
  if [ ! -f "$cache/$key/done" ]; then
    mkdir -p "$cache/$key.tmp" && (cd "$cache/$key.tmp" && npm pack --loglevel=error "$1@$2" >/dev/null && tar xzf ./*.tgz && rm -f ./*.tgz && touch done)
    rm -rf "${cache:?}/$key" && mv "$cache/$key.tmp" "$cache/$key"
  fi
  echo "$cache/$key/package"
}

pairs=("ctest -> cpack|/usr/bin/ctest|/usr/bin/cpack")
pairs+=("esbuild-linux-x64 0.19.11 -> 0.19.12|$(fetch @esbuild/linux-x64 0.19.11)/bin/esbuild|$(fetch @esbuild/linux-x64 0.19.12)/bin/esbuild")
pairs+=("typescript.js 5.3.3 -> 5.4.2|$(fetch typescript 5.3.3)/lib/typescript.js|$(fetch typescript 5.4.2)/lib/typescript.js")

best_of_3() { # command... -> fastest wall time in ms
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
    local ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

printf "| %-38s | %10s | %16s | %12s | %12s | %20s |\n" pair "new bytes" "zstd -19 --patch-from" "xdelta3 -9" bsdiff "zstd -d time (ms)"
printf "|%s|%s|%s|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..40})" "------------" "------------------" "--------------" "--------------" "----------------------"
for p in "${pairs[@]}"; do
  IFS='|' read -r name old new <<<"$p"
  zstd -q -f -19 --patch-from="$old" "$new" -o "$work/p.zst" 2>/dev/null
  xdelta3 -f -9 -e -s "$old" "$new" "$work/p.xd3"
  bsdiff "$old" "$new" "$work/p.bsdiff"
  ms=$(best_of_3 zstd -q -f -d --long=31 --patch-from="$old" "$work/p.zst" -o "$work/out")
  cmp -s "$work/out" "$new" || { echo "zstd round trip failed for $name" >&2; exit 1; }
  printf "| %-38s | %10d | %16d | %12d | %12d | %20d |\n" "$name" "$(stat -c %s "$new")" "$(stat -c %s "$work/p.zst")" \
    "$(stat -c %s "$work/p.xd3")" "$(stat -c %s "$work/p.bsdiff")" "$ms"
done

bench=$build/src/patching/BufferPatcher_bench
if [ -x "$bench" ]; then
  echo
  "$bench" --benchmark_min_time=1 --benchmark_color=false
fi
