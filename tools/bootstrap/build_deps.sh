#!/bin/bash
# Cross-builds the static x86_64-w64-mingw32 dependency prefix from Debian 12 source packages
# into a cache outside the checkout, keyed by the source versions and this recipe's own hash.
# Prints the prefix path as its last line. Later runs with the same key reuse the prefix.
#   BRELTO_DEPS_CACHE  cache root (default: $HOME/.cache/brelto-deps)
#   WITH_BENCHMARK=1   also build the benchmark library (Debian source package benchmark) and
#                      mimalloc (the allocator benchmark's yardstick), for tools/bench.sh only
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
CACHE=${BRELTO_DEPS_CACHE:-$HOME/.cache/brelto-deps}
PKGS=(abseil protobuf re2 double-conversion leveldb sqlite3 7zip android-platform-external-boringssl)
[ "${WITH_BENCHMARK:-0}" = 1 ] && PKGS+=(benchmark mimalloc)

versions=""
for p in "${PKGS[@]}"; do
  v=$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  [ -n "$v" ] || { echo "no source package $p (is deb-src enabled and apt-get update run?)" >&2; exit 1; }
  versions+="$p=$v;"
done
recipe_hash=$(cat "$here/build_deps.sh" "$here/mingw_toolchain.cmake" "$here/boringssl/CMakeLists.txt" \
              <(x86_64-w64-mingw32-g++-posix --version | head -1) <(echo "$versions") | sha256sum | cut -c1-16)
P=$CACHE/prefix-$recipe_hash
if [ -f "$P/.complete" ]; then echo "$P"; exit 0; fi
# Concurrent builds (several checkouts on one machine) take turns; the second finds it done.
mkdir -p "$CACHE"
exec 8>"$CACHE/.lock"
flock 8
if [ -f "$P/.complete" ]; then echo "$P"; exit 0; fi

WORK=$CACHE/work-$recipe_hash; SRC=$WORK/src; B=$WORK/build
# A build cut short leaves its build trees, whose CMake caches may name a checkout that is
# gone; only the fetched sources are worth keeping.
rm -rf "$P" "$B"; mkdir -p "$SRC" "$B" "$P/lib" "$P/include"
export WIN_DEPS_PREFIX=$P
TC=$here/mingw_toolchain.cmake
CC=x86_64-w64-mingw32-gcc-posix; AR=x86_64-w64-mingw32-ar
t0=$(date +%s)
step() { echo "[deps $(( $(date +%s) - t0 ))s] $*" >&2; }

step "sources"
cd "$SRC"
for p in "${PKGS[@]}"; do
  ls -d "$p"-[0-9]*/ >/dev/null 2>&1 || apt-get source -q "$p" >/dev/null 2>&1 &
done; wait
d() { ls -d "$SRC/$1"-[0-9]*/ | head -1 | sed 's#/$##'; }
cm() { cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TC" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" \
         -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_STANDARD=20 "$@" >/dev/null; }

step "abseil"
cm -S "$(d abseil)" -B "$B/absl" -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF
ninja -C "$B/absl" -j"$JOBS" install >/dev/null

step "protobuf lite"
cm -S "$(d protobuf)" -B "$B/protobuf" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
   -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF
ninja -C "$B/protobuf" -j"$JOBS" install >/dev/null

step "re2 (the dfsg tarball lacks generated tables: regenerate them)"
R=$(d re2)
[ -f "$R/re2/unicode_groups.cc" ] || ( cd "$R" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
  python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc && python3 re2/make_unicode_groups.py > re2/unicode_groups.cc )
cm -S "$R" -B "$B/re2" -DRE2_BUILD_TESTING=OFF
ninja -C "$B/re2" -j"$JOBS" install >/dev/null

step "double-conversion"
cm -S "$(d double-conversion)" -B "$B/dconv" -DBUILD_TESTING=OFF
ninja -C "$B/dconv" -j"$JOBS" install >/dev/null

step "leveldb"
cm -S "$(d leveldb)" -B "$B/leveldb" -DLEVELDB_BUILD_TESTS=OFF -DLEVELDB_BUILD_BENCHMARKS=OFF -DLEVELDB_INSTALL=ON
ninja -C "$B/leveldb" -j"$JOBS" install >/dev/null

step "boringssl crypto"
cm -S "$here/boringssl" -B "$B/bssl" -DBSSL_SRC="$(d android-platform-external-boringssl)"
ninja -C "$B/bssl" -j"$JOBS" install >/dev/null

step "sqlite3 amalgamation (generated natively, compiled with mingw)"
mkdir -p "$B/sqlite" && cd "$B/sqlite"
[ -f sqlite3.c ] || { "$(d sqlite3)/configure" >/dev/null && make -j"$JOBS" sqlite3.c >/dev/null; }
$CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
$AR rcs "$P/lib/libsqlite3.a" sqlite3.o && cp sqlite3.h sqlite3ext.h "$P/include/"
[ -f "$(d sqlite3)/ext/misc/dbdata.c" ] && cp "$(d sqlite3)/ext/misc/dbdata.c" "$P/include/sqlite3_dbdata.c" || true

step "7z decoder (the C sources of the 7zip package)"
mkdir -p "$B/lzma7z" && cd "$B/lzma7z"
Z=$(d 7zip)/C
for f in 7zAlloc 7zArcIn 7zBuf 7zBuf2 7zCrc 7zCrcOpt 7zDec 7zFile 7zStream Bcj2 Bra Bra86 BraIA64 CpuArch Delta \
         Lzma2Dec LzmaDec LzFind Ppmd7 Ppmd7Dec Alloc; do
  $CC -O2 -DZ7_PPMD_SUPPORT -DZ7_ST -c "$Z/$f.c" -o "$f.o" &
  while [ "$(jobs -r | wc -l)" -ge "$JOBS" ]; do sleep 0.05; done
done; wait
$AR rcs "$P/lib/liblzma7z.a" ./*.o && mkdir -p "$P/include/lzma7z" && cp "$Z"/*.h "$P/include/lzma7z/"

step "googletest + googlemock"
cm -S /usr/src/googletest -B "$B/gtest"
ninja -C "$B/gtest" -j"$JOBS" install >/dev/null

if [ "${WITH_BENCHMARK:-0}" = 1 ]; then
  step "benchmark"
  cm -S "$(d benchmark)" -B "$B/benchmark" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
     -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
     -DGIT_VERSION=0.0.0
  ninja -C "$B/benchmark" -j"$JOBS" install >/dev/null

  step "mimalloc (static, no override: the allocator benchmark calls mi_malloc by name)"
  cm -S "$(d mimalloc)" -B "$B/mimalloc" -DMI_BUILD_SHARED=OFF -DMI_BUILD_OBJECT=OFF \
     -DMI_BUILD_TESTS=OFF -DMI_OVERRIDE=OFF -DMI_BUILD_STATIC=ON -DMI_INSTALL_TOPLEVEL=ON
  ninja -C "$B/mimalloc" -j"$JOBS" install >/dev/null
fi

touch "$P/.complete"
rm -rf "$WORK"
step "done: $P ($(du -sh "$P" | cut -f1))"
echo "$P"
