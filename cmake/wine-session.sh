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
    # A first program makes the prefix where there is none; then a server that stays. The
    # program after it brings up the session's services, which inherit its handles: it writes
    # to /dev/null rather than to the test runner's pipe, which they would hold open.
    "$here/run-under-wine.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    "$here/run-under-wine.sh" cmd.exe /c exit </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
esac
