#!/bin/bash
# Sets up a fresh Debian 12 machine (as root) and builds everything into out/build:
# packages, the cached third-party prefix, then CMake + Ninja with ccache.
# Usage: tools/build.sh [extra cmake arguments...]
# BRELTO_TARGETS (space-separated) builds only those targets instead of everything.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/tools/bootstrap/install_packages.sh"
WIN_DEPS_PREFIX=$(bash "$repo/tools/bootstrap/build_deps.sh" | tail -1)
export WIN_DEPS_PREFIX
build=${BRELTO_BUILD_DIR:-$repo/out/build}
cmake -G Ninja -S "$repo" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/tools/bootstrap/mingw_toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
# shellcheck disable=SC2086  # BRELTO_TARGETS is a list.
ninja -C "$build" ${BRELTO_JOBS:+-j"$BRELTO_JOBS"} ${BRELTO_TARGETS:-}
