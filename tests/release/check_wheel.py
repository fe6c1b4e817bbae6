"""Holds one wheel of the release to what an installer and its platform expect: the name's tags
and the WHEEL file's alike, the RECORD listing every file once with its right hash and size,
the package's modules those of the source tree, and the library inside the one the other
packages carry, built for the platform the tag names (for manylinux_2_31, nothing newer than
glibc 2.31 and GCC 10's C++ runtime, and only the libraries that policy allows).
Usage: check_wheel.py WHEEL PLATFORM LIBRARY PACKAGE_FOLDER VERSION
  LIBRARY         the library file the wheel must carry, byte for byte
  PACKAGE_FOLDER  python/varnelencrypt of the source tree
Prints what differs and exits 1 if anything does."""
import base64
import csv
import email.parser
import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import zipfile

NAME = "varnelencrypt"
# The libraries and symbol versions that the manylinux_2_31 policy lets a wheel's library need.
MANYLINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1",
                       "libgcc_s.so.1", "libstdc++.so.6", "ld-linux-x86-64.so.2"}
MANYLINUX_NEWEST = {"GLIBC": (2, 31), "GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (10, 0)}
PE_MACHINES = {"win32": 0x14C, "win_amd64": 0x8664}


def problems_of(wheel, platform, library, package, version):
    problems = []
    tag = f"py3-none-{platform}"
    if os.path.basename(wheel) != f"{NAME}-{version}-{tag}.whl":
        problems.append(f"the name {os.path.basename(wheel)} is not {NAME}-{version}-{tag}.whl")
    info = f"{NAME}-{version}.dist-info"
    library_name = "libVarnelEncrypt.so" if platform.startswith("manylinux") else "VarnelEncrypt.dll"
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        contents = {name: archive.read(name) for name in names}
    modules = sorted(f for f in os.listdir(package) if f.endswith(".py"))
    wanted = [f"{NAME}/{f}" for f in modules + ["py.typed", "VERSION", library_name]] + \
        [f"{info}/{f}" for f in ("METADATA", "WHEEL", "RECORD")]
    if sorted(names) != sorted(wanted) or len(names) != len(set(names)):
        problems.append(f"holds {sorted(names)}, not {sorted(wanted)}")
    if not all(n.startswith(info + "/") for n in names[-3:]):
        problems.append("the .dist-info files are not the archive's last")
    for module in modules + ["py.typed"]:
        with open(os.path.join(package, module), "rb") as f:
            if contents.get(f"{NAME}/{module}") != f.read():
                problems.append(f"{NAME}/{module} is not the source tree's")
    if contents.get(f"{NAME}/VERSION") != f"{version}\n".encode():
        problems.append(f"{NAME}/VERSION does not say {version}")
    with open(library, "rb") as f:
        if contents.get(f"{NAME}/{library_name}") != f.read():
            problems.append(f"{NAME}/{library_name} is not {library}")

    parser = email.parser.BytesHeaderParser()
    wheel_file = parser.parsebytes(contents.get(f"{info}/WHEEL", b""))
    expected = {"Wheel-Version": ["1.0"], "Root-Is-Purelib": ["false"], "Tag": [tag]}
    for field, values in expected.items():
        if wheel_file.get_all(field) != values:
            problems.append(f"WHEEL's {field} is {wheel_file.get_all(field)}, not {values}")
    metadata = parser.parsebytes(contents.get(f"{info}/METADATA", b""))
    for field, value in {"Name": NAME, "Version": version, "Requires-Python": ">=3.7"}.items():
        if metadata.get(field) != value:
            problems.append(f"METADATA's {field} is {metadata.get(field)}, not {value}")

    rows = list(csv.reader(io.StringIO(contents.get(f"{info}/RECORD", b"").decode())))
    listed = [row[0] for row in rows]
    if sorted(listed) != sorted(names) or len(listed) != len(set(listed)):
        problems.append(f"RECORD lists {sorted(listed)}")
    for row in rows:
        if row[0] == f"{info}/RECORD":
            if row[1:] != ["", ""]:
                problems.append(f"RECORD gives itself a hash: {row}")
            continue
        data = contents.get(row[0], b"")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if row[1:] != [f"sha256={digest}", str(len(data))]:
            problems.append(f"RECORD's {row} is not {digest}, {len(data)} bytes")

    binary = contents.get(f"{NAME}/{library_name}", b"")
    if platform.startswith("manylinux"):
        problems += elf_problems(library)
    else:
        pe = struct.unpack_from("<I", binary, 0x3C)[0] if len(binary) > 0x40 else 0
        machine = struct.unpack_from("<H", binary, pe + 4)[0] if binary[pe:pe + 4] == b"PE\0\0" else 0
        if machine != PE_MACHINES[platform]:
            problems.append(f"the DLL's machine is {machine:#x}, not {PE_MACHINES[platform]:#x}")
    return problems


def elf_problems(library):
    problems = []
    header = subprocess.run(["readelf", "-h", library], capture_output=True, text=True).stdout
    if "ELF64" not in header or "X86-64" not in header:
        problems.append(f"{library} is not an x86-64 ELF library")
    dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True).stdout
    for needed in re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic):
        if needed not in MANYLINUX_LIBRARIES:
            problems.append(f"needs {needed}, which manylinux_2_31 does not allow")
    symbols = subprocess.run(["objdump", "-T", library], capture_output=True, text=True).stdout
    found = set(re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\b", symbols))
    if not any(kind == "GLIBC" for kind, _ in found):
        problems.append("no versioned glibc symbol read: the check would see nothing")
    for kind, number in sorted(found):
        if tuple(int(n) for n in number.split(".")) > MANYLINUX_NEWEST[kind]:
            problems.append(f"needs {kind}_{number}, newer than manylinux_2_31 allows")
    return problems


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    found = problems_of(*sys.argv[1:])
    for problem in found:
        print(f"{sys.argv[1]}: {problem}")
    if found:
        sys.exit(1)
    print(f"{os.path.basename(sys.argv[1])}: tags, RECORD and contents as expected")
