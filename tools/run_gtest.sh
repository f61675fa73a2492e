#!/bin/bash
# Runs one gtest executable under Wine and judges it by gtest's own XML results: the run
# passes only when the XML was written, counts at least one test, and reports no failure and
# no error. A crash, a hang cut by ctest, or an exit before the XML is written is a failure,
# whatever exit code reaches Linux (Wine passes only its low byte).
#
# Like the product's own test launcher, a failed test is run once more on its own (a crashed
# run: the whole executable once more); the run passes only when the retry passes, and every
# such test is listed as FLAKY so that it gets fixed.
# Usage: run_gtest.sh <test.exe> [gtest flags...]
set -u
exe=$1; shift
name=$(basename "$exe")
here=$(cd "$(dirname "$0")" && pwd)
xml_dir=$(mktemp -d); trap 'rm -rf "$xml_dir"' EXIT

# run_once <xml file> [extra flags...]: runs the executable; sets $code. Its output goes
# through a file, not straight to ctest's pipe: helper processes Wine starts for a test
# (a headless console host, the desktop process) may outlive it and would otherwise keep
# ctest waiting on the pipe they inherited.
run_once() {
  local xml=$1; shift
  local log="$xml_dir/output.log"
  "$here/wine/wine_run.sh" "$exe" "--gtest_output=xml:Z:${xml//\//\\}" "$@" >"$log" 2>&1
  code=$?
  cat "$log"
}

# judge <xml file>: prints "tests failures errors" or nothing when the XML is missing.
judge() {
  [ -s "$1" ] || return 0
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except Exception:
    sys.exit(0)
print(root.get("tests", ""), root.get("failures", ""), root.get("errors", ""))
PY
}

# failed_filter <xml file>: the gtest filter naming every failed test.
failed_filter() {
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
names = [f'{c.get("classname")}.{c.get("name")}' for c in root.iter("testcase")
         if c.find("failure") is not None or c.find("error") is not None]
print(":".join(names))
PY
}

# failed_in_output: the tests the last run's output reports failed, one per line. A Windows
# program's text-mode output ends its lines with CR LF.
failed_in_output() {
  sed -En 's/^\[  FAILED  \] ([^ ,]+)(, where .*)? \([0-9]+ ms\)\r?$/\1/p' "$xml_dir/output.log"
}

first=$xml_dir/first.xml
run_once "$first" "$@"
read -r tests failures errors <<<"$(judge "$first")"

if [ -z "${tests:-}" ]; then
  echo "FLAKY?: $name wrote no gtest results (exit code $code): it crashed or exited early; running it once more"
  retry=$xml_dir/retry.xml
  run_once "$retry" "$@"
  read -r tests failures errors <<<"$(judge "$retry")"
  if [ -z "${tests:-}" ]; then
    echo "FAILED: $name wrote no gtest results (exit code $code): it crashed or exited early"
    exit 1
  fi
  echo "FLAKY: $name crashed once and passed its second run"
  first=$retry
fi

# A shard may legitimately hold no test; a whole executable may not.
if [ "$tests" -eq 0 ] && [ -z "${GTEST_TOTAL_SHARDS:-}" ]; then
  echo "FAILED: $name ran no test"; exit 1
fi

# With --gtest_repeat the XML holds only the last finished round: a test that failed in an
# earlier round is found in the output instead (gtest's "[  FAILED  ] Name (N ms)" lines).
filter=$( { failed_filter "$first"; failed_in_output; } | tr ':' '\n' | sed '/^$/d' | sort -u |
          paste -sd: -)
if [ -n "$filter" ]; then
  echo "FLAKY?: $name: $failures failed, $errors errors of $tests in the last round; failed in" \
       "some round, running them once more: $filter"
  retry=$xml_dir/retry_failed.xml
  # The retry runs exactly the failed tests, without the shard split.
  (unset GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX; run_once "$retry" "$@" "--gtest_filter=$filter")
  read -r rtests rfailures rerrors <<<"$(judge "$retry")"
  if [ -z "${rtests:-}" ] || [ "$rtests" -eq 0 ] || [ "$rfailures" -ne 0 ] || [ "$rerrors" -ne 0 ]; then
    echo "FAILED: $name: $filter failed again (exit code $code)"; exit 1
  fi
  echo "FLAKY: $name: $filter failed once and passed on retry"
elif [ "$code" -ne 0 ]; then
  if [ "${GTEST_REPEAT:-1}" -gt 1 ]; then
    echo "FAILED: $name exited with code $code: the results file holds only the last finished" \
         "round, so it crashed in a later round (its output is above)"
  else
    echo "FAILED: $name exited with code $code after its tests passed"
  fi
  exit 1
fi
echo "$name: $tests tests passed"
