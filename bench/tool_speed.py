"""The operator's tool on one large file beside OpenSSL's command line: `varnelcrypt decode`
(the wrong-key check on, then --binary), `varnelcrypt encode`, and `openssl enc -d` / `-e
-bf-ecb -nopad` of the same number of bytes, the rounds of each taken in turn. Not a test: its
figures go to bench/README.md.

usage: python3 bench/tool_speed.py [--megabytes N] [--rounds N] VARNELCRYPT

The files go into a folder under VARNEL_BENCH_DIR (default: the temporary folder), where the
page cache holds the inputs. Each run writes a new output, after the previous one is on the
disk (sync), and counts wall-clock time and the children's CPU time. The tool's output is made
durable (fsync) as the tool always makes it; OpenSSL's is left to the page cache.
"""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = b"bench key 16 byt"  # 16 bytes: OpenSSL's -K takes Blowfish's default key length


def gcode(size):
    lines = []
    length = n = 0
    while length < size:
        n += 1
        line = b"N%d G01 X%d.%03d Y%d.%03d F%d\n" % (
            n, n * 7 % 500, n % 1000, n * 13 % 300, n * 11 % 1000, 100 + n % 2000)
        lines.append(line)
        length += len(line)
    return b"".join(lines)[:size]


def openssl_command():
    """OpenSSL 3 keeps Blowfish in its legacy provider."""
    probe = ["openssl", "enc", "-bf-ecb", "-nopad", "-K", KEY.hex(), "-in", os.devnull]
    for extra in ([], ["-provider", "legacy", "-provider", "default"]):
        if subprocess.run(probe + extra, capture_output=True).returncode == 0:
            return ["openssl", "enc", "-bf-ecb", "-nopad", "-K", KEY.hex()] + extra
    sys.exit("openssl enc -bf-ecb does not run here (apt-get install openssl)")


def timed(command, out, prepare=None):
    if os.path.exists(out):
        os.remove(out)
    if prepare:
        prepare()
    os.sync()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    completed = subprocess.run(command, capture_output=True)
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if completed.returncode != 0:
        sys.exit("%s failed: %s" % (command[0], completed.stderr.decode(errors="replace")))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("tool")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    openssl = openssl_command()
    folder = tempfile.mkdtemp(prefix="varnel-tool-speed-", dir=os.environ.get("VARNEL_BENCH_DIR"))
    try:
        size = args.megabytes * 1000 * 1000 // 8 * 8  # -nopad takes whole blocks only
        plain = os.path.join(folder, "part.nc")
        with open(plain, "wb") as f:
            f.write(gcode(size))
        key = os.path.join(folder, "key")
        with open(key, "wb") as f:
            f.write(KEY)
        os.chmod(key, 0o600)
        encrypted = os.path.join(folder, "part.enc")
        subprocess.run([tool, "encode", "-q", "--key-file", key, plain, encrypted], check=True)
        theirs = os.path.join(folder, "openssl.enc")
        subprocess.run(openssl + ["-e", "-in", plain, "-out", theirs], check=True)
        # A file that changed in the last 3 s is read twice; one at rest, once.
        time.sleep(3.5)
        out = os.path.join(folder, "out")
        fresh = os.path.join(folder, "fresh.enc")
        jobs = {
            "varnelcrypt decode": [tool, "decode", "-q", "--key-file", key, encrypted, out],
            "varnelcrypt decode, fresh": [tool, "decode", "-q", "--key-file", key, fresh, out],
            "varnelcrypt decode --binary": [tool, "decode", "-q", "--binary", "--key-file", key,
                                            encrypted, out],
            "openssl enc -d": openssl + ["-d", "-in", theirs, "-out", out],
            "varnelcrypt encode": [tool, "encode", "-q", "--key-file", key, plain, out],
            "openssl enc -e": openssl + ["-e", "-in", plain, "-out", out],
        }
        walls = {name: [] for name in jobs}
        cpus = {name: [] for name in jobs}
        order = list(jobs)
        for _ in range(args.rounds):
            random.shuffle(order)
            for name in order:
                # A copy made just before: changed less than 3 s ago.
                wall, cpu = timed(jobs[name], out,
                                  (lambda: shutil.copyfile(encrypted, fresh)) if "fresh" in name
                                  else None)
                walls[name].append(wall)
                cpus[name].append(cpu)
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print("%d bytes, %d rounds, load average %s" % (size, args.rounds, load))
        for name in jobs:
            print("  %-28s wall %.3f s (median %.3f), CPU %.3f s (median %.3f)" % (
                name, min(walls[name]), statistics.median(walls[name]), min(cpus[name]),
                statistics.median(cpus[name])))
        ratios = [("varnelcrypt decode / openssl enc -d", "varnelcrypt decode", "openssl enc -d"),
                  ("varnelcrypt encode / openssl enc -e", "varnelcrypt encode", "openssl enc -e"),
                  ("decode, check on / --binary", "varnelcrypt decode",
                   "varnelcrypt decode --binary"),
                  ("decode of a fresh file / openssl enc -d", "varnelcrypt decode, fresh",
                   "openssl enc -d")]
        for label, top, bottom in ratios:
            print("  %-38s %.3f (medians %.3f)" % (
                label, min(walls[top]) / min(walls[bottom]),
                statistics.median(walls[top]) / statistics.median(walls[bottom])))
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
