#!/usr/bin/env bash
# Makes sure the build and test tools are installed. As root on Debian it installs what is
# missing; otherwise it names the missing packages and fails.
# Usage: tools/ensure-deps.sh [linux]   (linux: only what the Linux build needs, for the demo)
set -euo pipefail
scope=${1:-all}
linux_packages=" cmake ninja-build g++ python3 googletest python3-venv python3-setuptools python3-wheel "

# command-or-file  package
requirements=(
    "cmake cmake"
    "ninja ninja-build"
    "g++ g++"
    "clang++ clang"
    "python3 python3"
    "flock util-linux"
    "/usr/src/googletest/CMakeLists.txt googletest"
    "x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix"
    "i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix"
    "/usr/lib/wine/wine64 wine64"
    "/usr/lib/wine/wine wine32:i386"
    "wine wine"
    "valgrind valgrind"
    # The layout check (tools/test.sh lint), in the version whose output .clang-format is held to.
    "clang-format-14 clang-format-14"
    "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev"
    # The release (tools/release.sh) and the tests of its artifacts (tests/release).
    "zip zip"
    "unzip unzip"
    "dpkg-shlibdeps dpkg-dev"
    "pkg-config pkgconf"
    "llvm-dlltool llvm"
    "lld-link lld"
    "mcs mono-mcs"
    "mono mono-runtime"
    "ppcx64 fp-compiler"
    "/usr/share/fpcsrc fpc-source"
    "/usr/lib/python3.11/ensurepip/__init__.py python3-venv"
    "/usr/lib/python3/dist-packages/setuptools/__init__.py python3-setuptools"
    "/usr/lib/python3/dist-packages/wheel/__init__.py python3-wheel"
    # The Python wheel's type hints read as a host developer's checker reads them.
    "mypy mypy"
    # The Linux release is built against a Debian 11 root and its tarball tested inside it.
    "debootstrap debootstrap"
    "unshare util-linux"
    # The man page's text in the packages, the Debian packages' check, and systemd's check of
    # the key service's units.
    "groff groff-base"
    "lintian lintian"
    "systemd-analyze systemd"
    # The LinuxCNC plugin (integrations/linuxcnc) and its tests in LinuxCNC's sim under Xvfb.
    "linuxcnc linuxcnc-uspace"
    "/usr/include/linuxcnc/interp_base.hh linuxcnc-uspace-dev"
    "/usr/include/boost/noncopyable.hpp libboost-dev"
    "Xvfb xvfb"
    "xauth xauth"
)
if [[ "${VARNEL_DEPS_EXTRA:-}" != "" ]]; then
    read -r -a extra <<<"$VARNEL_DEPS_EXTRA"
    for item in "${extra[@]}"; do requirements+=("${item/=/ }"); done
fi

missing=()
for requirement in "${requirements[@]}"; do
    read -r probe package <<<"$requirement"
    if [[ "$scope" == linux && "$linux_packages" != *" $package "* ]]; then
        continue
    fi
    if [[ "$probe" == /* ]]; then
        [[ -e "$probe" ]] && continue
    else
        command -v "$probe" >/dev/null 2>&1 && continue
    fi
    missing+=("$package")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "Installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Recommended packages too: the suite is tested with them (Wine's helpers among them).
apt-get install -y -qq "${missing[@]}" >/dev/null
