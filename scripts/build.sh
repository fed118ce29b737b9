#!/usr/bin/env bash
# Configures and builds one tree per type under build/TYPE.
#   release  optimised, what scripts/run.sh starts
#   dev      the default test tree: optimised with debug information
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, every finding fatal
#   tsan     ThreadSanitizer, for developers (not in CI)
# Further arguments are passed to the build tool (targets, for example).
set -euo pipefail
cd "$(dirname "$0")/.."

type=${1:-dev}
shift || true
common=(-G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_C_COMPILER=gcc-12)
case "$type" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  dev)     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BENCH=OFF -DZK_FUZZ=OFF
                  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
                  "-DCMAKE_C_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
                  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined") ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BENCH=OFF -DZK_FUZZ=OFF
                  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
                  "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
                  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread") ;;
  *) echo "build.sh: unknown build type '$type' (release, dev, asan, tsan)" >&2; exit 2 ;;
esac

# Developers may keep trees of their own: ZK_BUILD_DIR names the tree,
# ZK_ONLY (";"-separated folders) limits it to some folders, ZK_JOBS the
# number of compile jobs.
dir=${ZK_BUILD_DIR:-build/$type}
extra=()
if [ -n "${ZK_ONLY:-}" ]; then extra+=("-DZK_ONLY=$ZK_ONLY"); fi
cmake -S . -B "$dir" "${common[@]}" "${flags[@]}" "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "${ZK_JOBS:-$(nproc)}" -- "$@"
