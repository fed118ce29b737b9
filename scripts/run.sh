#!/usr/bin/env bash
# Installs what is missing, builds the release tree and starts the program
# with the given arguments.
#   scripts/run.sh --demo   the program without an adapter: the simulated
#                           receiver on the demo scene (sim/air/scenes/demo.json),
#                           a fake bus holding an RTL8812BU on USB 3, real-time
#                           pacing, and settings and log in a folder of its own
#                           under a temporary directory (yours are not touched)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ "${1:-}" = "--demo" ]; then
  shift
  if [ ! -x build/release/app/tovarin_sim ]; then
    echo "tovarin_sim is not built yet" >&2
    exit 1
  fi
  demo=$(mktemp -d "${TMPDIR:-/tmp}/tovarin-demo-XXXXXX")
  # The adapter as the fake bus describes it: Realtek 0BDA:B812 on USB 3.
  cat > "$demo/bus.json" <<'BUS'
{"devices": [{"id": 1, "vid": 3034, "pid": 47122, "bus": 2, "ports": [2, 1, 4], "speed": 4,
              "switch": "takes", "back_after_s": 1.5,
              "regs": {"0x00ff": 0, "0x00c4": 0, "0x00c5": 0, "0x00c6": 16, "0x00c7": 0,
                       "0x10c3": 65, "0x0004": 17, "0x0005": 0}}]}
BUS
  echo "demo: settings and log in $demo/data/Tovarin"
  export SIM_USB_BUS="$demo/bus.json" SIM_SCENE="$PWD/sim/air/scenes/demo.json"
  export XDG_DATA_HOME="$demo/data"
  exec build/release/app/tovarin_sim "$@"
fi
if [ ! -x build/release/app/tovarin ]; then
  echo "tovarin is not built yet" >&2
  exit 1
fi
exec build/release/app/tovarin "$@"
