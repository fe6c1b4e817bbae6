#!/bin/sh
# Unpacks Debian's linuxcnc-uspace into DIR, once: the tool tests then run AXIS's own filter
# code and LinuxCNC's sample programs from it. Unpacked, not installed: installing would pull
# in a hundred packages. apt checks the package against the archive's signed index.
# Exits 77 (skipped) where apt cannot fetch it.
# Usage: unpack_linuxcnc.sh DIR
set -eu
dir=$1
[ -f "$dir/.unpacked" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch() { (cd "$work" && apt-get download linuxcnc-uspace >/dev/null 2>&1); }
# A fresh machine may have no package lists yet.
if ! fetch && ! { [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1 && fetch; }; then
    echo "unpack_linuxcnc.sh: apt cannot fetch linuxcnc-uspace; its tests are skipped"
    exit 77
fi
rm -rf "$dir"
mkdir -p "$dir"
dpkg-deb -x "$work"/linuxcnc-uspace_*.deb "$dir"
touch "$dir/.unpacked"
echo "unpack_linuxcnc.sh: linuxcnc-uspace unpacked into $dir"
