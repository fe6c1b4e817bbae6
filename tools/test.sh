#!/usr/bin/env bash
# The whole test suite: the Linux library (plain and under valgrind memcheck, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer), each fuzz target for
# a bounded time, and both Windows DLLs under Wine. It ends with every run that Wine's own
# faults made the Wine runner try again (cmake/wine.cmake), passed or failed.
# Usage: tools/test.sh [preset...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/ensure-deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(linux linux-asan linux-tsan fuzz mingw-x64 mingw-x86)

tested=()
wine_retries() {
    local preset log count total=0 wine=
    for preset in "${tested[@]}"; do
        log="build/$preset/wine-retries.log"
        [[ -e "$log" ]] && wine=1
        [[ -s "$log" ]] || continue
        count=$(grep -c '^--- ' "$log")
        total=$((total + count))
        echo "=== $preset: $count tries under Wine met a Wine fault ($log)"
        cat "$log"
    done
    if [[ -n "$wine" && $total -eq 0 ]]; then
        echo "=== Wine retries: none"
    fi
}
trap wine_retries EXIT

for preset in "${presets[@]}"; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # The Wine session's start begins the log anew; a run that never got that far has none.
    rm -f "build/$preset/wine-retries.log"
    tested+=("$preset")
    ctest --preset "$preset" -j "$(nproc)"
done
trap - EXIT
wine_retries
echo "=== all test presets passed: ${presets[*]}"
