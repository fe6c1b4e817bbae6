"""The package's version is the library's, read from its one home: the library's version
header in the source tree, or the package's VERSION file that tools/release.sh writes into a
release. The built package carries it as varnelencrypt/VERSION, its __version__."""
import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

here = os.path.dirname(os.path.abspath(__file__))
header = os.path.join(here, "..", "src", "api", "library_version.h")
if os.path.exists(header):
    with open(header) as f:
        numbers = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
    version = ".".join(numbers.groups())
else:
    with open(os.path.join(here, "varnelencrypt", "VERSION")) as f:
        version = f.read().strip()


class build_py_with_version(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            with open(os.path.join(self.build_lib, "varnelencrypt", "VERSION"), "w") as f:
                f.write(version + "\n")


setup(version=version, cmdclass={"build_py": build_py_with_version})
