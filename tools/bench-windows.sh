#!/usr/bin/env bash
# Builds varnel_speed, the standard-library timing program, for both Windows DLLs and runs it
# under Wine, then natively for comparison. Figures only; Google Benchmark and OpenSSL are not
# available to the mingw builds. Build trees: build/<preset>-bench.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in mingw-x64 mingw-x86; do
    dir="build/$preset-bench"
    cmake --preset "$preset" -B "$dir" -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$dir" --target varnel_speed >/dev/null
    echo "=== $preset (under Wine)"
    VARNEL_WINE_BUILD_DIR="$PWD/$dir" cmake/run-under-wine.sh "$dir/bin/varnel_speed.exe"
done
cmake --preset bench >/dev/null
cmake --build --preset bench --target varnel_speed >/dev/null
echo "=== linux (native)"
build/bench/bin/varnel_speed
