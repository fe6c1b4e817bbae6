#!/usr/bin/env bash
# Makes the Debian 11 root that the Linux release is built against (its C and C++ libraries,
# glibc 2.31 and GCC 10's, as the sysroot of debian11.cmake) and that the release tests run the
# tarball in. Made once with debootstrap from Debian's archive and kept; made again only when
# the recipe below changes or an earlier run did not finish.
# Usage: tools/release/debian11-root.sh ROOT   (as root; prints nothing when ROOT is current)
set -euo pipefail
root=${1:?usage: debian11-root.sh ROOT}
mirror=${VARNEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# g++ brings the headers, libstdc++.a and libgcc.a that the tool links statically; python3-venv
# the oldest interpreter and pip the Linux wheel is installed with in the release tests.
recipe="bullseye minbase g++ python3-venv"
[[ "$(cat "$root/.varnel-recipe" 2>/dev/null)" != "$recipe" ]] || exit 0

[[ $(id -u) -eq 0 ]] || { echo "debian11-root.sh: debootstrap needs root" >&2; exit 1; }
echo "=== Debian 11 root in $root (debootstrap from $mirror)"
rm -rf "$root"
mkdir -p "$(dirname "$root")"
# Never an unsigned archive: without a keyring debootstrap would take any Release file.
debootstrap --variant=minbase --include=g++,python3-venv --keyring="$keyring" --force-check-gpg \
    bullseye "$root.partial" "$mirror" >"$(dirname "$root")/debootstrap.log" 2>&1 ||
    { tail -n 20 "$(dirname "$root")/debootstrap.log" >&2; echo "debian11-root.sh: debootstrap failed" >&2; exit 1; }
# The linker, given the root as its sysroot, takes an absolute link as the host's own path.
find "$root.partial/usr/lib" "$root.partial/usr/lib64" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -ms --relative-to="$(dirname "${link#"$root.partial"}")" "$target")" "$link"
    done
# The packages debootstrap fetched are installed; 100 MB less in the build tree.
find "$root.partial/var/cache/apt/archives" -name '*.deb' -delete
echo "$recipe" >"$root.partial/.varnel-recipe"
mv "$root.partial" "$root"
