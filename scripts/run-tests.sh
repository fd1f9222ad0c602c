#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: installs missing Debian packages, builds in
# ./build and runs CTest. Extra arguments go to ctest (for example -R Archive).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# UPDATER_WERROR=ON (as CI sets it) makes every warning an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR="${UPDATER_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)" >/dev/null || cmake --build build -j1
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
