#!/bin/bash
# The main job: builds setup.exe and a sample Brelto archive, makes a demo Wine prefix, runs
# setup.exe on the archive there and shows what landed (files, registry, exit code).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/tools/build.sh"
build=${BRELTO_BUILD_DIR:-$repo/out/build}
demo=$repo/out/demo
rm -rf "$demo"; mkdir -p "$demo"
export WINEPREFIX=$demo/wineprefix
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
installer=$WINEPREFIX/drive_c/brelto_installer
bash "$repo/tools/sample_archive/make_sample_archive.sh" "$build" "$installer"
cp "$build/bin/setup.exe" "$build/bin/bcryptprimitives.dll" "$installer/"
rm -f "$installer/brelto.7z"
echo "== running: setup.exe --verbose-logging (archive beside it: brelto.packed.7z)"
echo "   note: setup.exe's install flow is not built yet; its entry runs as it stands today"
set +e
"$repo/tools/wine/wine_run.sh" 'C:\brelto_installer\setup.exe' --verbose-logging
code=$?
set -e
echo "== setup.exe exit code: $code (low byte, as Wine reports it)"
echo "== files under the user's application data (Vorelund):"
find "$WINEPREFIX/drive_c/users" -path '*Vorelund*' 2>/dev/null | sed "s#$WINEPREFIX/drive_c#C:#" | head -50
echo "== files under Program Files (Vorelund):"
find "$WINEPREFIX/drive_c/Program Files" -path '*Vorelund*' 2>/dev/null | sed "s#$WINEPREFIX/drive_c#C:#" | head -50
echo "== registry: HKCU\\Software\\Vorelund"
"$repo/tools/wine/wine_run.sh" reg query 'HKCU\Software\Vorelund' /s 2>/dev/null | tr -d '\r' || true
echo "== registry: HKLM\\Software\\Vorelund"
"$repo/tools/wine/wine_run.sh" reg query 'HKLM\Software\Vorelund' /s 2>/dev/null | tr -d '\r' || true
echo "== installer log:"
find "$WINEPREFIX/drive_c" -name 'tamsolin_installer.log' -exec tail -20 {} \; 2>/dev/null || true
