#!/bin/bash
# Cross-builds what the benchmarks add to the dependency prefix of build_deps.sh: the benchmark
# library (Debian source package benchmark) and mimalloc (the allocator benchmark's
# yardstick), into a small prefix of their own beside it in the same cache, keyed by their
# source versions, this recipe and the compiler. The test prefix is neither rebuilt nor
# changed; tools/bench.sh uses both. Prints the prefix path as its last line.
#   BRELTO_DEPS_CACHE  cache root (default: $HOME/.cache/brelto-deps)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
CACHE=${BRELTO_DEPS_CACHE:-$HOME/.cache/brelto-deps}
PKGS=(benchmark mimalloc)

versions=""
for p in "${PKGS[@]}"; do
  v=$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  [ -n "$v" ] || { echo "no source package $p (is deb-src enabled and apt-get update run?)" >&2; exit 1; }
  versions+="$p=$v;"
done
recipe_hash=$(cat "$here/build_bench_deps.sh" "$here/mingw_toolchain.cmake" \
              <(x86_64-w64-mingw32-g++-posix --version | head -1) <(echo "$versions") | sha256sum | cut -c1-16)
P=$CACHE/bench-prefix-$recipe_hash
if [ -f "$P/.complete" ]; then echo "$P"; exit 0; fi
mkdir -p "$CACHE"
exec 8>"$CACHE/.bench-lock"
flock 8
if [ -f "$P/.complete" ]; then echo "$P"; exit 0; fi

WORK=$CACHE/bench-work-$recipe_hash; SRC=$WORK/src; B=$WORK/build
rm -rf "$P" "$B"; mkdir -p "$SRC" "$B" "$P"
TC=$here/mingw_toolchain.cmake
t0=$(date +%s)
step() { echo "[bench deps $(( $(date +%s) - t0 ))s] $*" >&2; }

step "sources"
cd "$SRC"
for p in "${PKGS[@]}"; do
  ls -d "$p"-[0-9]*/ >/dev/null 2>&1 || apt-get source -q "$p" >/dev/null 2>&1 &
done; wait
d() { ls -d "$SRC/$1"-[0-9]*/ | head -1 | sed 's#/$##'; }
# Neither package needs anything of the test prefix, so the toolchain's prefix is this one.
cm() { WIN_DEPS_PREFIX=$P cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_INSTALL_PREFIX="$P" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_STANDARD=20 "$@" >/dev/null; }

step "benchmark"
cm -S "$(d benchmark)" -B "$B/benchmark" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
   -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DGIT_VERSION=0.0.0
ninja -C "$B/benchmark" -j"$JOBS" install >/dev/null

step "mimalloc (static, no override: the allocator benchmark calls mi_malloc by name)"
cm -S "$(d mimalloc)" -B "$B/mimalloc" -DMI_BUILD_SHARED=OFF -DMI_BUILD_OBJECT=OFF \
   -DMI_BUILD_TESTS=OFF -DMI_OVERRIDE=OFF -DMI_BUILD_STATIC=ON -DMI_INSTALL_TOPLEVEL=ON
ninja -C "$B/mimalloc" -j"$JOBS" install >/dev/null

touch "$P/.complete"
rm -rf "$WORK"
step "done: $P ($(du -sh "$P" | cut -f1))"
echo "$P"
