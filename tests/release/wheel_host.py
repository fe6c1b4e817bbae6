"""A Python host of the installed Linux wheel, run inside the Debian 11 root with its Python:
the sample program encrypted to its known encryption, read back whole with the wrong-key check,
a wrong key refused, the version. Runs in a folder holding the sample files; prints the hosts'
pass line when every check passed.
Usage: wheel_host.py EXPECTED_VERSION"""
import sys

import varnelencrypt

KEY = "fixture key 1"
failures = []


def check(passed, what):
    if not passed:
        failures.append(what)
        print("FAILED: " + what)


with open("sample_program.nc", "rb") as f:
    plain = f.read()
with open("sample_program.enc", "rb") as f:
    fixture = f.read()
check(varnelencrypt.version() == sys.argv[1] == varnelencrypt.__version__, "the version")
check(varnelencrypt.encrypt_file("sample_program.nc", "wheel.enc", KEY) == len(fixture),
      "encrypt_file's count")
with open("wheel.enc", "rb") as f:
    check(f.read() == fixture, "the encryption equals the known answer")
check(varnelencrypt.read_file("sample_program.enc", KEY, check_key=True) == plain,
      "read_file with the wrong-key check")
try:
    varnelencrypt.read_file("sample_program.enc", "another key", check_key=True)
    check(False, "a wrong key refused")
except varnelencrypt.WrongKeyError:
    pass
print("library " + varnelencrypt.load().path)
print("release host: all checks passed" if not failures else "release host: checks failed")
sys.exit(1 if failures else 0)
