#!/usr/bin/env bash
# Builds the bench preset (-O2, like the shipped library), runs every benchmark with its
# repetitions interleaved, and prints the figures and ratios. Never fails on a figure.
# Usage: tools/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=bulk]
set -euo pipefail
cd "$(dirname "$0")/.."
# OpenSSL is optional for the build, but without it there is no peer to compare with.
VARNEL_DEPS_EXTRA="/usr/include/benchmark/benchmark.h=libbenchmark-dev \
/usr/include/openssl/blowfish.h=libssl-dev" tools/ensure-deps.sh

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
results=build/bench/results.json
# The console report goes to a file; the JSON holds the same figures and the context.
build/bench/bin/varnel_bench \
    --benchmark_repetitions="${VARNEL_BENCH_REPETITIONS:-12}" --benchmark_min_time=0.1 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$results" --benchmark_out_format=json "$@" >build/bench/console.txt 2>&1
python3 tools/bench_ratios.py "$results"
