#!/bin/bash
# Formats the project's C++ sources with clang-format (Debian's clang-format package) and the
# style in .clang-format.
# Usage: tools/format.sh              formats every tracked .cc/.h file in place
#        tools/format.sh --check      lists the files that are not formatted; exit 1 if any
#        tools/format.sh FILE...      formats only these files
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
if ! command -v clang-format >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-format >/dev/null
fi
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cc' '*.h')
fi
jobs=$(nproc)
if [ "$check" = 1 ]; then
  # --dry-run -Werror reports each unformatted spot as an error naming its file.
  out=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 50 -P "$jobs" clang-format --style=file --dry-run -Werror 2>&1 || true)
  bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ -n "$bad" ]; then
    printf '%s\n' "$bad"
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$jobs" clang-format --style=file -i
