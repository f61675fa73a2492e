#!/bin/bash
# The main job: builds setup.exe and the sample Brelto archives, makes a demo Wine prefix,
# runs setup.exe there on the first sample archive (a user-level install) and shows what
# landed (exit code, files, registry, log). `--update` then runs setup.exe on the next sample
# version in the same prefix and shows the update; `--uninstall` runs the installed setup.exe
# with `--uninstall` there and shows what is left.
# Usage: demo.sh [--update | --uninstall]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mode=install
[ "${1:-}" = "--update" ] && mode=update
[ "${1:-}" = "--uninstall" ] && mode=uninstall
build=${BRELTO_BUILD_DIR:-$repo/out/build}
bash "$repo/tools/build.sh"
demo=$repo/out/demo
export WINEPREFIX=$demo/wineprefix
if [ "$mode" = install ]; then
  rm -rf "$demo"; mkdir -p "$demo"
fi
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
run() { "$repo/tools/wine/wine_run.sh" "$@"; }

# ---- Uninstall (--uninstall): the installed setup.exe, as the list of installed programs
# starts it, removes the browser from the demo prefix; the profile stays.
if [ "$mode" = uninstall ]; then
  setup_exe=$(run reg query 'HKCU\Software\Vorelund' /v UninstallString /reg:32 2>/dev/null |
              tr -d '\r' | sed -n 's/.*REG_SZ *//p')
  if [ -z "$setup_exe" ]; then
    echo "== nothing is installed in the demo prefix: run 'bash tools/demo.sh' first"
    exit 1
  fi
  echo "== uninstall: \"$setup_exe\" --uninstall --verbose-logging"
  result=$(run 'C:\brelto_installer\e2e_probe.exe' run "$setup_exe" --uninstall --verbose-logging |
           tr -d '\r')
  echo "== setup.exe exit code: ${result#exit_code=} (19: uninstalled, 21: cancelled)"
  local_data=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*AppData/Local' | head -1)
  echo "== left under $(echo "$local_data" | sed "s#$WINEPREFIX/drive_c#C:#; s#/#\\\\#g")\\Vorelund:"
  (cd "$local_data" && find Vorelund -maxdepth 4 2>/dev/null | sort | sed 's#^#   #') ||
    echo "   (nothing)"
  echo "== registry: HKCU\\Software\\Vorelund (32-bit view):"
  run reg query 'HKCU\Software\Vorelund' /s /reg:32 2>/dev/null | tr -d '\r' | sed '/^$/d' ||
    echo "   (no key)"
  echo "== registry: the uninstall entry:"
  run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorelund Vorelund' \
    /reg:32 >/dev/null 2>&1 && echo "   still there" || echo "   gone"
  echo "== the browser's shortcuts:"
  find "$WINEPREFIX/drive_c/users" -name 'Tamsolin.lnk' | sed "s#$WINEPREFIX/drive_c#   C:#"
  echo "== installer log (last lines):"
  find "$WINEPREFIX/drive_c" -name 'tamsolin_installer.log' -exec tail -8 {} \; 2>/dev/null || true
  exit 0
fi
versions=($(ls "$build/sample_archives" | sort -t. -k1,1n -k2,2n -k3,3n -k4,4n))
version=${versions[0]}
[ "$mode" = update ] && version=${versions[1]}
installer=$WINEPREFIX/drive_c/brelto_installer
rm -rf "$installer"; mkdir -p "$installer"
# Wine lacks "bcryptprimitives.dll": the build's stand-in goes beside setup.exe and into the
# system folder (for the setup copies the install places in its version directories).
cp "$build/bin/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/"
cp "$build/bin/setup.exe" "$build/bin/bcryptprimitives.dll" "$build/bin/e2e_probe.exe" \
   "$build/sample_archives/$version/brelto.packed.7z" "$installer/"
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
if [ "$mode" = update ]; then
  echo "== next: 'bash tools/demo.sh --uninstall' uninstalls it (the profile stays)"
fi
