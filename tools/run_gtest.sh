#!/bin/bash
# Runs one gtest executable under Wine and judges it by gtest's own XML results: the run
# passes only when the XML was written, counts at least one test, and reports no failure and
# no error. A crash, a hang cut by ctest, or an exit before the XML is written is a failure,
# whatever exit code reaches Linux (Wine passes only its low byte).
# Usage: run_gtest.sh <test.exe> [gtest flags...]
set -u
exe=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
xml_dir=$(mktemp -d); trap 'rm -rf "$xml_dir"' EXIT
xml=$xml_dir/result.xml
win_xml="Z:${xml//\//\\}"
"$here/wine/wine_run.sh" "$exe" "--gtest_output=xml:$win_xml" "$@"
code=$?
if [ ! -s "$xml" ]; then
  echo "FAILED: $(basename "$exe") wrote no gtest results (exit code $code): it crashed or exited early"
  exit 1
fi
summary=$(grep -m1 '<testsuites ' "$xml")
attr() { echo "$summary" | sed -n "s/.* $1=\"\([0-9]*\)\".*/\1/p"; }
tests=$(attr tests); failures=$(attr failures); errors=$(attr errors)
if [ -z "$tests" ]; then
  echo "FAILED: $(basename "$exe") wrote unreadable gtest results"; exit 1
fi
# A shard may legitimately hold no test; a whole executable may not.
if [ "$tests" -eq 0 ] && [ -z "${GTEST_TOTAL_SHARDS:-}" ]; then
  echo "FAILED: $(basename "$exe") ran no test"; exit 1
fi
if [ "${failures:-1}" -ne 0 ] || [ "${errors:-1}" -ne 0 ]; then
  echo "FAILED: $(basename "$exe"): $failures failed, $errors errors of $tests"; exit 1
fi
if [ "$code" -ne 0 ]; then
  echo "FAILED: $(basename "$exe") exited with code $code after its tests passed"; exit 1
fi
echo "$(basename "$exe"): $tests tests passed"
