#!/usr/bin/env bash
# The whole test suite: the Linux library (plain and under valgrind memcheck, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer), each fuzz target for
# a bounded time, and both Windows DLLs under Wine.
# Usage: tools/test.sh [preset...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/ensure-deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(linux linux-asan linux-tsan fuzz mingw-x64 mingw-x86)

for preset in "${presets[@]}"; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done
echo "=== all test presets passed: ${presets[*]}"
