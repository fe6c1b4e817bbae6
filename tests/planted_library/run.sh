#!/bin/sh
# The tool run in a folder that holds a library under the name of one it links, as root may
# run it in a folder that others write in: the loader must not take that library.
# Usage: run.sh TOOL PLANTED_LIBRARY WORK_FOLDER
set -eu
tool=$(realpath "$1")
planted=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cp "$planted" "$work/libgcc_s.so.1"
ran=$work/planted-library-ran

# The case shows something only when the tool links the library, and the stand-in runs its
# code when the loader does take it.
readelf -d "$tool" | grep -q 'NEEDED.*\[libgcc_s\.so\.1\]' ||
    { echo "FAILED: $tool does not link libgcc_s.so.1, so the case shows nothing"; exit 1; }
(cd "$work" && LD_LIBRARY_PATH=$work "$tool" version >/dev/null 2>&1) || true
[ -e "$ran" ] || { echo "FAILED: the planted library runs no code even when loaded"; exit 1; }
rm -f "$ran"

status=0
(cd "$work" && "$tool" version) >"$work/output.txt" 2>&1 || status=$?
cat "$work/output.txt"
[ ! -e "$ran" ] || { echo "FAILED: the tool loaded $work/libgcc_s.so.1 from its current folder"; exit 1; }
[ "$status" -eq 0 ] || { echo "FAILED: the tool ended with status $status"; exit 1; }
echo "the tool ran and left the library in its current folder alone"
