#!/bin/bash
# Installs the Debian 12 packages the build needs (cross toolchain, Wine, tools) and enables
# deb-src lines so that the dependency sources can be fetched with `apt-get source`.
# Idempotent: does nothing when everything is already present.
set -euo pipefail
PKGS=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine cmake ninja-build dpkg-dev
      protobuf-compiler unicode-data tcl 7zip ccache perl python3 rapidjson-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
src_list=/etc/apt/sources.list.d/brelto-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  # Mirror every deb stanza of debian.sources as deb-src.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/brelto-deb-src.list
    touch "$src_list"
  fi
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
