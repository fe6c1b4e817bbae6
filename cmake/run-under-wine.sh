#!/bin/sh
# Runs a Windows program under Wine with a private prefix inside the build tree, so tests never
# touch the user's own prefix. Drive D: of the prefix is a folder of the build tree.
# The first start creates the prefix; a lock keeps parallel tests from creating it twice.
#
# A run that shows the signature of one of Wine's own faults, [lost-connection], [not-started],
# [never-ran] or [silent-failure] (cmake/wine.cmake says what each is), is run
# again, up to three tries in all, and each retry is logged to wine-retries.log in the build
# tree, which tools/test.sh prints.
# The retry lives here rather than in CTest's until-pass: CTest cannot tell Wine's faults from
# a test that fails, and the tool's test runs the tool through this script a hundred times in
# one CTest test. Any other outcome, a wrong result among them, stands as it is.
#
# Each try writes to files that are passed on when it is over, so that a retried try's output
# is never mixed into the next one; and Wine's services, which inherit a program's handles
# ([inherited-handles]), never hold the caller's pipe. A standard input that a try would use
# up (a pipe, a socket, a file) cannot be given to a second try: such runs are retried only
# when the program never started ([not-started]); runs on a terminal go straight to wine.
set -e
build_dir=${VARNEL_WINE_BUILD_DIR:-$(pwd)}
while [ ! -f "$build_dir/CMakeCache.txt" ] && [ "$build_dir" != / ]; do
    build_dir=$(dirname "$build_dir")
done
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    echo "run-under-wine.sh: run it inside a build tree (or set VARNEL_WINE_BUILD_DIR)" >&2
    exit 2
fi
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

# A terminal is met live: what a try showed there, or read from there, cannot be taken back,
# and a prompt must show before the program ends. Such a run is neither captured nor retried.
if [ -t 0 ] || [ -t 1 ] || [ -t 2 ]; then
    exec wine "$@"
fi

retries_log="$build_dir/wine-retries.log"
input_once=
if [ -p /dev/stdin ] || [ -S /dev/stdin ] || [ -f /dev/stdin ]; then
    input_once=1
fi
work=$(mktemp -d)
wine_pid=
pass_on() {
    cat "$work/out"
    cat "$work/err" >&2
}
trap 'rm -rf "$work"' EXIT
# Ended from outside (a test's time limit), the program ends too, and what it wrote is shown.
trap 'if [ -n "$wine_pid" ]; then kill "$wine_pid" 2>/dev/null || true; fi; pass_on; exit 143' \
    TERM INT HUP
# One stream for both where the caller gave one (CTest does), so that they stay interleaved.
one_stream=
errors=$work/err
if [ /proc/$$/fd/1 -ef /proc/$$/fd/2 ]; then
    one_stream=1
    errors=$work/out
fi
if [ -e /proc/$$/fd/0 ]; then
    exec 3<&0
else
    exec 3</dev/null
fi

try=1
while :; do
    : >"$work/out"
    : >"$work/err"
    if [ -n "$one_stream" ]; then
        wine "$@" <&3 >"$work/out" 2>&1 &
    else
        wine "$@" <&3 >"$work/out" 2>"$work/err" &
    fi
    wine_pid=$!
    status=0
    wait "$wine_pid" || status=$?
    wine_pid=
    fault=
    # The program lost its connection to the Wine server: Wine's own message, never ours.
    if grep -q '^wine client error:' "$work/out" "$work/err"; then
        fault=lost-connection
    # Wine's start.exe, which starts every program, could not start this one: its words.
    elif [ "$status" -eq 1 ] && grep -q '^ShellExecuteEx failed' "$work/out" "$work/err"; then
        fault=not-started
    # A program that always prints ended with status 0 and printed nothing: it never ran.
    elif [ -n "${VARNEL_WINE_EXPECTS_OUTPUT:-}" ] && [ "$status" -eq 0 ] &&
         [ ! -s "$work/out" ] && [ ! -s "$work/err" ]; then
        fault=never-ran
    # A program that explains each of its failures on standard error, in a line that begins
    # with VARNEL_WINE_EXPLAINS_FAILURES, ended with status 1 and no such line.
    elif [ -n "${VARNEL_WINE_EXPLAINS_FAILURES:-}" ] && [ "$status" -eq 1 ] &&
         ! awk -v start="$VARNEL_WINE_EXPLAINS_FAILURES" 'index($0, start) == 1 { found = 1 }
                                                        END { exit !found }' "$errors"; then
        fault=silent-failure
    fi
    if [ -z "$fault" ]; then
        break
    fi
    # A program that never started left its standard input as it was.
    tries=3
    if [ -n "$input_once" ] && [ "$fault" != not-started ]; then
        tries=1
    fi
    if [ "$try" -lt "$tries" ]; then
        verdict="run again"
    elif [ "$tries" -eq 1 ]; then
        verdict="not run again: its standard input cannot be given twice"
    else
        verdict="gave up after $tries tries"
    fi
    {
        echo "--- ${VARNEL_WINE_TEST:-(no test)}: [$fault] on try $try, status $status; $verdict"
        echo "    command: $*"
        echo "    its output ($(wc -c <"$work/out") and $(wc -c <"$work/err") bytes; up to 40" \
             "lines of each stream, control characters shown):"
        head -n 40 "$work/out" | cat -v | sed 's/^/    | /'
        head -n 40 "$work/err" | cat -v | sed 's/^/    | /'
    } >"$work/entry"
    (
        flock 8
        cat "$work/entry" >>"$retries_log"
    ) 8>>"$retries_log"
    if [ "$try" -ge "$tries" ]; then
        break
    fi
    try=$((try + 1))
done
pass_on
exit "$status"
