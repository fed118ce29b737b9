#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for
# SECONDS (default 60) on a corpus kept in build/fuzz/corpus/<target>.
# Undefined behaviour stops a run like any other finding: a harness that
# trips over its own input must not pass for one that fuzzes.
# ZK_ONLY and ZK_JOBS work as in scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh --fuzz
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZK_FUZZ=ON -DZK_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_C_FLAGS=$sanitize" "-DZK_ONLY=${ZK_ONLY:-}" >/dev/null
cmake --build build/fuzz --parallel "${ZK_JOBS:-$(nproc)}" --target fuzz_targets
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for prog in $(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$prog")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  "$prog" -max_total_time="$seconds" -print_final_stats=1 "$corpus" || status=1
done
exit $status
