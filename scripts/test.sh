#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (window tests under Xvfb),
# then the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
# Stops at the first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "setup"
scripts/setup.sh

step "build dev"
scripts/build.sh dev

step "tests (dev)"
ctest --test-dir build/dev --output-on-failure -j "$jobs" -LE 'window|long' --no-tests=error

# Programs that play seconds of signal, some against the steady clock: run
# them after the rest, on a quieter machine.
step "long tests (dev)"
ctest --test-dir build/dev --output-on-failure -j 4 -L long --no-tests=ignore

step "window tests (dev, Xvfb)"
xvfb-run -a -s "-screen 0 1920x1200x24" \
  ctest --test-dir build/dev --output-on-failure -j "$jobs" -L window --no-tests=ignore

step "build asan"
scripts/build.sh asan

step "tests (asan + ubsan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'window|long' --no-tests=error
