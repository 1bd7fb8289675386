#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz (`make fuzz` builds them first).
#   scripts/fuzz.sh [target...]      every target when none is named
# FUZZ_SECONDS   how long each target runs (default 60)
# FUZZ_RUNS      stop a target after this many executions instead (0: no limit)
# FUZZ_PARALLEL  how many targets run at once (default 1)
# FUZZ_BUILD     the build directory of the targets (default build/fuzz)
# Each target starts from its seeds in tests/fuzz/corpus/<target>/ and from
# what earlier runs found (<build>/corpus/<target>/); a crash, leak, hang or
# failed check leaves the input in <build>/artifacts/<target>/ and makes the
# script fail. The figures of each run are in <build>/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-0}
[ "$runs" = 0 ] && runs=-1  # libFuzzer's "no limit"
parallel=${FUZZ_PARALLEL:-1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/*_fuzz; do targets+=("$(basename "$bin" _fuzz)"); done
fi
mkdir -p "$build/logs"
# The targets that read files rewrite them for every input: keep them in
# memory where possible, and remove them afterwards.
TMPDIR=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/vmtender-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

run_target() {
  local name=$1 bin="$build/tests/fuzz/${1}_fuzz"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name" log="$build/logs/$name.log"
  [ -x "$bin" ] || { echo "$name: no such fuzz target ($bin)"; return 1; }
  mkdir -p "$corpus" "$artifacts"
  local status=0
  "$bin" -max_total_time="$seconds" -runs="$runs" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local executed rate
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ $status -ne 0 ]; then
    echo "$name: FAILED (status $status), input kept in $artifacts/"
    tail -n 40 "$log"
    return 1
  fi
  echo "$name: ${executed:-?} runs, ${rate:-?}/s, no failure"
}

failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
