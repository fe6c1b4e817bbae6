#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the demo's key, once, from the system's random source (no key ships with the demo),
# and encrypts the sample programs under it. VARNELCRYPT names another varnelcrypt.
set -eu
cd "$(dirname "$0")"
tool=${VARNELCRYPT:-varnelcrypt}
mkdir -p encrypted
chmod 0700 encrypted
if [ ! -s encrypted/demo.key ]; then
    (umask 077 && head -c 30 /dev/urandom | base64 >encrypted/demo.key.new)
    mv encrypted/demo.key.new encrypted/demo.key
fi
for program in programs/*.ngc; do
    "$tool" encode --quiet --force --key-file encrypted/demo.key "$program" \
        "encrypted/$(basename "$program").enc"
done
