#!/bin/bash
# Packs a sample Brelto archive from the stand-in executables the build made:
#   Brelto-bin/vorelund.exe, Brelto-bin/brelto_proxy.exe and Brelto-bin/<version>/ (with a
#   copy of the executable, a resource file and a locale file) into "brelto.7z" (LZMA2, BCJ2
#   on executables as browser archives use), then "brelto.7z" into "brelto.packed.7z".
# Usage: make_sample_archive.sh <build dir> <output dir>
set -euo pipefail
build=$1; out=$2
version=$(sed -n 's/^BRELTO_SAMPLE_VERSION:STRING=//p' "$build/CMakeCache.txt")
stage=$(mktemp -d); trap 'rm -rf "$stage"' EXIT
root=$stage/Brelto-bin
mkdir -p "$root/$version/Locales" "$out"
cp "$build/sample_browser/vorelund.exe" "$build/sample_browser/brelto_proxy.exe" "$root/"
cp "$build/sample_browser/vorelund.exe" "$root/$version/vorelund_core.exe"
printf 'sample resources of Brelto %s\n' "$version" > "$root/$version/resources.pak"
printf 'en-US sample strings\n' > "$root/$version/Locales/en-US.pak"
rm -f "$out/brelto.7z" "$out/brelto.packed.7z"
(cd "$stage" && 7zz a -t7z -m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 \
   -mb0:1 -mb0s1:2 -mb0s2:3 "$out/brelto.7z" Brelto-bin >/dev/null)
(cd "$out" && 7zz a -t7z -m0=LZMA2 brelto.packed.7z brelto.7z >/dev/null)
echo "$out/brelto.packed.7z (version $version)"
