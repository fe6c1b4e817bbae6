#!/bin/sh
# The DLL is self-contained: it imports Windows' own DLLs only, no mingw runtime DLL.
set -eu
objdump=$1
dll=$2
imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
status=0
for name in $imports; do
    case "$name" in
    kernel32.dll | msvcrt.dll | version.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *)
        echo "unexpected import: $name"
        status=1
        ;;
    esac
done
echo "imports: $(echo $imports)"
exit $status
