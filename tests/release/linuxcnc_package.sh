#!/usr/bin/env bash
# The LinuxCNC plugin's package as dpkg would lay it out beside the library's package: its files,
# its dependencies, the key service's units as systemd checks them, lintian's findings, a RUNPATH
# that finds the library from where it lies, and the plugin at work in LinuxCNC's own preview
# parser on a program encrypted by the package's varnelcrypt, with the key from a file and from
# the package's key service.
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
units=$root/lib/systemd/system
for path in "$plugin" "$root/usr/lib/varnelencrypt/linuxcnc/varnel_axis.py" \
    "$root/usr/share/doc/varnelencrypt-linuxcnc/copyright" "$units/varnelcrypt-serve.service" \
    "$units/varnelcrypt-serve.socket" "$root/etc/default/varnelcrypt-serve"; do
    [[ -f "$path" ]] || fail "the package lacks ${path#"$root"}"
done
grep -q "GPL-2.0-or-later" "$root/usr/share/doc/varnelencrypt-linuxcnc/copyright" || fail "its licence"
depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
for wanted in "varnelencrypt (= $VARNEL_VERSION)" "linuxcnc-uspace (>=" "linuxcnc-uspace (<< 2.10)" libc6 adduser; do
    [[ "$depends" == *"$wanted"* ]] || fail "Depends lacks $wanted"
done
dpkg-deb --ctrl-tarfile "$package" | tar -xO ./conffiles | grep -qx /etc/default/varnelcrypt-serve ||
    fail "/etc/default/varnelcrypt-serve is no conffile"
dpkg-deb --ctrl-tarfile "$package" | tar -xO ./postinst | grep -q "adduser --system .* varnelkey" ||
    fail "postinst makes no user varnelkey"
# systemd's own check of the units, the service's command pointed at the package's tool.
mkdir -p "$work/units"
sed "s|^ExecStart=/usr/bin/varnelcrypt |ExecStart=$root/usr/bin/varnelcrypt |" \
    "$units/varnelcrypt-serve.service" >"$work/units/varnelcrypt-serve.service"
cp "$units/varnelcrypt-serve.socket" "$work/units/"
systemd-analyze verify --man=no "$work/units/varnelcrypt-serve.socket" "$work/units/varnelcrypt-serve.service" ||
    fail "systemd-analyze verify of the key service's units"
# lintian finds nothing in the package that is the project's to mend. The maintainer's address
# is the owners' to give.
status=0
report=$(lintian --tag-display-limit 0 "$package" 2>&1) || status=$?
echo "$report"
[[ $status -ne 1 && $status -le 2 ]] || fail "lintian ended with status $status"
errors=$(grep '^E: ' <<<"$report" | grep -Ev ': bogus-mail-host(-in-debian-changelog)? ') || true
[[ -z "$errors" ]] || fail "lintian: $errors"
! readelf -S "$plugin" | grep -q '\.debug_info' || fail "the plugin keeps debug information"

runpath=$(readelf -d "$plugin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ "$runpath" == "\$ORIGIN/../../$multiarch:\$ORIGIN" ]] || fail "RUNPATH is '$runpath'"
found=$(ldd "$plugin" | sed -n 's/^\s*libVarnelEncrypt.so => \(\S*\).*/\1/p')
[[ -n "$found" && "$(realpath "$found")" == "$root/usr/lib/$multiarch/libVarnelEncrypt.so" ]] ||
    fail "the plugin loads libVarnelEncrypt.so from '$found'"

# A program through the plugin, as AXIS's preview reads it, with the INI file that says where
# the key is.
parse_relative() {
    (cd "$work" && INI_FILE_NAME=$1 PYTHONPATH=$VARNEL_REPO/integrations/linuxcnc \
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
    )
}
head -c 24 /dev/urandom | base64 >"$work/key"
chmod 0600 "$work/key"
printf '[VARNEL]\nKEY_FILE = %s\n' "$work/key" >"$work/machine.ini"
: >"$work/machine.var"
"$root/usr/bin/varnelcrypt" encode --quiet --key-file "$work/key" \
    "$VARNEL_REPO/integrations/linuxcnc/sim/programs/varnel_relative.ngc" "$work/relative.ngc.enc"
parse_relative "$work/machine.ini" || fail "the plugin did not run the encrypted program"

# The same through the package's key service, run as a user of its own for root, the client.
if [[ $(id -u) -ne 0 ]] || ! command -v useradd >/dev/null; then
    echo "the key service is not tried: it needs root and useradd to make its user"
else
    service_user=varnel-pkg-$$
    useradd --system --no-create-home --shell /usr/sbin/nologin "$service_user"
    service=$work/service
    mkdir -p "$service/run"
    chown "$service_user:" "$service/run"
    install -m 0600 -o "$service_user" -g "$service_user" "$work/key" "$service/key"
    setpriv --reuid="$service_user" --regid="$service_user" --clear-groups \
        "$root/usr/bin/varnelcrypt" serve --key-file "$service/key" --socket "$service/run/key.sock" \
        --allow-user root 2>"$service/log" &
    service_pid=$!
    trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" || true; userdel "$service_user"' EXIT
    for _ in $(seq 300); do
        grep -q "listening at" "$service/log" || ! kill -0 "$service_pid" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "listening at" "$service/log" || { cat "$service/log"; fail "the key service did not start"; }
    printf '[VARNEL]\nKEY_SOCKET = %s\n' "$service/run/key.sock" >"$work/service.ini"
    parse_relative "$work/service.ini" ||
        { cat "$service/log"; fail "the plugin did not run the program through the key service"; }
fi
echo "the LinuxCNC plugin package works from where dpkg puts it"
