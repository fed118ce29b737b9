#!/usr/bin/env bash
# Builds the release tree and runs the benchmark programs.  FILTER, when
# given, selects benchmarks by name (Google Benchmark's --benchmark_filter).
# Benchmarks over samples print "x_realtime": samples per second divided by
# the stream rate they must keep up with.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
filter=${1:-.}
found=0
for prog in $(find build/release/bench -maxdepth 3 -type f -name 'bench_*' -perm -u+x | sort); do
  found=1
  echo "== $(basename "$prog")"
  "$prog" --benchmark_filter="$filter"
done
[ "$found" = 1 ] || echo "no benchmark programs built"
