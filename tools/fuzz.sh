#!/usr/bin/env bash
# A longer fuzzing run than the one in tools/test.sh: every fuzz target at once, for the given
# number of seconds each (default 600), then what each did. Inputs that reached new code stay
# in build/fuzz/fuzz-work/<target>/corpus, findings in build/fuzz/fuzz-work/<target>/findings.
# Usage: tools/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
tools/ensure-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
status=0
VARNEL_FUZZ_SECONDS=$seconds ctest --preset fuzz -j 4 --timeout $((seconds + 300)) || status=$?
cat build/fuzz/fuzz-work/*/summary.txt
exit $status
