#!/bin/sh
# Every ELF binary among FILEs (folders searched whole) looks for its libraries only in fixed
# folders: each RPATH and RUNPATH entry is absolute or starts with $ORIGIN. The loader takes an
# empty or relative entry relative to the current folder, where anyone may have put a library.
# With --origin-only, as for what is shipped, each entry starts with $ORIGIN: an absolute one
# names a folder of the build machine.
# Usage: check_runpaths.sh [--origin-only] FILE...
set -eu
origin_only=
if [ "${1:-}" = --origin-only ]; then
    origin_only=1
    shift
fi
[ $# -gt 0 ] || { echo "check_runpaths.sh: no files given" >&2; exit 2; }

elf_magic=$(printf '\177ELF')
checked=0
status=0
while IFS= read -r binary; do
    [ -n "$binary" ] || continue
    [ "$(head -c 4 "$binary" | tr -d '\0')" = "$elf_magic" ] || continue
    dynamic=$(readelf -d "$binary") || { echo "$binary: readelf failed"; status=1; continue; }
    checked=$((checked + 1))
    # "... (RUNPATH)   Library runpath: [a:b]" and the same for RPATH.
    paths=$(printf '%s\n' "$dynamic" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*: \[\(.*\)\]$/\1 \2/p')
    [ -n "$paths" ] || continue
    while read -r kind value; do
        # Appended, so that a trailing colon's empty entry is seen too.
        rest="$value:"
        wrong=
        while [ -n "$rest" ]; do
            entry=${rest%%:*}
            rest=${rest#*:}
            case "$entry" in
            '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) continue ;;
            /*) [ -z "$origin_only" ] && continue ;;
            esac
            case "$wrong" in
            *"'$entry'"*) ;;
            *) wrong="$wrong '$entry'" ;;
            esac
        done
        if [ -n "$wrong" ]; then
            echo "$binary: $kind [$value], entries refused:$wrong"
            status=1
        fi
    done <<EOF
$paths
EOF
done <<EOF
$(find "$@" -type f | sort)
EOF
[ "$checked" -gt 0 ] || { echo "check_runpaths.sh: no ELF binary among $*" >&2; exit 1; }
echo "$checked ELF binaries checked"
exit $status
