#!/bin/sh
# Runs one fuzz target for a bounded time, starting from its seed corpus; any finding (a crash,
# a sanitizer report, a property that does not hold) fails the run and is kept in WORK/findings.
# Usage: run_fuzzer.sh FUZZER SECONDS SEEDS WORK   (VARNEL_FUZZ_SECONDS overrides SECONDS)
set -u
fuzzer=$1
seconds=${VARNEL_FUZZ_SECONDS:-$2}
seeds=$3
work=$4
mkdir -p "$work/corpus" "$work/findings"
# The targets write a scratch file per input: a memory-backed folder makes that cheap. A
# folder of this run's own, removed afterwards: libFuzzer ends without running destructors.
base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    base=/dev/shm
fi
TMPDIR=$(mktemp -d "$base/varnel-fuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
log="$work/last-run.log"
"$fuzzer" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" "$seeds" >"$log" 2>&1
status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
findings=$(find "$work/findings" -type f | wc -l)
summary="$(basename "$fuzzer"): ${runs:-?} executions in ${took:-?} s, corpus $(ls "$work/corpus" | wc -l) inputs, $findings findings, exit $status"
echo "$summary" | tee "$work/summary.txt"
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
fi
exit "$status"
