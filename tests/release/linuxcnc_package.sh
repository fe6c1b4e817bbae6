#!/usr/bin/env bash
# The LinuxCNC plugin's package as dpkg would lay it out beside the library's package: its files,
# its dependencies, a RUNPATH that finds the library from where it lies, and the plugin at
# work in LinuxCNC's own preview parser on a program encrypted by the package's varnelcrypt.
# The environment names the folders (tests/release/CMakeLists.txt).
set -euo pipefail
: "${VARNEL_RELEASE_DIR:?}" "${VARNEL_VERSION:?}" "${VARNEL_REPO:?}" "${VARNEL_TESTS_DIR:?}"
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
package=$VARNEL_RELEASE_DIR/varnelencrypt-linuxcnc_${VARNEL_VERSION}_amd64.deb
# Apart from run.sh's folders, which its tests running alongside remove and make anew.
root=$VARNEL_TESTS_DIR/linuxcnc-package/root
work=$VARNEL_TESTS_DIR/linuxcnc-package/work
rm -rf "$root" "$work"
mkdir -p "$root" "$work"
grep -q " ${package##*/}\$" "$VARNEL_RELEASE_DIR/SHA256SUMS" || fail "${package##*/} is not in SHA256SUMS"
dpkg-deb -x "$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb" "$root"
dpkg-deb -x "$package" "$root"

plugin=$root/usr/lib/varnelencrypt/linuxcnc/varnel_interp.so
for path in "$plugin" "$root/usr/lib/varnelencrypt/linuxcnc/varnel_axis.py" \
    "$root/usr/share/doc/varnelencrypt-linuxcnc/copyright"; do
    [[ -f "$path" ]] || fail "the package lacks ${path#"$root"}"
done
grep -q "GPL-2.0-or-later" "$root/usr/share/doc/varnelencrypt-linuxcnc/copyright" || fail "its licence"
depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
for wanted in "varnelencrypt (= $VARNEL_VERSION)" "linuxcnc-uspace (>=" "linuxcnc-uspace (<< 2.10)" libc6; do
    [[ "$depends" == *"$wanted"* ]] || fail "Depends lacks $wanted"
done
! readelf -S "$plugin" | grep -q '\.debug_info' || fail "the plugin keeps debug information"

runpath=$(readelf -d "$plugin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ "$runpath" == "\$ORIGIN/../../$multiarch:\$ORIGIN" ]] || fail "RUNPATH is '$runpath'"
found=$(ldd "$plugin" | sed -n 's/^\s*libVarnelEncrypt.so => \(\S*\).*/\1/p')
[[ -n "$found" && "$(realpath "$found")" == "$root/usr/lib/$multiarch/libVarnelEncrypt.so" ]] ||
    fail "the plugin loads libVarnelEncrypt.so from '$found'"

# A program through the plugin, as AXIS's preview reads it; the key from [VARNEL]KEY_FILE.
head -c 24 /dev/urandom | base64 >"$work/key"
chmod 0600 "$work/key"
printf '[VARNEL]\nKEY_FILE = %s\n' "$work/key" >"$work/machine.ini"
: >"$work/machine.var"
"$root/usr/bin/varnelcrypt" encode --quiet --key-file "$work/key" \
    "$VARNEL_REPO/integrations/linuxcnc/sim/programs/varnel_relative.ngc" "$work/relative.ngc.enc"
(cd "$work" && INI_FILE_NAME=$work/machine.ini PYTHONPATH=$VARNEL_REPO/integrations/linuxcnc \
    /usr/bin/python3 - "$work/relative.ngc.enc" "$plugin" "$work/machine.var" <<'PYTHON'
import sys

import gcode
from preview_canon import PreviewCanon

canon = PreviewCanon(sys.argv[3])
result, line = gcode.parse(sys.argv[1], canon, [], sys.argv[2])
feeds = [[round(value * 25.4, 3) for value in segment[2][:3]] for segment in canon.feed]
print("result", result, "feeds", feeds)
assert result <= gcode.MIN_ERROR, gcode.strerror(result)
assert feeds == [[5.0, -5.0, 0.0], [5.0, -5.0, -1.0]], feeds
PYTHON
) || fail "the plugin did not run the encrypted program"
echo "the LinuxCNC plugin package works from where dpkg puts it"
