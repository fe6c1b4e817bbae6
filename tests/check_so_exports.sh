#!/bin/sh
# The shared library exports exactly the functions of the export list (the DLL's .def file).
set -eu
expected=$(sed -n 's/^[[:space:]]*\([a-z_]*\)[[:space:]]*@[0-9]*.*/\1/p' "$2" | sort)
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the export list:"
    echo "$actual"
    exit 1
fi
echo "exports: $(echo $actual)"
