#!/bin/sh
# Creates (once) and configures a Wine prefix: Windows 10, no crash debugger and no crash
# dialog, then leaves a persistent wineserver running for the caller (end it with
# `wineserver -k`). Usage: setup_prefix.sh <prefix dir>
set -e
WINEPREFIX=$(mkdir -p "$1" && cd "$1" && pwd)
export WINEPREFIX WINEDEBUG=-all WINELOADER=/usr/lib/wine/wine64
unset DISPLAY WAYLAND_DISPLAY
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$WINEPREFIX/.brelto-configured" ]; then
  /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
  /usr/lib/wine/wineserver -w          # the prefix is complete only when the boot server exits
fi
# Wine links the user's shell folders (Desktop, Documents...) to the Linux home: shortcuts
# and files a test writes there would land outside the prefix, shared by every prefix. Also
# done for prefixes made before this rule.
for link in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$link" ]; then rm -f "$link" && mkdir -p "$link"; fi
done
# Persistent server (each later run costs ~0.1 s); one may already be running for this prefix.
/usr/lib/wine/wineserver -p 2>/dev/null || true
# Start the prefix's background services now, with no pipes of ours: a service started by the
# first test would inherit ctest's output pipe and keep ctest waiting for it to close.
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/.brelto-configured" ]; then
  /usr/lib/wine/wine64 winecfg -v win10 </dev/null >/dev/null 2>&1
  cp "$here/wine_settings.reg" "$WINEPREFIX/drive_c/wine_settings.reg"
  /usr/lib/wine/wine64 regedit /S 'C:\wine_settings.reg' </dev/null >/dev/null 2>&1
  touch "$WINEPREFIX/.brelto-configured"
fi
