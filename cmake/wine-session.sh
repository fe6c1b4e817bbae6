#!/bin/sh
# Starts or ends the Wine session that a test run shares: one server for the build tree's
# prefix, kept until the run ends ([server-lifetime] in cmake/wine.cmake). Starting it also
# begins the run's retry log.
# Usage: wine-session.sh start|stop BUILD_DIR
set -e
here=$(dirname "$0")
export VARNEL_WINE_BUILD_DIR="$2"
export WINEPREFIX="$2/wine-prefix"
export VARNEL_WINE_TEST=wine_session_start
case "$1" in
start)
    : >"$2/wine-retries.log"
    # A first session makes the prefix where there is none and runs a 64-bit and a 32-bit
    # program through it ([late-setup]); then a server that stays. The session's first
    # programs write to /dev/null ([inherited-handles]).
    for round in first lasting; do
        "$here/run-under-wine.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1
        "$here/run-under-wine.sh" 'C:\windows\syswow64\cmd.exe' /c exit </dev/null >/dev/null 2>&1
        if [ "$round" = first ]; then
            wineserver -w </dev/null >/dev/null 2>&1 || true
            wineserver -p </dev/null >/dev/null 2>&1
        fi
    done
    # The tests start only once both kinds of program answer in the lasting session.
    for cmd in cmd.exe 'C:\windows\syswow64\cmd.exe'; do
        answer=$(VARNEL_WINE_EXPECTS_OUTPUT=1 "$here/run-under-wine.sh" "$cmd" /c echo ready \
                 </dev/null 2>&1 || true)
        case "$answer" in
        ready*) ;;
        *)
            echo "wine-session.sh: $cmd did not answer in the new session: $answer" >&2
            exit 1
            ;;
        esac
    done
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
esac
