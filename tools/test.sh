#!/usr/bin/env bash
# The whole test suite: first (lint) that every C and C++ file is laid out as .clang-format
# says, then the Linux library (plain and under valgrind memcheck, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer), each fuzz target for
# a bounded time, both Windows DLLs under Wine, and (release) the packages that
# tools/release.sh makes, each used from its archive as its users use it. It ends with every
# run that Wine's own faults made the Wine runner try again (cmake/wine.cmake), passed or failed.
# Usage: tools/test.sh [stage...]   (a preset, lint or release; default: every stage)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/ensure-deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(lint linux linux-asan linux-tsan fuzz mingw-x64 mingw-x86 release)

# Each drifted file with the change clang-format would make. tests/data holds machine-tool
# programs in a dialect whose files end in .h: data, not C.
lint() {
    local file drifted=()
    while IFS= read -r -d '' file; do
        clang-format-14 --dry-run --Werror "$file" 2>/dev/null && continue
        drifted+=("$file")
        diff -u "$file" <(clang-format-14 "$file") || true
    done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' \
             ':!:tests/data/')
    if [[ ${#drifted[@]} -gt 0 ]]; then
        echo "Not laid out as .clang-format says (clang-format-14 -i FILE mends it):" >&2
        printf '  %s\n' "${drifted[@]}" >&2
        return 1
    fi
}

logs=()
wine_retries() {
    local log count total=0 wine=
    for log in "${logs[@]}"; do
        [[ -e "$log" ]] && wine=1
        [[ -s "$log" ]] || continue
        count=$(grep -c '^--- ' "$log")
        total=$((total + count))
        echo "=== $count tries under Wine met a Wine fault ($log)"
        cat "$log"
    done
    if [[ -n "$wine" && $total -eq 0 ]]; then
        echo "=== Wine retries: none"
    fi
}
trap wine_retries EXIT

for preset in "${presets[@]}"; do
    echo "=== $preset"
    if [[ $preset == lint ]]; then
        lint
        continue
    fi
    if [[ $preset == release ]]; then
        # As a user may run it: from another folder, into a relative output folder holding
        # files of its own and a stale SHA256SUMS (release_unpack checks the new one), under a
        # umask that would leave every file writable by all (release_modes checks the modes).
        out=build/release/out
        mkdir -p "$out/VarnelEncrypt-old"
        echo "the user's own" >"$out/VarnelEncrypt-notes.txt"
        echo stale >"$out/SHA256SUMS"
        (cd build && umask 0000 && ../tools/release.sh release/out)
        [[ "$(cat "$out/VarnelEncrypt-notes.txt")" == "the user's own" && -d "$out/VarnelEncrypt-old" ]] ||
            { echo "release.sh removed what the user had in its output folder" >&2; exit 1; }
        cmake -S tests/release -B build/release-tests -DVARNEL_RELEASE_DIR=build/release/out >/dev/null
        # The Wine session's start begins the log anew; a run that never got that far has none.
        rm -f build/release-tests/wine-retries.log
        logs+=(build/release-tests/wine-retries.log)
        ctest --test-dir build/release-tests -j "$(nproc)" --output-on-failure --timeout 300
        continue
    fi
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    rm -f "build/$preset/wine-retries.log"
    logs+=("build/$preset/wine-retries.log")
    ctest --preset "$preset" -j "$(nproc)"
done
trap - EXIT
wine_retries
echo "=== all test presets passed: ${presets[*]}"
