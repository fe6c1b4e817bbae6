#!/bin/sh
# The Wine runner tries a run again only for Wine's own fault signatures, and logs each retry:
# a stand-in for wine plays a given outcome on each try.
# Usage: check_wine_runner.sh RUNNER WORK_DIR
set -eu
runner=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin" "$work/tree"
touch "$work/tree/CMakeCache.txt"
cat >"$work/bin/wine" <<'EOF'
#!/bin/sh
# Plays the outcome named by word N of $FAKE_PLAN on the Nth try.
n=$(($(cat "$FAKE_TRIES" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_TRIES"
set -- $FAKE_PLAN
shift $((n - 1))
case "$1" in
lost) echo "wine client error:2c: read: Connection reset by peer" >&2; exit 1 ;;
silent) exit 0 ;;
quiet) exit 3 ;;
mute) exit 1 ;;
blank) printf '\r\n' >&2; exit 1 ;;
unstarted)
    printf 'Application could not be started, or no application associated with %s\r\n' \
        'the specified file.'
    printf 'ShellExecuteEx failed: Internal error.\r\n'
    exit 1 ;;
told) echo "program: cannot open 'x'" >&2; exit 1 ;;
wrong) echo "[  FAILED  ] try $n"; exit 1 ;;
ok) echo "try $n"; echo "note $n" >&2; exit 0 ;;
esac
EOF
printf '#!/bin/sh\nmkdir -p "$WINEPREFIX/dosdevices"\n' >"$work/bin/wineboot"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/"*

failures=0
# case: name, plan, expects output (0/1; 2: explains its failures in lines that begin with
# "program: "), stdin (null/pipe), status,
# stdout, tries, log lines
check() {
    name=$1 plan=$2 expects=$3 input=$4 want_status=$5 want_out=$6 want_tries=$7 want_log=$8
    rm -f "$work/tries" "$work/tree/wine-retries.log"
    expects_output= explains=
    [ "$expects" = 1 ] && expects_output=1
    [ "$expects" = 2 ] && explains="program: "
    set +e
    if [ "$input" = pipe ]; then
        echo data | env PATH="$work/bin:$PATH" FAKE_PLAN="$plan" FAKE_TRIES="$work/tries" \
            VARNEL_WINE_BUILD_DIR="$work/tree" VARNEL_WINE_TEST="$name" \
            VARNEL_WINE_EXPECTS_OUTPUT="$expects_output" VARNEL_WINE_EXPLAINS_FAILURES="$explains" \
            sh "$runner" program.exe >"$work/out" 2>"$work/err"
    else
        env PATH="$work/bin:$PATH" FAKE_PLAN="$plan" FAKE_TRIES="$work/tries" \
            VARNEL_WINE_BUILD_DIR="$work/tree" VARNEL_WINE_TEST="$name" \
            VARNEL_WINE_EXPECTS_OUTPUT="$expects_output" VARNEL_WINE_EXPLAINS_FAILURES="$explains" \
            sh "$runner" program.exe </dev/null >"$work/out" 2>"$work/err"
    fi
    status=$?
    set -e
    out=$(cat "$work/out")
    tries=$(cat "$work/tries")
    log=$(grep -c '^--- ' "$work/tree/wine-retries.log" 2>/dev/null || true)
    log=${log:-0}
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] ||
       [ "$tries" != "$want_tries" ] || [ "$log" != "$want_log" ]; then
        echo "FAILED $name: status $status, stdout '$out', $tries tries, $log log entries;" \
             "wanted $want_status, '$want_out', $want_tries, $want_log"
        failures=$((failures + 1))
    fi
}

check "lost connection, then a good try" "lost ok" 0 null 0 "try 2" 2 1
check "not started by Wine" "unstarted ok" 0 null 0 "try 2" 2 1
check "silent, from a program that must print" "silent ok" 1 null 0 "try 2" 2 1
check "silent, from a program that may be quiet" "silent ok" 0 null 0 "" 1 0
check "a wrong result" "wrong ok" 1 null 1 "[  FAILED  ] try 1" 1 0
check "a failure with no output" "quiet ok" 1 null 3 "" 1 0
check "status 1 in silence, from a program that explains failures" "mute ok" 2 null 0 "try 2" 2 1
check "status 1 in silence, from any other program" "mute ok" 1 null 1 "" 1 0
check "another status in silence, from a program that explains failures" "quiet ok" 2 null 3 "" 1 0
check "status 1, a blank line, from one that explains failures" "blank ok" 2 null 0 "try 2" 2 1
check "status 1, others' words, from one that explains failures" "wrong ok" 2 null 0 "try 2" 2 1
check "a failure it explained" "told ok" 2 null 1 "" 1 0
check "lost connection every time" "lost lost lost ok" 0 null 1 "" 3 3
check "lost connection, input from a pipe" "lost ok" 0 pipe 1 "" 1 1
check "not started by Wine, input from a pipe" "unstarted ok" 0 pipe 0 "try 2" 2 1

# A retried run passes on only its last try's output, each stream to its own place; the log
# names the test and shows the first failure's output.
check "lost connection, then a good try" "lost ok" 0 null 0 "try 2" 2 1
if [ "$(cat "$work/err")" != "note 2" ]; then
    echo "FAILED: standard error after a retry: '$(cat "$work/err")'"
    failures=$((failures + 1))
fi
if ! grep -q '^--- lost connection, then a good try: \[lost-connection\] on try 1' \
        "$work/tree/wine-retries.log" ||
   ! grep -q 'wine client error:2c: read: Connection reset by peer' "$work/tree/wine-retries.log"; then
    echo "FAILED: the retry log:"
    cat "$work/tree/wine-retries.log"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "wine runner: all cases passed"
