#!/usr/bin/env bash
# The main job, on the sample CNC program shipped in tests/data: builds the library and
# varnelcrypt, encrypts the sample, decrypts a window of it, decrypts it whole and compares,
# decrypts one line given in hexadecimal, and prints the library's version.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
# Shows each command as it runs; the key is in a file, so no command line holds it.
run() {
    printf '$ %s\n' "$*"
    "$@"
}

step "Build tools"
tools/ensure-deps.sh linux
echo "present"

step "Building the library and varnelcrypt (preset linux)"
cmake --preset linux >/dev/null
cmake --build --preset linux --target VarnelEncrypt varnelcrypt | tail -n 1
tool=build/linux/bin/varnelcrypt
work=build/demo
sample=tests/data/sample_program.nc
rm -rf "$work"
mkdir -p "$work"

step "A key for the demo"
# Readable by its owner only, like any key file.
(umask 077 && od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$work/demo.key")
echo "a random key in $work/demo.key; varnelcrypt reads it with --key-file and never prints it"
key=(--key-file "$work/demo.key")

step "Encrypting the sample program"
run "$tool" encode "${key[@]}" "$sample" "$work/sample_program.enc"
echo "$(wc -c <"$sample") bytes of program became $(wc -c <"$work/sample_program.enc") bytes" \
    "(whole 8-byte blocks)"

step "Decrypting a window: 26 bytes from plaintext byte 2, the program's first line"
run "$tool" decode "${key[@]}" --offset 2 --length 26 "$work/sample_program.enc"
echo

step "Decrypting the whole file and comparing it with the original"
run "$tool" decode "${key[@]}" "$work/sample_program.enc" "$work/sample_program.decoded.nc"
run cmp "$sample" "$work/sample_program.decoded.nc"
echo "identical"

step "Decrypting one encrypted line given in hexadecimal"
printf 'N10 G21 G17 G40 G49 G80 G90' >"$work/line.nc"
"$tool" encode "${key[@]}" "$work/line.nc" "$work/line.enc"
hex=$(od -An -v -tx1 "$work/line.enc" | tr -d ' \n')
run "$tool" line "${key[@]}" "$hex"

step "The library's version"
run "$tool" version

printf '\nDemo done; its files are in %s. The whole test suite: tools/test.sh\n' "$work"
