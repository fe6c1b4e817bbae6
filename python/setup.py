"""The package's version is the library's, read from its one home: the library's version
header in the source tree, or the VERSION file that tools/release.sh writes into a release."""
import os
import re

from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
header = os.path.join(here, "..", "src", "api", "library_version.h")
if os.path.exists(header):
    with open(header) as f:
        numbers = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
    version = ".".join(numbers.groups())
else:
    with open(os.path.join(here, "VERSION")) as f:
        version = f.read().strip()

setup(version=version)
