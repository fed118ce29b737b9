#!/usr/bin/env bash
# Installs the build and test dependencies that are missing, nothing else.
#   scripts/setup.sh            the base set
#   scripts/setup.sh --fuzz     also clang and its sanitizer runtimes (fuzz targets)
#   scripts/setup.sh --peers    also FFTW (benchmark peers only)
set -euo pipefail

packages=(g++-12 cmake ninja-build libglfw3-dev libimgui-dev libusb-1.0-0-dev
          nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
          xvfb xauth fonts-dejavu-core pkg-config)
for arg in "$@"; do
  case "$arg" in
    --fuzz)  packages+=(clang libclang-rt-14-dev) ;;
    --peers) packages+=(libfftw3-dev) ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "setup: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
