#!/usr/bin/env bash
# The whole test suite: the Linux library (plain and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and both Windows DLLs under Wine.
# Usage: tools/test.sh [preset...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/ensure-deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(linux linux-asan mingw-x64 mingw-x86)

for preset in "${presets[@]}"; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done
echo "=== all test presets passed: ${presets[*]}"
