#!/bin/sh
# The vector path's functions keep their 512-bit and 256-bit registers off the stack: a spill
# there would leave key-derived table bytes in memory that nothing wipes, and under mingw-w64,
# which cannot align the stack for them, an aligned spill would fault on Windows.
set -eu
objdump=$1
binary=$2
listing=$("$objdump" -d --no-show-raw-insn "$binary" |
    awk '/^[0-9a-f]+ <.*vbmi.*>:$/ { inside = 1; print; next } /^$/ { inside = 0 } inside')
functions=$(printf '%s\n' "$listing" | grep -c '>:$' || true)
if [ "$functions" -eq 0 ]; then
    echo "no vector path function found in $binary"
    exit 1
fi
spills=$(printf '%s\n' "$listing" | grep -E '[yz]mm[0-9]+' | grep -E '\(%[re]?(sp|bp)[),]' || true)
if [ -n "$spills" ]; then
    echo "vector registers to or from the stack:"
    printf '%s\n' "$spills"
    exit 1
fi
echo "$functions vector path functions, no vector register on the stack"
