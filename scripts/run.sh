#!/usr/bin/env bash
# Installs what is missing, builds the release tree and starts the program
# with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ ! -x build/release/app/tovarin ]; then
  echo "tovarin is not built yet" >&2
  exit 1
fi
exec build/release/app/tovarin "$@"
