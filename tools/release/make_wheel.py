#!/usr/bin/env python3
"""Writes a wheel of the Python binding with the library inside, for one platform, with the
standard library alone (no package index is reached).

The wheel holds no Python extension, only a library that ctypes loads, so it fits every Python 3
of its platform: tagged py3-none-PLATFORM, its files in platlib (Root-Is-Purelib: false). Its
metadata comes from python/pyproject.toml, its long description from python/README.md; each
entry carries SOURCE_DATE_EPOCH's time, so that a rebuild gives the same bytes.

Usage: make_wheel.py PLATFORM LIBRARY VERSION OUTPUT_FOLDER
  PLATFORM  manylinux_2_31_x86_64, win32 or win_amd64
  LIBRARY   the library file the package loads from beside itself
  VERSION   the library's version, which versions the package
Prints the wheel's path.
"""

import base64
import hashlib
import os
import sys
import time
import tomllib
import zipfile

PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
LIBRARY_NAMES = {"manylinux_2_31_x86_64": "libVarnelEncrypt.so", "win32": "VarnelEncrypt.dll",
                 "win_amd64": "VarnelEncrypt.dll"}


def metadata(project, version):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(PYTHON, project["readme"]), encoding="utf-8") as f:
        return ("\n".join(lines) + "\n\n" + f.read()).encode("utf-8")


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(platform, library, version, output):
    with open(os.path.join(PYTHON, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    name = project["name"]
    tag = f"py3-none-{platform}"
    package = os.path.join(PYTHON, name)
    files = {}
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(package, entry), "rb") as f:
                files[f"{name}/{entry}"] = f.read()
    files[f"{name}/VERSION"] = f"{version}\n".encode()
    with open(library, "rb") as f:
        files[f"{name}/{LIBRARY_NAMES[platform]}"] = f.read()
    info = f"{name}-{version}.dist-info"
    files[f"{info}/METADATA"] = metadata(project, version)
    files[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: VarnelEncrypt tools/release/"
                              f"make_wheel.py\nRoot-Is-Purelib: false\nTag: {tag}\n").encode()
    record = [record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())), 315532800))
    wheel = os.path.join(output, f"{name}-{version}-{tag}.whl")
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        # The .dist-info folder last, as installers expect to read it.
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, stamp[:6])
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    print(wheel)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
