#!/bin/bash
# The main job: builds setup.exe and the sample Brelto archives, makes a demo Wine prefix,
# runs setup.exe there on the first sample archive (a user-level install) and shows what
# landed (exit code, files, registry, log). `--update` then runs setup.exe on the next sample
# version in the same prefix and shows the update.
# Usage: demo.sh [--update]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mode=install
[ "${1:-}" = "--update" ] && mode=update
build=${BRELTO_BUILD_DIR:-$repo/out/build}
bash "$repo/tools/build.sh"
demo=$repo/out/demo
export WINEPREFIX=$demo/wineprefix
if [ "$mode" = install ]; then
  rm -rf "$demo"; mkdir -p "$demo"
fi
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
versions=($(ls "$build/sample_archives" | sort -t. -k1,1n -k2,2n -k3,3n -k4,4n))
version=${versions[0]}
[ "$mode" = update ] && version=${versions[1]}
installer=$WINEPREFIX/drive_c/brelto_installer
rm -rf "$installer"; mkdir -p "$installer"
cp "$build/bin/setup.exe" "$build/bin/bcryptprimitives.dll" "$build/bin/e2e_probe.exe" \
   "$build/sample_archives/$version/brelto.packed.7z" "$installer/"
run() { "$repo/tools/wine/wine_run.sh" "$@"; }
echo "== $mode: C:\\brelto_installer\\setup.exe --verbose-logging (beside it: brelto.packed.7z, version $version)"
result=$(run 'C:\brelto_installer\e2e_probe.exe' run 'C:\brelto_installer\setup.exe' --verbose-logging | tr -d '\r')
echo "== setup.exe exit code: ${result#exit_code=}"
app=$(find "$WINEPREFIX/drive_c/users" -type d -path '*Vorelund/Vorelund/Application' | head -1)
echo "== files of the install ($(echo "${app:-none}" | sed "s#$WINEPREFIX/drive_c#C:#")):"
[ -n "$app" ] && (cd "$app" && find . -type f | sort | sed 's#^\./#   #')
echo "== registry: HKCU\\Software\\Vorelund (32-bit view)"
run reg query 'HKCU\Software\Vorelund' /s /reg:32 2>/dev/null | tr -d '\r' | sed '/^$/d' || true
echo "== registry: the uninstall entry (HKCU, 32-bit view)"
run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorelund Vorelund' /reg:32 2>/dev/null | tr -d '\r' | sed '/^$/d' || true
echo "== installer log (last lines):"
find "$WINEPREFIX/drive_c" -name 'tamsolin_installer.log' -exec tail -12 {} \; 2>/dev/null || true
if [ "$mode" = install ]; then
  echo "== next: 'bash tools/demo.sh --update' updates this install to version ${versions[1]}"
fi
# Uninstall: shown by the uninstall flow once it lands (setup.exe --uninstall).
