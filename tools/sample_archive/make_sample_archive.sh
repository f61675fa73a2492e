#!/bin/bash
# Packs one sample Brelto archive from the stand-in executables the build made:
#   Brelto-bin/vorelund.exe (carrying <version>), Brelto-bin/brelto_proxy.exe and
#   Brelto-bin/<version>/ (the helpers setup registers: notification helper, elevation and
#   tracing services, error-reporting and event-log modules; a resource file, a locale file)
# into "brelto.7z" (BCJ2 + LZMA, as browser archives are made), then "brelto.7z" into
# "brelto.packed.7z".
# Usage: make_sample_archive.sh <version> <vorelund.exe> <helper.exe> <output dir>
set -euo pipefail
version=$1; browser=$2; helper=$3; out=$4
stage=$(mktemp -d); trap 'rm -rf "$stage"' EXIT
root=$stage/Brelto-bin
mkdir -p "$root/$version/Locales" "$out"
cp "$browser" "$root/vorelund.exe"
cp "$helper" "$root/brelto_proxy.exe"
for name in notification_helper.exe elevation_service.exe elevated_tracing_service.exe \
            brelto_wer.dll eventlog_provider.dll; do
  cp "$helper" "$root/$version/$name"
done
printf 'sample resources of Brelto %s\n' "$version" > "$root/$version/resources.pak"
printf 'en-US sample strings\n' > "$root/$version/Locales/en-US.pak"
rm -f "$out/brelto.7z" "$out/brelto.packed.7z"
(cd "$stage" && 7zz a -t7z -m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 \
   -mb0:1 -mb0s1:2 -mb0s2:3 "$out/brelto.7z" Brelto-bin >/dev/null)
(cd "$out" && 7zz a -t7z -m0=LZMA2 brelto.packed.7z brelto.7z >/dev/null)
