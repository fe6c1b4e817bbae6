#!/bin/sh
# Starts or ends the Wine session that a test run shares: one server for the build tree's
# prefix, kept until the run ends. Left to itself, Debian's server ends with its last program,
# and a program that starts at that moment loses its connection or never runs.
# Usage: wine-session.sh start|stop BUILD_DIR
set -e
here=$(dirname "$0")
export VARNEL_WINE_BUILD_DIR="$2"
export WINEPREFIX="$2/wine-prefix"
case "$1" in
start)
    # A first session makes the prefix where there is none, and starts a 64-bit and a 32-bit
    # program once: a new prefix finishes its setup in the session after the one that made it,
    # and ends the programs of that session when it does. Then a server that stays. The
    # programs after it bring up the session's services, which inherit their handles: they
    # write to /dev/null rather than to the test runner's pipe, which the services would hold.
    for round in first lasting; do
        "$here/run-under-wine.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1
        "$here/run-under-wine.sh" 'C:\windows\syswow64\cmd.exe' /c exit </dev/null >/dev/null 2>&1
        if [ "$round" = first ]; then
            wineserver -w </dev/null >/dev/null 2>&1 || true
            wineserver -p </dev/null >/dev/null 2>&1
        fi
    done
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
esac
