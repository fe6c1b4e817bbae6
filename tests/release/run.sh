#!/usr/bin/env bash
# One test of the release: every artifact is taken from the folder tools/release.sh wrote,
# unpacked as its users unpack it, and used from there, never from a build tree.
# Usage: run.sh CASE [ARGUMENTS]; the environment names the folders (tests/release/CMakeLists.txt).
set -euo pipefail
: "${VARNEL_RELEASE_DIR:?}" "${VARNEL_VERSION:?}" "${VARNEL_LIBRARY_VERSION:?}" "${VARNEL_REPO:?}"
: "${VARNEL_TESTS_DIR:?}"
here=$VARNEL_REPO/tests/release
unpacked=$VARNEL_TESTS_DIR/unpacked
windows=$unpacked/windows/VarnelEncrypt-$VARNEL_VERSION-windows
linux=$unpacked/linux/VarnelEncrypt-$VARNEL_VERSION-linux-x86_64
deb_root=$unpacked/deb-root
wheels=("varnelencrypt-$VARNEL_LIBRARY_VERSION-py3-none-manylinux_2_31_x86_64.whl"
    "varnelencrypt-$VARNEL_LIBRARY_VERSION-py3-none-win32.whl"
    "varnelencrypt-$VARNEL_LIBRARY_VERSION-py3-none-win_amd64.whl")
linux_wheel=$VARNEL_RELEASE_DIR/${wheels[0]}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fpc_tools=$VARNEL_TESTS_DIR/fpc

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# A fresh folder for one test, holding the sample program and its known encryption.
work_folder() {
    local folder=$VARNEL_TESTS_DIR/work/$1
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$VARNEL_REPO/tests/data/sample_program.nc" "$VARNEL_REPO/tests/data/sample_program.enc" \
        "$folder/"
    echo "$folder"
}

# The hosts print this line when every check passed; an exit status alone is not enough under
# Wine, where a program that never ran can end with 0.
expect_passed() {
    local output=$1
    cat "$output"
    tr -d '\r' <"$output" | grep -cx 'release host: all checks passed' >/dev/null || fail "the host did not pass"
}

# Windows programs run through the repository's Wine runner, output to a file, not a pipe.
run_windows() {
    local folder=$1
    shift
    (cd "$folder" && VARNEL_WINE_BUILD_DIR=$VARNEL_TESTS_DIR VARNEL_WINE_EXPECTS_OUTPUT=1 \
        "$VARNEL_REPO/cmake/run-under-wine.sh" "$@" </dev/null >"$folder/output.txt" 2>&1) ||
        { cat "$folder/output.txt"; fail "$* ended with status $?"; }
    expect_passed "$folder/output.txt"
}

case_unpack() {
    rm -rf "$unpacked"
    mkdir -p "$unpacked/windows" "$unpacked/linux"
    (cd "$VARNEL_RELEASE_DIR" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS of the release"
    for name in "VarnelEncrypt-$VARNEL_VERSION-windows.zip" "VarnelEncrypt-$VARNEL_VERSION-linux-x86_64.tar.gz" \
        "varnelencrypt_${VARNEL_VERSION}_amd64.deb" "VarnelEncrypt-$VARNEL_VERSION-debug-symbols.tar.gz" \
        "varnelencrypt-linuxcnc_${VARNEL_VERSION}_amd64.deb" "${wheels[@]}"; do
        grep -q " $name\$" "$VARNEL_RELEASE_DIR/SHA256SUMS" || fail "$name is not in SHA256SUMS"
    done
    # The output folder may hold other files, of the user's or of older releases: not listed.
    [[ $(wc -l <"$VARNEL_RELEASE_DIR/SHA256SUMS") -eq 8 ]] || fail "SHA256SUMS lists more than this release"
    unzip -q "$VARNEL_RELEASE_DIR/VarnelEncrypt-$VARNEL_VERSION-windows.zip" -d "$unpacked/windows"
    (cd "$windows" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS inside the zip"
    tar -xzf "$VARNEL_RELEASE_DIR/VarnelEncrypt-$VARNEL_VERSION-linux-x86_64.tar.gz" -C "$unpacked/linux"
    # Into a scratch root: what dpkg -i would put on the system, without touching it.
    dpkg-deb -x "$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb" "$deb_root"
    echo "unpacked into $unpacked"
}

case_contents() {
    local missing=0 path
    for path in include/VarnelEncrypt.h VarnelEncrypt.def README.txt README-operator.txt SHA256SUMS \
        bindings/csharp/VarnelEncrypt.cs bindings/pascal/VarnelEncrypt.pas \
        bindings/vba/VarnelEncrypt.bas bindings/python/pyproject.toml \
        bindings/python/varnelencrypt/__init__.py \
        x86/VarnelEncrypt.dll x86/VarnelEncrypt.lib x86/libVarnelEncrypt.dll.a x86/varnelcrypt.exe \
        x64/VarnelEncrypt.dll x64/VarnelEncrypt.lib x64/libVarnelEncrypt.dll.a x64/varnelcrypt.exe \
        x86/VarnelEncryptVB.dll x86/VarnelEncryptVB.lib x86/libVarnelEncryptVB.dll.a \
        x86/VarnelEncryptVB.def; do
        [[ -f "$windows/$path" ]] || { echo "zip lacks $path"; missing=1; }
    done
    for path in bin/varnelcrypt lib/libVarnelEncrypt.so include/VarnelEncrypt.h README.txt \
        README-operator.txt share/man/man1/varnelcrypt.1 \
        lib/pkgconfig/VarnelEncrypt.pc lib/cmake/VarnelEncrypt/VarnelEncryptConfig.cmake \
        share/varnelencrypt/bindings/pascal/VarnelEncrypt.pas; do
        [[ -f "$linux/$path" ]] || { echo "tarball lacks $path"; missing=1; }
    done
    for path in usr/bin/varnelcrypt "usr/lib/$multiarch/libVarnelEncrypt.so" usr/include/VarnelEncrypt.h \
        "usr/lib/$multiarch/pkgconfig/VarnelEncrypt.pc" \
        "usr/lib/$multiarch/cmake/VarnelEncrypt/VarnelEncryptConfig.cmake" \
        usr/lib/python3/dist-packages/varnelencrypt/__init__.py usr/share/doc/varnelencrypt/copyright \
        usr/share/doc/varnelencrypt/changelog.gz usr/share/doc/varnelencrypt/README-operator.txt \
        usr/share/man/man1/varnelcrypt.1.gz; do
        [[ -f "$deb_root/$path" ]] || { echo "Debian package lacks $path"; missing=1; }
    done
    [[ $missing -eq 0 ]] || fail "files missing"

    local deb=$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb
    [[ "$(dpkg-deb -f "$deb" Version)" == "$VARNEL_VERSION" ]] || fail "the package's version"
    dpkg-deb -f "$deb" Depends | grep -c 'libc6' >/dev/null || fail "the package's dependencies"

    local arch triple machine dll
    for arch in x86 x64; do
        case $arch in
        x86) triple=i686-w64-mingw32 machine='file format pei-i386' ;;
        x64) triple=x86_64-w64-mingw32 machine='file format pei-x86-64' ;;
        esac
        for dll in "$windows/$arch/VarnelEncrypt.dll" "$windows/$arch/varnelcrypt.exe"; do
            "$triple-objdump" -f "$dll" | grep -c "$machine" >/dev/null || fail "$dll is not $machine"
            # Stripped: no symbols, no DWARF sections; the debug file lies elsewhere.
            ! "$triple-objdump" -h "$dll" | grep -c '\.debug_' >/dev/null || fail "$dll keeps debug information"
            "$triple-nm" "$dll" 2>&1 | grep -c 'no symbols' >/dev/null || fail "$dll keeps its symbol table"
        done
        sh "$VARNEL_REPO/tests/check_dll_imports.sh" "$triple-objdump" "$windows/$arch/VarnelEncrypt.dll"
        # Names and ordinals as the export list gives them.
        local exports
        exports=$("$triple-objdump" -p "$windows/$arch/VarnelEncrypt.dll" |
            sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[\s*\([0-9]*\)\] \(.*\)/\2 @\1/p' |
            awk '{sub("@", "", $2); print $1 " @" $2 + 1}' | sort)
        [[ "$exports" == "$(sed -n 's/^\s*\([a-z_]*\) \(@[0-9]*\)$/\1 \2/p' "$windows/VarnelEncrypt.def" | sort)" ]] ||
            fail "$arch exports: $exports"
        # Microsoft's import library: one member per export, for the right machine.
        llvm-readobj --coff-imports "$windows/$arch/VarnelEncrypt.lib" >/dev/null
        [[ $(llvm-nm "$windows/$arch/VarnelEncrypt.lib" | grep -c ' T __imp_') -eq 5 ]] ||
            fail "$arch/VarnelEncrypt.lib does not import the five exports"
    done
    # The stdcall forwarder: the library's names and ordinals, plain, and nothing of its own but
    # what it takes from VarnelEncrypt.dll.
    local vb=$windows/x86/VarnelEncryptVB.dll
    ! i686-w64-mingw32-objdump -h "$vb" | grep -c '\.debug_' >/dev/null || fail "$vb keeps debug information"
    exports=$(i686-w64-mingw32-objdump -p "$vb" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[\s*\([0-9]*\)\] \(.*\)/\2 @\1/p' |
        awk '{sub("@", "", $2); print $1 " @" $2 + 1}' | sort)
    [[ "$exports" == "$(sed -n 's/^\s*\([a-z_]*\)@[0-9]* \(@[0-9]*\)$/\1 \2/p' "$windows/x86/VarnelEncryptVB.def" | sort)" &&
        "$exports" == "$(sed -n 's/^\s*\([a-z_]*\) \(@[0-9]*\)$/\1 \2/p' "$windows/VarnelEncrypt.def" | sort)" ]] ||
        fail "VarnelEncryptVB.dll exports: $exports"
    local imports
    imports=$(i686-w64-mingw32-objdump -p "$vb" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    [[ "$(echo $imports)" == "kernel32.dll msvcrt.dll varnelencrypt.dll" ]] ||
        fail "VarnelEncryptVB.dll imports $(echo $imports)"
    # Microsoft's linker looks up stdcall names with their argument bytes.
    [[ $(llvm-nm "$windows/x86/VarnelEncryptVB.lib" | grep -Ec ' T __imp__[a-z_]+@[0-9]+$') -eq 5 ]] ||
        fail "x86/VarnelEncryptVB.lib does not import the five stdcall exports"
    for binary in "$linux/lib/libVarnelEncrypt.so" "$linux/bin/varnelcrypt" "$deb_root/usr/bin/varnelcrypt"; do
        ! readelf -S "$binary" | grep -c '\.debug_info' >/dev/null || fail "$binary keeps debug information"
    done
    sh "$VARNEL_REPO/tests/check_so_exports.sh" "$linux/lib/libVarnelEncrypt.so" "$windows/VarnelEncrypt.def"
    # Windows tools open these: Notepad and the VBA editor's import want CR LF.
    for path in README.txt README-operator.txt bindings/vba/VarnelEncrypt.bas; do
        [[ $(grep -c $'\r$' "$windows/$path") -eq $(wc -l <"$windows/$path") ]] ||
            fail "$path has lines without CR LF"
    done
    echo "contents as listed"
}

# The operator's manual in every package: the man page where man finds it, its text as
# README-operator.txt, and in it every command and option that the tool's own help lists.
case_manual() {
    local readme
    for readme in "$windows/README-operator.txt" "$linux/README-operator.txt" \
        "$deb_root/usr/share/doc/varnelencrypt/README-operator.txt"; do
        [[ -f "$readme" ]] || fail "no $readme"
        local section
        for section in KEYS 'WRITING OUT' 'SHARED FOLDERS' LINUXCNC 'EXIT STATUS'; do
            tr -d '\r' <"$readme" | grep -cx "$section" >/dev/null || fail "$readme has no section $section"
        done
    done
    cmp -s <(tr -d '\r' <"$windows/README-operator.txt") "$linux/README-operator.txt" ||
        fail "the zip's README-operator.txt is not the tarball's"
    local page=$linux/share/man/man1/varnelcrypt.1 warnings
    gzip -dc "$deb_root/usr/share/man/man1/varnelcrypt.1.gz" | cmp -s - "$page" ||
        fail "the Debian package's man page is not the tarball's"
    # What man itself says of the page (lintian asks the same).
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "man warns: $warnings"
    local text tool=$linux/bin/varnelcrypt command word missing=()
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E ascii -l "$page" 2>/dev/null | col -bx)
    [[ "$text" == *"varnelcrypt $VARNEL_VERSION "*"VARNELCRYPT(1)"* ]] || fail "the page is not of varnelcrypt $VARNEL_VERSION"
    for command in $("$tool" --help | sed -n 's/^  varnelcrypt \([a-z]*\).*/\1/p' | sort -u); do
        grep -Eq "^       $command( |$)" <<<"$text" || missing+=("the command $command")
        for word in $("$tool" help "$command" | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
            grep -Eq -- "(^|[[ ,])$word([] ,.]|$)" <<<"$text" || missing+=("$command's $word")
        done
    done
    [[ ${#missing[@]} -eq 0 ]] || fail "the man page lacks ${missing[*]}"
    echo "README-operator.txt in every package; the man page documents every command and option"
}

# lintian finds nothing in the Debian package that is the project's to mend. The maintainer's
# address is the owners' to give.
case_lintian() {
    local report errors status=0
    report=$(lintian --tag-display-limit 0 "$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb" 2>&1) ||
        status=$?
    echo "$report"
    # 2 is "found errors"; 1 a lintian that did not run through.
    [[ $status -ne 1 && $status -le 2 ]] || fail "lintian ended with status $status"
    errors=$(grep '^E: ' <<<"$report" | grep -Ev ': bogus-mail-host(-in-debian-changelog)? ') || true
    [[ -z "$errors" ]] || fail "lintian: $errors"
}

# The bindings as the zip gives them say what the header says: its constants, and in VBA the
# same declarations for 64-bit Office and, through the stdcall forwarder, for 32-bit Office.
case_bindings() {
    python3 "$here/check_bindings.py" "$windows/include/VarnelEncrypt.h" \
        "$windows/bindings/csharp/VarnelEncrypt.cs" "$windows/bindings/pascal/VarnelEncrypt.pas" \
        "$windows/bindings/vba/VarnelEncrypt.bas" "$windows/bindings/python/varnelencrypt" ||
        fail "the bindings differ from the header"
}

# The version labels of the Windows binaries, as Explorer shows them: varnelcrypt.exe carries
# the release's version; the DLLs keep the resource hosts know, whose fixed file version is
# what get_version reports.
case_versions() {
    local binary fixed product file_label product_label labels expected
    while read -r binary fixed product file_label product_label; do
        labels=$(python3 "$here/version_info.py" "$windows/$binary" |
            grep -E '^(fixed|FileVersion=|ProductVersion=|OriginalFilename=)') || true
        expected=$(printf '%s\n' "fixed file version $fixed" "fixed product version $product" \
            "FileVersion=$file_label" "OriginalFilename=${binary#*/}" "ProductVersion=$product_label")
        [[ "$labels" == "$expected" ]] || { echo "$labels"; fail "$binary's version resource"; }
    done <<LABELS
x86/varnelcrypt.exe $VARNEL_VERSION.0 $VARNEL_VERSION.0 $VARNEL_VERSION $VARNEL_VERSION
x64/varnelcrypt.exe $VARNEL_VERSION.0 $VARNEL_VERSION.0 $VARNEL_VERSION $VARNEL_VERSION
x86/VarnelEncrypt.dll $VARNEL_LIBRARY_VERSION 1.0.0.1 1.0.0.6 1.0.0.1
x64/VarnelEncrypt.dll $VARNEL_LIBRARY_VERSION 1.0.0.1 1.0.0.6 1.0.0.1
x86/VarnelEncryptVB.dll $VARNEL_LIBRARY_VERSION 1.0.0.1 1.0.0.6 1.0.0.1
LABELS
    echo "version labels as documented"
}

# Every entry of an archive's listing ("MODE ... NAME" a line): folders rwxr-xr-x, the files
# that EXECUTABLES (a regular expression of names) matches rwxr-xr-x, all else rw-r--r--.
check_modes() {
    local archive=$1 listing=$2 executables=$3 wrong
    [[ -n "$listing" ]] || fail "$archive lists nothing"
    wrong=$(awk -v executables="$executables" '
        $1 ~ /^d/ { if ($1 != "drwxr-xr-x") print; next }
        $NF ~ executables { if ($1 != "-rwxr-xr-x") print; next }
        $1 != "-rw-r--r--" { print }' <<<"$listing")
    [[ -z "$wrong" ]] || { echo "$wrong"; fail "modes in $archive"; }
}

# The packages' modes are the same whatever the builder's umask (tools/test.sh builds them
# under 0000): nothing writable but by its owner, and dpkg-deb's checks met.
case_modes() {
    local release=$VARNEL_RELEASE_DIR
    local deb=$release/varnelencrypt_${VARNEL_VERSION}_amd64.deb
    check_modes "the zip" "$(zipinfo "$release/VarnelEncrypt-$VARNEL_VERSION-windows.zip" | grep '^[-dl]')" \
        '/(VarnelEncrypt(VB)?\.dll|varnelcrypt\.exe)$'
    check_modes "the tarball" "$(tar -tvzf "$release/VarnelEncrypt-$VARNEL_VERSION-linux-x86_64.tar.gz")" \
        '/bin/varnelcrypt$'
    check_modes "the debug symbols" \
        "$(tar -tvzf "$release/VarnelEncrypt-$VARNEL_VERSION-debug-symbols.tar.gz")" '\.debug$'
    check_modes "the Debian package" "$(dpkg-deb -c "$deb")" '^\./usr/bin/varnelcrypt$'
    local control
    control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
    grep -q ' \./prerm$' <<<"$control" || fail "the Debian package has no prerm"
    check_modes "the Debian package's control files" "$control" '^\./prerm$'
    echo "modes as a umask of 022 gives them"
}

# The Linux packages' binaries find their libraries relative to themselves or in the system's
# folders only, never in the current folder or in a folder of the build machine.
case_runpaths() {
    sh "$VARNEL_REPO/tests/check_runpaths.sh" --origin-only "$linux" "$deb_root"
}

# Compiles the C files (from this folder) by clang for the MSVC target and links them by lld-link
# into PROGRAM with the given libraries and the folder's kernel32.lib, with no C runtime.
# Usage: msvc_link FOLDER TARGET PROGRAM SOURCE... -- LIBRARY...
msvc_link() {
    local folder=$1 target=$2 program=$3 objects=()
    shift 3
    while [[ $1 != -- ]]; do
        clang --target="$target" -ffreestanding -fno-builtin -O1 -Wall \
            -Wextra -Werror -I"$windows/include" -DVARNEL_EXPECTED_VERSION="\"$VARNEL_LIBRARY_VERSION\"" \
            -c "$here/$1" -o "$folder/${1%.c}.obj"
        objects+=("$folder/${1%.c}.obj")
        shift
    done
    shift
    lld-link /nologo /subsystem:console /entry:host_entry /nodefaultlib /out:"$folder/$program" \
        "${objects[@]}" "$@" "$folder/kernel32.lib"
}

# kernel32's import library for msvc_link, made from a few lines of .def, in FOLDER.
# Usage: kernel32_import FOLDER x86|x64
kernel32_import() {
    local folder=$1 arch=$2
    if [[ $arch == x86 ]]; then
        cp "$here/kernel32.def" "$folder/kernel32.def"
        llvm-dlltool -m i386 -k -d "$folder/kernel32.def" -l "$folder/kernel32.lib"
    else
        sed 's/@[0-9]*$//' "$here/kernel32.def" >"$folder/kernel32.def"
        llvm-dlltool -m i386:x86-64 -k -d "$folder/kernel32.def" -l "$folder/kernel32.lib"
    fi
}

# 32-bit VBA's route: a host calling VarnelEncryptVB.dll stdcall, by the names VBA looks up,
# two million times, beside the cdecl DLL it must agree with.
case_vb_host() {
    local folder
    folder=$(work_folder vb)
    kernel32_import "$folder" x86
    msvc_link "$folder" i686-pc-windows-msvc vb_host.exe vb_host.c vb_imports.c -- \
        "$windows/x86/VarnelEncrypt.lib" "$windows/x86/VarnelEncryptVB.lib"
    cp "$windows/x86/VarnelEncrypt.dll" "$windows/x86/VarnelEncryptVB.dll" "$folder/"
    run_windows "$folder" vb_host.exe
}

# A C host built as with Visual Studio: clang for the MSVC target, lld-link, the zip's
# VarnelEncrypt.lib; kernel32's import library made from a few lines of .def.
case_msvc_host() {
    local arch=$1 target folder
    case $arch in
    x86) target=i686-pc-windows-msvc ;;
    x64) target=x86_64-pc-windows-msvc ;;
    esac
    folder=$(work_folder "msvc-$arch")
    kernel32_import "$folder" "$arch"
    msvc_link "$folder" "$target" host.exe msvc_host.c -- "$windows/$arch/VarnelEncrypt.lib"
    cp "$windows/$arch/VarnelEncrypt.dll" "$folder/"
    run_windows "$folder" host.exe
    # The DLL under another name, and no VarnelEncrypt.dll for get_version to find.
    mkdir -p "$folder/renamed"
    cp "$folder/sample_program.nc" "$folder/sample_program.enc" "$folder/renamed/"
    cp "$windows/$arch/VarnelEncrypt.dll" "$folder/renamed/VarnelEncrypt_renamed.dll"
    msvc_link "$folder" "$target" renamed/renamed_host.exe renamed_host.c --
    run_windows "$folder/renamed" renamed_host.exe
    # The operator's tool of the zip, beside the same DLL.
    cp "$windows/$arch/varnelcrypt.exe" "$folder/"
    tool_works "$folder" "$VARNEL_REPO/cmake/run-under-wine.sh" varnelcrypt.exe
}

# A Windows wheel's DLL under Wine, unpacked where pip installs it (site-packages) and loaded
# as the binding's ctypes loads it, by a host in a folder of its own; no Windows Python comes
# with Debian to run the binding itself there.
case_wheel_host() {
    local arch=$1 target platform folder
    case $arch in
    x86) target=i686-pc-windows-msvc platform=win32 ;;
    x64) target=x86_64-pc-windows-msvc platform=win_amd64 ;;
    esac
    folder=$(work_folder "wheel-$arch")
    kernel32_import "$folder" "$arch"
    mkdir -p "$folder/python" "$folder/site-packages"
    unzip -q "$VARNEL_RELEASE_DIR/varnelencrypt-$VARNEL_LIBRARY_VERSION-py3-none-$platform.whl" \
        -d "$folder/site-packages"
    msvc_link "$folder" "$target" python/wheel_host.exe wheel_dll_host.c --
    run_windows "$folder" python/wheel_host.exe
}

# varnelcrypt decrypts the sample program back to itself and reports the library's version.
tool_works() {
    local folder=$1
    shift
    printf 'fixture key 1' >"$folder/fixture.key"
    (cd "$folder" && VARNEL_WINE_BUILD_DIR=$VARNEL_TESTS_DIR "$@" decode --key-file fixture.key \
        sample_program.enc tool_output.nc </dev/null >tool.txt 2>&1) ||
        { cat "$folder/tool.txt"; fail "varnelcrypt decode"; }
    cmp "$folder/tool_output.nc" "$folder/sample_program.nc" || fail "varnelcrypt decode gave other bytes"
    (cd "$folder" && VARNEL_WINE_BUILD_DIR=$VARNEL_TESTS_DIR "$@" version </dev/null >tool.txt 2>&1) ||
        { cat "$folder/tool.txt"; fail "varnelcrypt version"; }
    [[ "$(tr -d '\r' <"$folder/tool.txt")" == "$VARNEL_LIBRARY_VERSION" ]] ||
        { cat "$folder/tool.txt"; fail "varnelcrypt version"; }
    # The tool's own version is the release's, the one in the packages' names.
    (cd "$folder" && VARNEL_WINE_BUILD_DIR=$VARNEL_TESTS_DIR "$@" --version </dev/null >tool.txt 2>&1) ||
        { cat "$folder/tool.txt"; fail "varnelcrypt --version"; }
    [[ "$(tr -d '\r' <"$folder/tool.txt" | head -n 2)" == "varnelcrypt $VARNEL_VERSION"$'\n'"library $VARNEL_LIBRARY_VERSION, loaded from "* ]] ||
        { cat "$folder/tool.txt"; fail "varnelcrypt --version"; }
    echo "varnelcrypt: $(tr -d '\r' <"$folder/tool.txt")"
}

# Free Pascal's Windows targets from Debian's fpc-source: the 32-bit cross compiler (the
# installed x86-64 compiler serves win64 itself) and the RTL of each target, built with the
# installed compiler, whose msg folder gives the compiler's messages.
case_fpc_setup() {
    local fpc_version source units msg
    fpc_version=$(fpc -iV)
    source=/usr/share/fpcsrc/$fpc_version
    msg=/usr/lib/$multiarch/fpc/$fpc_version/msg
    [[ -d "$source/compiler" && -d "$source/rtl" ]] || fail "no Free Pascal sources in $source"
    rm -rf "$fpc_tools"
    mkdir -p "$fpc_tools/bin" "$fpc_tools/build"
    cp -r "$source/compiler" "$source/rtl" "$fpc_tools/build/"
    mkdir -p "$fpc_tools/build/compiler/msg"
    cp "$msg/errore.msg" "$fpc_tools/build/compiler/msg/"
    (
        cd "$fpc_tools/build/compiler"
        ppcx64 -FE"$fpc_tools/bin" -FU"$fpc_tools/build" utils/msg2inc.pp >/dev/null
        "$fpc_tools/bin/msg2inc" msg/errore.msg msg msg >/dev/null
        mkdir -p "$fpc_tools/build/units-ppc386"
        ppcx64 -O2 -Xs -Ur -Fui386 -Fusystems -Fux86 -Fii386 -Fix86 -di386 -dGDB -dBROWSERLOG \
            -FU"$fpc_tools/build/units-ppc386" -FE"$fpc_tools/bin" -oppcross386 pp.pas >/dev/null
    ) || fail "building the i386 cross compiler"
    local target compiler cpu
    for target in win32 win64; do
        case $target in
        win32) compiler=$fpc_tools/bin/ppcross386 cpu=i386 ;;
        win64) compiler=ppcx64 cpu=x86_64 ;;
        esac
        units=$fpc_tools/units/$target
        mkdir -p "$units"
        (
            cd "$fpc_tools/build/rtl/$target"
            local ppc=("$compiler" -n -T"$target" -O2 -Ur -FU"$units" -Fu"$units" -Fi../inc
                -Fi../win -Fi../objpas -Fi../"$cpu" -Fu../"$cpu")
            "${ppc[@]}" -Us -Sg system.pp >/dev/null
            "${ppc[@]}" -I../objpas ../objpas/objpas.pp >/dev/null
            "${ppc[@]}" -Fi../objpas/sysutils -Fi../objpas/classes -Fu../win/wininc -Fu../win \
                -I../objpas -I../win/wininc -I../inc -Fu../inc -Fu../objpas buildrtl.pp >/dev/null
        ) || fail "building the $target units"
    done
    echo "Free Pascal $fpc_version for win32 and win64 in $fpc_tools"
}

# The Pascal unit of the release compiled into a host: win32 or win64 under Wine against the
# zip's DLLs, or linux against the tarball's library; bound by name or by index. With
# delphi-sizes, LongInt and LongWord are 8 bytes, as Delphi for 64-bit Linux makes them.
case_pascal_host() {
    local target=$1 binding=$2 sizes=${3:-} folder defines=()
    folder=$(work_folder "pascal-$target-$binding${sizes:+-$sizes}")
    [[ $binding == index ]] && defines=(-dVARNEL_BY_INDEX)
    [[ $sizes == delphi-sizes ]] && defines+=(-Sm -dLongInt:=Int64 -dLongWord:=UInt64)
    # varnelcrypt's encryptions under a text key and the same letters in Latin-1 bytes.
    printf 'Schl\xc3\xbcssel' >"$folder/schluessel.key"
    "$linux/bin/varnelcrypt" encode -q --key-file "$folder/schluessel.key" \
        "$folder/sample_program.nc" "$folder/text-key.enc"
    "$linux/bin/varnelcrypt" encode -q --key-file "$folder/schluessel.key" --key-encoding iso-8859-1 \
        "$folder/sample_program.nc" "$folder/bytes-key.enc"
    case $target in
    linux)
        fpc -FU"$folder" -FE"$folder" -Fu"$linux/share/varnelencrypt/bindings/pascal" \
            -Fl"$linux/lib" "${defines[@]}" -opascal_host "$here/pascal_host.pas" >"$folder/build.txt" ||
            { cat "$folder/build.txt"; fail "compiling"; }
        (cd "$folder" && LD_LIBRARY_PATH=$linux/lib ./pascal_host "$VARNEL_LIBRARY_VERSION" >output.txt 2>&1) ||
            { cat "$folder/output.txt"; fail "the host ended with an error"; }
        expect_passed "$folder/output.txt"
        return
        ;;
    win32) compiler=$fpc_tools/bin/ppcross386 arch=x86 triple=i686-w64-mingw32 ;;
    win64) compiler=ppcx64 arch=x64 triple=x86_64-w64-mingw32 ;;
    esac
    "$compiler" -n -T"$target" -Fu"$fpc_tools/units/$target" -FU"$folder" -FE"$folder" \
        -Fu"$windows/bindings/pascal" "${defines[@]}" -opascal_host.exe "$here/pascal_host.pas" \
        >"$folder/build.txt" || { cat "$folder/build.txt"; fail "compiling"; }
    # The binding is what the import table says: names, or ordinals only.
    local imports
    imports=$("$triple-objdump" -p "$folder/pascal_host.exe" |
        sed -n '/DLL Name: VarnelEncrypt.dll/,/^$/p')
    if [[ $binding == index ]]; then
        ! grep -Eq 'encode_cnc_file|decode_line|get_version' <<<"$imports" ||
            fail "bound by name: $imports"
    else
        # The four exports the host calls.
        [[ $(grep -Ec 'encode_cnc_file|decode_cnc_file|get_version|decode_line' <<<"$imports") -eq 4 ]] ||
            fail "not bound by name: $imports"
    fi
    cp "$windows/$arch/VarnelEncrypt.dll" "$folder/"
    run_windows "$folder" pascal_host.exe "$VARNEL_LIBRARY_VERSION"
}

# The C# file of the release compiled with Mono's mcs and run with mono against the tarball's
# library; the same declarations serve .NET on Windows.
case_csharp_host() {
    local folder
    folder=$(work_folder csharp)
    mcs -warnaserror -out:"$folder/csharp_host.exe" "$here/csharp_host.cs" \
        "$linux/share/varnelencrypt/bindings/csharp/VarnelEncrypt.cs"
    (cd "$folder" && LD_LIBRARY_PATH=$linux/lib mono csharp_host.exe "$VARNEL_LIBRARY_VERSION" >output.txt 2>&1) ||
        { cat "$folder/output.txt"; fail "the host ended with an error"; }
    expect_passed "$folder/output.txt"
    # The binding's encryption under each key, text and bytes, is the tool's under the same key.
    local length kind encoding differ=0
    for length in $(seq 56); do
        for kind in text bytes; do
            encoding=utf-8
            [[ $kind == bytes ]] && encoding=iso-8859-1
            "$linux/bin/varnelcrypt" encode -q --key-file "$folder/keys/$kind-$length.key" \
                --key-encoding "$encoding" "$folder/sample_program.nc" "$folder/keys/$kind-$length.tool.enc"
            cmp -s "$folder/keys/$kind-$length.enc" "$folder/keys/$kind-$length.tool.enc" ||
                { echo "a $kind key of $length bytes: the binding's encryption is not the tool's"; differ=1; }
        done
    done
    [[ $differ -eq 0 ]] || fail "keys that reach the library as other bytes"
    echo "every key length 1 to 56, text and bytes: the tool's encryption"
}

# C hosts built against an installed library, once through pkg-config and once through CMake's
# find_package, and the installed varnelcrypt: from the Debian package's root or the tarball.
case_consumers() {
    local from=$1 prefix libdir folder
    case $from in
    deb) prefix=$deb_root/usr libdir=$deb_root/usr/lib/$multiarch ;;
    tarball) prefix=$linux libdir=$linux/lib ;;
    esac
    folder=$(work_folder "consumers-$from")
    local pc=(env PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent) flags words
    if [[ $from == deb ]]; then
        # Installed, the package's folders are the compiler's own, which pkg-config leaves out.
        read -ra words <<<"$("${pc[@]}" pkg-config --cflags --libs VarnelEncrypt)"
        [[ "${words[*]}" == -lVarnelEncrypt ]] || fail "pkg-config keeps system folders: ${words[*]}"
        pc+=(PKG_CONFIG_SYSROOT_DIR="$deb_root")
    fi
    flags=$("${pc[@]}" pkg-config --cflags --libs VarnelEncrypt)
    [[ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion VarnelEncrypt)" == "$VARNEL_LIBRARY_VERSION" ]] ||
        fail "pkg-config's version"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -Werror -DVARNEL_EXPECTED_VERSION="\"$VARNEL_LIBRARY_VERSION\"" -I"$here" \
        "$here/consumer.c" $flags -o "$folder/pkg_config_host"
    cmake -S "$here/consumer" -B "$folder/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DVARNEL_EXPECTED_VERSION="$VARNEL_LIBRARY_VERSION" >/dev/null
    cmake --build "$folder/cmake-build" >/dev/null
    local host
    for host in "$folder/pkg_config_host" "$folder/cmake-build/varnel_consumer"; do
        (cd "$folder" && LD_LIBRARY_PATH=$libdir "$host" >output.txt 2>&1) ||
            { cat "$folder/output.txt"; fail "$host ended with an error"; }
        expect_passed "$folder/output.txt"
    done
    # The tool finds its library relative to itself, with no library path set.
    tool_works "$folder" env -u LD_LIBRARY_PATH "$prefix/bin/varnelcrypt"
}

# The Linux packages on the oldest system they are for, inside the Debian 11 root that the
# release was built against: the tarball's tool and a host of its library built there by
# Debian 11's own compiler; the Linux wheel installed by Debian 11's pip into a venv of its
# Python and used by a host; then the .deb installed there with dpkg, used and removed.
case_debian11() {
    local root=$VARNEL_REPO/build/debian11-root folder
    if [[ $(id -u) -ne 0 ]]; then
        echo "skipped: a chroot needs root"
        exit 77
    fi
    "$VARNEL_REPO/tools/release/debian11-root.sh" "$root"
    # What the run below would show only by failing: the newest glibc each binary needs.
    local binary newest
    for binary in "$linux/lib/libVarnelEncrypt.so" "$linux/bin/varnelcrypt"; do
        newest=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n 1)
        [[ "$(printf '%s\nGLIBC_2.31\n' "$newest" | sort -V | tail -n 1)" == GLIBC_2.31 ]] ||
            fail "$binary needs $newest"
    done
    ! readelf -d "$linux/bin/varnelcrypt" | grep -c 'NEEDED.*libstdc++' >/dev/null ||
        fail "varnelcrypt needs libstdc++ at run time"
    folder=$(work_folder debian11)
    printf 'fixture key 1' >"$folder/fixture.key"
    cp "$here/consumer.c" "$here/host_checks.c" "$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb" \
        "$here/wheel_host.py" "$linux_wheel" "$folder/"
    mkdir -p "$root/mnt/release" "$root/mnt/work"
    # A mount namespace of its own: the mounts go with it, however the test ends.
    unshare --mount --propagation private bash -c '
        set -e
        mount --bind -o ro "$1" "$3/mnt/release"
        mount --bind "$2" "$3/mnt/work"
        mount -t proc proc "$3/proc"
        exec chroot "$3" /bin/bash -c "$4" debian11 "$5"' debian11 \
        "$linux" "$folder" "$root" '
        set -euo pipefail
        cd /mnt/work
        tool=/mnt/release/bin/varnelcrypt
        echo "inside: $(cat /etc/debian_version), $(ldd --version | head -n 1)"
        "$tool" --version
        "$tool" decode --key-file fixture.key sample_program.enc decoded.nc
        cmp decoded.nc sample_program.nc
        "$tool" encode --key-file fixture.key sample_program.nc encoded.enc
        cmp encoded.enc sample_program.enc
        gcc -std=c99 -Wall -Werror -DVARNEL_EXPECTED_VERSION="\"$1\"" -I. -I/mnt/release/include \
            consumer.c -L/mnt/release/lib -lVarnelEncrypt -Wl,-rpath,/mnt/release/lib -o host
        ./host
        python3 --version
        python3 -m venv venv
        venv/bin/pip install -q --no-index varnelencrypt-*.whl
        env -u LD_LIBRARY_PATH -u VARNELENCRYPT_LIBRARY venv/bin/python wheel_host.py "$1"
        dpkg -i varnelencrypt_*_amd64.deb >dpkg.txt || { cat dpkg.txt; exit 1; }
        # The root is also the release'"'"'s sysroot: nothing of the package stays in it.
        trap "dpkg -r varnelencrypt >/dev/null" EXIT
        varnelcrypt decode --key-file fixture.key sample_program.enc installed.nc
        cmp installed.nc sample_program.nc
        gcc -std=c99 -Wall -Werror -DVARNEL_EXPECTED_VERSION="\"$1\"" -I. consumer.c -lVarnelEncrypt \
            -o installed_host
        ./installed_host' "$VARNEL_LIBRARY_VERSION" >"$folder/output.txt" 2>&1 ||
        { cat "$folder/output.txt"; fail "the packages inside Debian 11"; }
    expect_passed "$folder/output.txt"
    [[ ! -e "$root/usr/bin/varnelcrypt" ]] || fail "the Debian package stayed in the Debian 11 root"
    [[ $(tr -d '\r' <"$folder/output.txt" | grep -cx 'release host: all checks passed') -eq 3 ]] ||
        fail "not all three hosts passed"
    grep -qx "library /mnt/work/venv/lib/python3.9/site-packages/varnelencrypt/libVarnelEncrypt.so" \
        "$folder/output.txt" || fail "the Python host did not load the wheel's library"
}

# In CI, on a machine of its own: the Debian package installed for real with dpkg -i, used
# where Debian put it (the compiler's and pkg-config's own search, Debian's python3, the tool
# on PATH), and removed again. Elsewhere the scratch root above stands in for it.
case_deb_installed() {
    if [[ "${CI:-}" != true || $(id -u) -ne 0 ]]; then
        echo "skipped: installs system-wide only in CI (CI=true, as root)"
        exit 77
    fi
    local deb=$VARNEL_RELEASE_DIR/varnelencrypt_${VARNEL_VERSION}_amd64.deb folder
    folder=$(work_folder deb-installed)
    # Another installer may hold dpkg's lock for a while.
    for _ in $(seq 30); do
        dpkg -i "$deb" >"$folder/dpkg.txt" 2>&1 && break
        grep -q lock "$folder/dpkg.txt" || { cat "$folder/dpkg.txt"; fail "dpkg -i"; }
        sleep 10
    done
    trap 'dpkg -r varnelencrypt >/dev/null' EXIT
    [[ "$(dpkg-query -W -f '${Status}' varnelencrypt)" == "install ok installed" ]] || fail "not installed"
    [[ "$(pkg-config --modversion VarnelEncrypt)" == "$VARNEL_LIBRARY_VERSION" ]] || fail "pkg-config"
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Werror -DVARNEL_EXPECTED_VERSION="\"$VARNEL_LIBRARY_VERSION\"" -I"$here" \
        "$here/consumer.c" $(pkg-config --cflags --libs VarnelEncrypt) -o "$folder/host"
    (cd "$folder" && ./host >output.txt 2>&1) || { cat "$folder/output.txt"; fail "the host"; }
    expect_passed "$folder/output.txt"
    [[ "$(varnelcrypt version)" == "$VARNEL_LIBRARY_VERSION" ]] || fail "varnelcrypt version"
    local found
    # As root imports it: with byte code written beside the binding, which removal must take too.
    found=$(cd "$folder" && env -u VARNELENCRYPT_LIBRARY -u PYTHONPATH -u PYTHONDONTWRITEBYTECODE \
        /usr/bin/python3 -c 'import varnelencrypt; print(varnelencrypt.load().path, varnelencrypt.version())')
    [[ "$found" == "/usr/lib/$multiarch/libVarnelEncrypt.so $VARNEL_LIBRARY_VERSION" ]] ||
        fail "Debian's python3 found: $found"
    [[ -d /usr/lib/python3/dist-packages/varnelencrypt/__pycache__ ]] ||
        fail "python3 wrote no byte code, so removal was not put to the test"
    dpkg -r varnelencrypt >"$folder/dpkg.txt" 2>&1 || { cat "$folder/dpkg.txt"; fail "dpkg -r"; }
    trap - EXIT
    [[ ! -e /usr/lib/python3/dist-packages/varnelencrypt ]] ||
        fail "removal left $(find /usr/lib/python3/dist-packages/varnelencrypt)"
    echo "installed, used and removed: $found"
}

# The three wheels: their tags, RECORD and contents, each library the one of the package for
# its platform; the zip and the tarball carry the same wheels.
case_wheels() {
    local name platform library
    for name in "${wheels[@]}"; do
        platform=${name##*-}
        platform=${platform%.whl}
        case $platform in
        win32) library=$windows/x86/VarnelEncrypt.dll ;;
        win_amd64) library=$windows/x64/VarnelEncrypt.dll ;;
        *) library=$linux/lib/libVarnelEncrypt.so ;;
        esac
        python3 "$here/check_wheel.py" "$VARNEL_RELEASE_DIR/$name" "$platform" "$library" \
            "$VARNEL_REPO/python/varnelencrypt" "$VARNEL_LIBRARY_VERSION" || fail "$name"
    done
    cmp "$VARNEL_RELEASE_DIR/${wheels[0]}" "$linux/share/varnelencrypt/bindings/python/${wheels[0]}" ||
        fail "the tarball's wheel is not the release's"
    for name in "${wheels[@]:1}"; do
        cmp "$VARNEL_RELEASE_DIR/$name" "$windows/bindings/python/$name" || fail "the zip's $name is not the release's"
    done
}

# The Linux wheel as a Python developer takes it: pip, told to use no index, installs it from
# the release folder into a fresh virtual environment of Debian's interpreter (no system
# packages), choosing it over the Windows wheels beside it, and refuses those; the binding then
# finds its library beside itself with no library path set, its tests pass against it, and a
# type checker reads its hints.
case_python_wheel() {
    local folder venv python
    folder=$(work_folder python-wheel)
    venv=$folder/venv
    /usr/bin/python3 -m venv "$venv"
    (cd "$folder" && "$venv/bin/pip" install -q --no-index --find-links "$VARNEL_RELEASE_DIR" varnelencrypt) ||
        fail "pip install --find-links"
    "$venv/bin/pip" show -f varnelencrypt >"$folder/show.txt"
    grep -qx "Version: $VARNEL_LIBRARY_VERSION" "$folder/show.txt" || { cat "$folder/show.txt"; fail "the package's version"; }
    grep -qx '  varnelencrypt/libVarnelEncrypt.so' "$folder/show.txt" || { cat "$folder/show.txt"; fail "not the Linux wheel"; }
    local name
    for name in "${wheels[@]:1}"; do
        ! "$venv/bin/pip" install --no-index "$VARNEL_RELEASE_DIR/$name" >"$folder/pip.txt" 2>&1 ||
            fail "pip installed $name on Linux"
        grep -q "is not a supported wheel on this platform" "$folder/pip.txt" || { cat "$folder/pip.txt"; fail "pip's refusal"; }
    done
    local found
    found=$(cd "$folder" && env -u LD_LIBRARY_PATH -u VARNELENCRYPT_LIBRARY -u PYTHONPATH "$venv/bin/python" -c \
        'import varnelencrypt as v; print(v.load().path, v.version(), v.__version__)')
    echo "$found"
    [[ "$found" == "$venv/lib/python3."*"/site-packages/varnelencrypt/libVarnelEncrypt.so $VARNEL_LIBRARY_VERSION $VARNEL_LIBRARY_VERSION" ]] ||
        fail "not the wheel's library, or not its version"
    (cd "$folder" && env -u LD_LIBRARY_PATH -u VARNELENCRYPT_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
        VARNELCRYPT_PROGRAM="$linux/bin/varnelcrypt" "$venv/bin/python" -m unittest discover -s "$VARNEL_REPO/python/tests") ||
        fail "the binding's tests against the wheel"
    # The hints as a host developer's checker reads them: through py.typed, the package's own
    # annotations under --strict, and a caller's mistake found.
    local site
    site=$(dirname "$(dirname "$(echo "$found" | cut -d' ' -f1)")")
    (cd "$folder" && mypy --strict --no-incremental --python-executable "$venv/bin/python" \
        "$here/typed_host.py" "$site/varnelencrypt") || fail "mypy on the installed package"
    sed 's/ count: int = / count: str = /' "$here/typed_host.py" >"$folder/mistyped_host.py"
    ! cmp -s "$here/typed_host.py" "$folder/mistyped_host.py" || fail "no mistake made in typed_host.py"
    ! (cd "$folder" && mypy --strict --no-incremental --python-executable "$venv/bin/python" \
        mistyped_host.py >mypy.txt 2>&1) || fail "mypy found no mistake in mistyped_host.py"
    grep -q 'mistyped_host.py:.*Incompatible types in assignment (expression has type "int", variable has type "str")' \
        "$folder/mypy.txt" || { cat "$folder/mypy.txt"; fail "mypy did not read the hints"; }
}

# The Python package of the release installed with pip into a fresh virtual environment of
# Debian's own interpreter, with nothing from a package index: its tests then run against the
# installed package and the tarball's library installed beside it.
case_python_venv() {
    local folder python=/usr/bin/python3
    folder=$(work_folder python)
    cp -r "$linux/share/varnelencrypt/bindings/python" "$folder/package"
    cp "$linux/lib/libVarnelEncrypt.so" "$folder/package/varnelencrypt/"
    # Debian's setuptools and wheel build the package: no build tool comes from an index.
    "$python" -m venv --system-site-packages "$folder/venv"
    PIP_NO_INDEX=1 "$folder/venv/bin/pip" install --no-build-isolation --no-cache-dir -q "$folder/package" ||
        fail "pip install"
    local installed
    installed=$(cd "$folder" && env -u VARNELENCRYPT_LIBRARY -u PYTHONPATH "$folder/venv/bin/python" -c \
        'import varnelencrypt; print(varnelencrypt.__file__); print(varnelencrypt.load().path)')
    echo "$installed"
    [[ "$installed" == "$folder/venv/lib/"*"/varnelencrypt/__init__.py"*"/varnelencrypt/libVarnelEncrypt.so" ]] ||
        fail "not the installed package with its library beside it"
    [[ "$("$folder/venv/bin/pip" show varnelencrypt | sed -n 's/^Version: //p')" == "$VARNEL_LIBRARY_VERSION" ]] ||
        fail "the package's version"
    (cd "$folder" && env -u VARNELENCRYPT_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
        VARNELCRYPT_PROGRAM="$linux/bin/varnelcrypt" "$folder/venv/bin/python" -m unittest discover \
        -s "$VARNEL_REPO/python/tests")
}

"case_$1" "${@:2}"
