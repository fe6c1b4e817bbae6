#!/usr/bin/env bash
# The whole test suite: the Linux library (plain and under valgrind memcheck, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer), each fuzz target for
# a bounded time, both Windows DLLs under Wine, and (release) the packages that
# tools/release.sh makes, each used from its archive as its users use it.
# Usage: tools/test.sh [preset...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/ensure-deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(linux linux-asan linux-tsan fuzz mingw-x64 mingw-x86 release)

for preset in "${presets[@]}"; do
    echo "=== $preset"
    if [[ $preset == release ]]; then
        tools/release.sh build/release/out
        cmake -S tests/release -B build/release-tests -DVARNEL_RELEASE_DIR=build/release/out >/dev/null
        # Under Wine, as in the Wine presets: a failed or stuck test gets two more tries.
        ctest --test-dir build/release-tests -j "$(nproc)" --output-on-failure --timeout 300 \
            --repeat until-pass:3
        continue
    fi
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j "$(nproc)"
done
echo "=== all test presets passed: ${presets[*]}"
