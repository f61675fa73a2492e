#!/bin/sh
# Runs a Windows executable under 64-bit Wine: quiet, headless, no standard input, in the
# prefix named by WINEPREFIX (the build's own; never ~/.wine).
: "${WINEPREFIX:?WINEPREFIX must name the build's own Wine prefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" WINELOADER=/usr/lib/wine/wine64
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@" </dev/null
