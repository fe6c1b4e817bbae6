#!/usr/bin/env bash
# Builds the release from scratch: the Linux library (against a Debian 11 root, made once in
# build/debian11-root) and both Windows DLLs, each with varnelcrypt, and writes into one folder
# what host developers and operators download:
#   VarnelEncrypt-<version>-windows.zip           header, .def, x86/ and x64/, bindings, README
#   VarnelEncrypt-<version>-linux-x86_64.tar.gz    a relocatable prefix: bin, lib, include, share
#   varnelencrypt_<version>_amd64.deb              the same, where Debian puts it
#   varnelencrypt-linuxcnc_<version>_amd64.deb     the LinuxCNC plugin (integrations/linuxcnc)
#   varnelencrypt-<library version>-py3-none-{manylinux_2_31_x86_64,win32,win_amd64}.whl
#                                                  the Python binding with the library inside
#   VarnelEncrypt-<version>-debug-symbols.tar.gz   the debug information the binaries lost
#   SHA256SUMS
# Usage: tools/release.sh [OUTPUT_FOLDER]   (default build/release/out)
# Everything is built in build/release first; only then are these files moved into the output
# folder, replacing files of the same names. Nothing else there is touched.
set -euo pipefail
# The packages' modes must not follow the builder's: under 0002 or 0000 they came out group- or
# world-writable, and dpkg-deb refused a DEBIAN folder of 0777.
umask 022
# A relative output folder is the caller's, so resolved before the cd.
out=${1:+$(realpath -m -- "$1")}
cd "$(dirname "$0")/.."
source_dir=$(pwd)

work=build/release
work_path=$(realpath -m "$work")
out=${out:-$work_path/out}
# The work folder is wiped below, all but the default output folder; any other output folder in
# it would go with it, or mix with the build's own files.
case $out/ in
"$work_path"/out/) ;;
"$work_path"/*)
    echo "release.sh: $out lies in the work folder $work_path; give another output folder" >&2
    exit 1
    ;;
esac
[[ ! -e "$out" || -d "$out" ]] || { echo "release.sh: $out is not a folder" >&2; exit 1; }
tools/ensure-deps.sh
# Outside the work folder, which each run wipes: made once, then kept.
debian11_root=$source_dir/build/debian11-root
tools/release/debian11-root.sh "$debian11_root"

# The release's version names the packages and is varnelcrypt's; the library keeps its own, the
# one get_version reports, which also versions the Python package (as its setup.py says).
version=$(sed -n 's/^#define VARNEL_RELEASE_VERSION \([0-9]*\), \([0-9]*\), \([0-9]*\)$/\1.\2.\3/p' \
    cli/release_version.h)
[[ -n "$version" ]] || { echo "release.sh: no VARNEL_RELEASE_VERSION in cli/release_version.h" >&2; exit 1; }
library_version=$(sed -n 's/^#define VARNEL_FILE_VERSION \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\)$/\1.\2.\3.\4/p' \
    src/api/library_version.h)
[[ -n "$library_version" ]] || { echo "release.sh: no VARNEL_FILE_VERSION in library_version.h" >&2; exit 1; }
# Archive entries carry the time of the last commit, not of the build.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
echo "=== VarnelEncrypt $version (library $library_version) into $out"

# The default output folder stays: like any other, it keeps all that is not this release's.
[[ ! -d "$work" ]] || find "$work" -mindepth 1 -maxdepth 1 ! -path "$work/out" -exec rm -rf {} +
# The finished files, until all of them are there.
dist=$work_path/dist
mkdir -p "$dist"
artifacts=("VarnelEncrypt-$version-debug-symbols.tar.gz" "VarnelEncrypt-$version-linux-x86_64.tar.gz"
    "VarnelEncrypt-$version-windows.zip" "varnelencrypt_${version}_amd64.deb")

# Usage: configure_and_build NAME [TARGET...] -- [CMAKE_ARGUMENT...]
configure_and_build() {
    local name=$1 targets=(VarnelEncrypt varnelcrypt)
    shift
    while [[ $1 != -- ]]; do
        targets+=("$1")
        shift
    done
    shift
    cmake -S . -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVARNEL_WARNINGS_AS_ERRORS=ON -DVARNEL_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$work/$name" --target "${targets[@]}" | tail -n 1
}

# Another install layout of a built tree; the tool is linked again with that layout's RUNPATH.
relayout() {
    local name=$1
    shift
    cmake -S . -B "$work/$name" "$@" >/dev/null
    cmake --build "$work/$name" --target VarnelEncrypt varnelcrypt >/dev/null
}

# Moves each binary's debug information into the symbols folder and strips the binary.
split_debug() {
    local objcopy=$1 symbols=$2
    shift 2
    mkdir -p "$symbols"
    for binary in "$@"; do
        local debug
        debug="$symbols/$(basename "$binary").debug"
        "$objcopy" --only-keep-debug "$binary" "$debug"
        "$objcopy" --strip-all --add-gnu-debuglink="$debug" "$binary"
    done
}

# The Python package's files as they are installed, with the version they carry.
python_package() {
    local destination=$1
    mkdir -p "$destination"
    cp python/varnelencrypt/*.py python/varnelencrypt/py.typed "$destination/"
    echo "$library_version" >"$destination/VERSION"
}

bindings() {
    local destination=$1
    mkdir -p "$destination"
    cp -r bindings/csharp bindings/pascal bindings/vba "$destination/"
    mkdir -p "$destination/python"
    cp python/pyproject.toml python/setup.py python/README.md "$destination/python/"
    python_package "$destination/python/varnelencrypt"
}

# Usage: wheel PLATFORM LIBRARY; prints the wheel's path in the finished files.
wheel() {
    python3 tools/release/make_wheel.py "$1" "$2" "$library_version" "$dist"
}

# A package's README with this release's versions.
readme() { sed -e "s/@VERSION@/$version/g" -e "s/@LIBRARY_VERSION@/$library_version/g" "$1"; }

# Windows line ends for what Windows tools open: Notepad, the VBA editor's import.
crlf() { sed -i 's/\r$//; s/$/\r/' "$@"; }

stamp() { find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

# A copied file keeps its own mode, whatever the umask: folders and executables 0755, the rest
# 0644. 00755 clears a set-group-ID bit that a folder took from its parent.
normalise() {
    find "$@" -type d -exec chmod 00755 {} +
    find "$@" -type f -perm /111 -exec chmod 0755 {} +
    find "$@" -type f ! -perm /111 -exec chmod 0644 {} +
}

# The operator's manual: the man page, and its text as every package's README-operator.txt.
sed "s/@VARNELCRYPT_VERSION@/$version/" cli/varnelcrypt.1.in >"$work/varnelcrypt.1"
operator_readme=$work/README-operator.txt
groff -man -Tascii -rLL=78n -P-cbou "$work/varnelcrypt.1" >"$operator_readme"

echo "=== Windows DLLs"
windows=$work/stage/VarnelEncrypt-$version-windows
mkdir -p "$windows/include"
cp include/VarnelEncrypt.h "$windows/include/"
cp src/api/VarnelEncrypt.def "$windows/"
for arch in x86 x64; do
    case $arch in
    x86) triple=i686-w64-mingw32 toolchain=mingw-i686 machine=i386 extra=(VarnelEncryptVB) ;;
    x64) triple=x86_64-w64-mingw32 toolchain=mingw-x86_64 machine=i386:x86-64 extra=() ;;
    esac
    configure_and_build "mingw-$arch" "${extra[@]}" -- \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain.cmake"
    cmake --install "$work/mingw-$arch" --prefix "$work/install-$arch" >/dev/null
    folder=$windows/$arch
    mkdir -p "$folder"
    cp "$work/install-$arch/bin/VarnelEncrypt.dll" "$work/install-$arch/bin/varnelcrypt.exe" "$folder/"
    cp "$work/install-$arch/lib/VarnelEncrypt.dll.a" "$folder/libVarnelEncrypt.dll.a"
    binaries=("$folder/VarnelEncrypt.dll" "$folder/varnelcrypt.exe")
    if [[ $arch == x86 ]]; then
        # 32-bit VBA's stdcall route to the same DLL.
        cp "$work/install-$arch/bin/VarnelEncryptVB.dll" src/vb/VarnelEncryptVB.def "$folder/"
        cp "$work/install-$arch/lib/VarnelEncryptVB.dll.a" "$folder/libVarnelEncryptVB.dll.a"
        binaries+=("$folder/VarnelEncryptVB.dll")
        llvm-dlltool -m "$machine" -k -d src/vb/VarnelEncryptVB.def -l "$folder/VarnelEncryptVB.lib"
    fi
    split_debug "$triple-objcopy" "$work/symbols/windows-$arch" "${binaries[@]}"
    # Microsoft's linker wants an import library of its own kind, made from the export list.
    llvm-dlltool -m "$machine" -d src/api/VarnelEncrypt.def -l "$folder/VarnelEncrypt.lib"
done
bindings "$windows/bindings"
# The wheels also lie in the zip, so that pip picks the interpreter's from its folder.
for arch in x86 x64; do
    case $arch in
    x86) platform=win32 ;;
    x64) platform=win_amd64 ;;
    esac
    made=$(wheel "$platform" "$windows/$arch/VarnelEncrypt.dll")
    cp "$made" "$windows/bindings/python/"
    artifacts+=("$(basename "$made")")
done
readme tools/release/README-windows.txt >"$windows/README.txt"
cp "$operator_readme" "$windows/"
crlf "$windows/README.txt" "$windows/README-operator.txt" "$windows"/bindings/vba/*.bas
(cd "$windows" && find . -type f ! -name SHA256SUMS | sort | sed 's|^\./||' |
    xargs sha256sum >SHA256SUMS)
normalise "$windows"
stamp "$windows"
(cd "$work/stage" && find "$(basename "$windows")" | sort |
    zip -X -q -@ "$dist/VarnelEncrypt-$version-windows.zip")

echo "=== Linux library"
# Built against Debian 11's libraries, so that it runs on glibc 2.31 and later; the tool carries
# its C++ runtime.
configure_and_build linux -- -DCMAKE_TOOLCHAIN_FILE="$source_dir/tools/release/debian11.cmake" \
    -DVARNEL_DEBIAN11_ROOT="$debian11_root" "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc"
linux=$work/stage/VarnelEncrypt-$version-linux-x86_64
# A relocatable prefix: varnelcrypt and the pkg-config file find the rest relative to themselves.
relayout linux -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib -DVARNEL_RELOCATABLE_PKGCONFIG=ON
cmake --install "$work/linux" --prefix "$linux" >/dev/null
split_debug objcopy "$work/symbols/linux-x86_64" \
    "$linux/lib/libVarnelEncrypt.so" "$linux/bin/varnelcrypt"
bindings "$linux/share/varnelencrypt/bindings"
# For glibc 2.31 and later, as the library is built.
made=$(wheel manylinux_2_31_x86_64 "$linux/lib/libVarnelEncrypt.so")
cp "$made" "$linux/share/varnelencrypt/bindings/python/"
artifacts+=("$(basename "$made")")
readme tools/release/README-linux.txt >"$linux/README.txt"
cp "$operator_readme" "$linux/"
normalise "$linux"
stamp "$linux"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work/stage" -cf - "$(basename "$linux")" |
    gzip -n9 >"$dist/VarnelEncrypt-$version-linux-x86_64.tar.gz"

echo "=== Debian package"
deb=$work/stage/deb
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The package's files never move: a fixed prefix lets pkg-config leave out the system folders.
relayout linux -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DVARNEL_RELOCATABLE_PKGCONFIG=OFF
DESTDIR=$deb cmake --install "$work/linux" >/dev/null
# The archive's stripped library; varnelcrypt differs from the archive's by its RUNPATH.
cp "$linux/lib/libVarnelEncrypt.so" "$deb/usr/lib/$multiarch/"
split_debug objcopy "$work/symbols/linux-x86_64-deb" "$deb/usr/bin/varnelcrypt"
mkdir -p "$deb/usr/share/varnelencrypt"
python_package "$deb/usr/lib/python3/dist-packages/varnelencrypt"
bindings "$deb/usr/share/varnelencrypt/bindings"
rm -rf "$deb/usr/share/varnelencrypt/bindings/python"
gzip -9n "$deb/usr/share/man/man1/varnelcrypt.1"
doc=$deb/usr/share/doc/varnelencrypt
mkdir -p "$doc"
cp "$operator_readme" "$doc/"
# The years the history spans; the licence and the maintainer's address are the owners' to give.
last_year=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
first_year=$(git log --reverse --format=%cd --date=format:%Y 2>/dev/null | sed -n 1p)
years=${first_year:-$last_year}
[[ $years == "$last_year" ]] || years=$years-$last_year
sed "s/@YEARS@/$years/" tools/release/copyright >"$doc/copyright"
maintainer=$(sed -n 's/^Maintainer: //p' tools/release/debian-control)
sed -e "s/@VERSION@/$version/g" -e "s/@LIBRARY_VERSION@/$library_version/" \
    -e "s/@MAINTAINER@/$maintainer/" -e "s/@DATE@/$(date -u -R -d "@$SOURCE_DATE_EPOCH")/" \
    tools/release/debian-changelog | gzip -9n >"$doc/changelog.gz"
mkdir -p "$deb/DEBIAN"
# dpkg-shlibdeps reads the package's name from a control file in the folder it runs in.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: varnelencrypt\n\nPackage: varnelencrypt\nArchitecture: any\n' \
    >"$work/shlibdeps/debian/control"
deb_root=$(realpath "$deb")
depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -e"$deb_root/usr/lib/$multiarch/libVarnelEncrypt.so" \
    -e"$deb_root/usr/bin/varnelcrypt" | sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "release.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$deb" | cut -f1)/" \
    tools/release/debian-control >"$deb/DEBIAN/control"
# The library lands in a folder of the dynamic linker's cache.
echo "activate-noawait ldconfig" >"$deb/DEBIAN/triggers"
# Python writes byte code beside the binding when root imports it; dpkg knows nothing of it and
# would leave the folder, which python3 then still imports as an empty namespace package.
# A fixed path: py3clean comes with python3, which the package only suggests.
cat >"$deb/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
rm -rf /usr/lib/python3/dist-packages/varnelencrypt/__pycache__
PRERM
chmod 0755 "$deb/DEBIAN/prerm"
(cd "$deb" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
normalise "$deb"
stamp "$deb"
dpkg-deb --root-owner-group -Zxz --build "$deb" "$dist/varnelencrypt_${version}_amd64.deb" >/dev/null

echo "=== LinuxCNC plugin package"
# varnelencrypt-linuxcnc, GPL-2.0-or-later (integrations/linuxcnc/LICENSE): the interpreter plugin
# from the library's tree in its Debian layout, where it finds the library relative to itself.
lcnc=$work/stage/deb-linuxcnc
lcnc_deb="varnelencrypt-linuxcnc_${version}_amd64.deb"
# Built natively, not against the Debian 11 root: it is for LinuxCNC 2.9, whose headers and
# interpreter are this system's.
configure_and_build linuxcnc varnel_interp -- -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$multiarch"
DESTDIR=$lcnc cmake --install "$work/linuxcnc" --component linuxcnc >/dev/null
split_debug objcopy "$work/symbols/linuxcnc" "$lcnc/usr/lib/varnelencrypt/linuxcnc/varnel_interp.so"
mkdir -p "$lcnc/usr/share/doc/varnelencrypt-linuxcnc" "$lcnc/DEBIAN" "$work/shlibdeps-linuxcnc/debian"
sed "s/^Copyright: /Copyright: $years /" integrations/linuxcnc/LICENSE \
    >"$lcnc/usr/share/doc/varnelencrypt-linuxcnc/copyright"
sed -e "s/@VERSION@/$version/g" -e "s/@MAINTAINER@/$maintainer/" \
    -e "s/@DATE@/$(date -u -R -d "@$SOURCE_DATE_EPOCH")/" integrations/linuxcnc/debian-changelog |
    gzip -9n >"$lcnc/usr/share/doc/varnelencrypt-linuxcnc/changelog.gz"
# The key service (varnelcrypt serve, of the library's package): its units, its settings and its
# user, made by postinst. Here rather than beside the tool: only LinuxCNC's plugin asks it, and a
# DNC server that installs the tool needs no user and no socket of it.
mkdir -p "$lcnc/lib/systemd/system" "$lcnc/etc/default"
cp integrations/linuxcnc/systemd/varnelcrypt-serve.service integrations/linuxcnc/systemd/varnelcrypt-serve.socket \
    "$lcnc/lib/systemd/system/"
cp integrations/linuxcnc/systemd/varnelcrypt-serve.default "$lcnc/etc/default/varnelcrypt-serve"
cp integrations/linuxcnc/systemd/postinst integrations/linuxcnc/systemd/prerm \
    integrations/linuxcnc/systemd/postrm "$lcnc/DEBIAN/"
echo /etc/default/varnelcrypt-serve >"$lcnc/DEBIAN/conffiles"
printf 'Source: varnelencrypt\n\nPackage: varnelencrypt-linuxcnc\nArchitecture: any\n' \
    >"$work/shlibdeps-linuxcnc/debian/control"
lcnc_root=$(realpath "$lcnc")
# The library comes from the varnelencrypt package, named in the control file.
lcnc_depends=$(cd "$work/shlibdeps-linuxcnc" && dpkg-shlibdeps -O --ignore-missing-info \
    -l"$deb_root/usr/lib/$multiarch" -e"$lcnc_root/usr/lib/varnelencrypt/linuxcnc/varnel_interp.so" |
    sed -n 's/^shlibs:Depends=//p')
[[ "$lcnc_depends" == *linuxcnc-uspace* ]] || { echo "release.sh: no LinuxCNC dependency found" >&2; exit 1; }
sed -e "s/@VERSION@/$version/g" -e "s/@DEPENDS@/$lcnc_depends/" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$lcnc" | cut -f1)/" \
    integrations/linuxcnc/debian-control >"$lcnc/DEBIAN/control"
(cd "$lcnc" && find usr lib -type f | sort | xargs md5sum >DEBIAN/md5sums)
normalise "$lcnc"
stamp "$lcnc"
dpkg-deb --root-owner-group -Zxz --build "$lcnc" "$dist/$lcnc_deb" >/dev/null
artifacts+=("$lcnc_deb")

echo "=== Debug symbols"
normalise "$work/symbols"
stamp "$work/symbols"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work" -cf - symbols |
    gzip -n9 >"$dist/VarnelEncrypt-$version-debug-symbols.tar.gz"

(cd "$dist" && sha256sum "${artifacts[@]}" >SHA256SUMS)
artifacts+=(SHA256SUMS)

mkdir -p "$out"
for name in "${artifacts[@]}"; do
    # mv cannot replace a folder; better to stop before moving any file than halfway.
    [[ ! -d "$out/$name" || -L "$out/$name" ]] || { echo "release.sh: $out/$name is a folder" >&2; exit 1; }
done
for name in "${artifacts[@]}"; do
    mv -fT "$dist/$name" "$out/$name"
done
echo "=== release $version written:"
(cd "$out" && ls -l "${artifacts[@]}")
