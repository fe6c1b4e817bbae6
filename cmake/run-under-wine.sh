#!/bin/sh
# Runs a Windows program under Wine with a private prefix inside the build tree, so tests never
# touch the user's own prefix. Drive D: of the prefix is a folder of the build tree.
# The first start creates the prefix; a lock keeps parallel tests from creating it twice.
set -e
build_dir=${VARNEL_WINE_BUILD_DIR:-$(pwd)}
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do
    build_dir=$(dirname "$build_dir")
done
export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
drive_d="$build_dir/wine-drive-d"
(
    flock 9
    if [ ! -f "$WINEPREFIX/.varnel-ready" ]; then
        mkdir -p "$WINEPREFIX" "$drive_d"
        wineboot -i >/dev/null 2>&1 || true
        wineserver -w
        ln -sfn "$drive_d" "$WINEPREFIX/dosdevices/d:"
        touch "$WINEPREFIX/.varnel-ready"
    fi
) 9>"$build_dir/wine-prefix.lock"
exec wine "$@"
