#!/bin/bash
# Runs unit-test executables twice over in a shuffled order (--gtest_repeat=2
# --gtest_shuffle; GTEST_REPEAT in the environment sets another count), each through
# run_gtest.sh (one shard of each when GTEST_TOTAL_SHARDS is set), so that a test that leans
# on state an earlier test (or its own earlier run) left in the process fails here. The seed
# is random unless GTEST_RANDOM_SEED is set, and printed: rerun a failure with that seed to
# reproduce it. A test that passes only on the runner's retry counts as a failure here; a
# failed executable's whole output is printed.
# Usage: run_repeat_shuffle.sh <test.exe>...
set -u
here=$(cd "$(dirname "$0")" && pwd)
seed=${GTEST_RANDOM_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
export GTEST_REPEAT=${GTEST_REPEAT:-2} GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
echo "repeat $GTEST_REPEAT times and shuffle with GTEST_RANDOM_SEED=$seed"
failed=()
for exe in "$@"; do
  name=$(basename "$exe")
  start=$(date +%s)
  output=$(bash "$here/run_gtest.sh" "$exe" 2>&1)
  code=$?
  if [ "$code" -ne 0 ] || grep -q '^FLAKY' <<<"$output"; then
    failed+=("$name")
    echo "$output"
  fi
  echo "$name: $(( $(date +%s) - start ))s, exit $code"
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "FAILED with GTEST_RANDOM_SEED=$seed: ${failed[*]}"
  exit 1
fi
echo "all passed $GTEST_REPEAT times over, shuffled with GTEST_RANDOM_SEED=$seed"
