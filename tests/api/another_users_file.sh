#!/bin/sh
# Makes PATH a file of another user's (user 65534), for the dump tests under Wine, where a
# Windows program cannot give a file away. Only root can; anyone else gets no file, and the
# test names the case it could not try.
set -eu
path=$1
mkdir -p "$(dirname "$path")"
rm -f "$path"
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: no file of another user's made"
    exit 0
fi
printf "another user's own\n" >"$path"
chown 65534:65534 "$path"
echo "made $path, owned by user 65534"
