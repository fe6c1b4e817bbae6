# SPDX-License-Identifier: GPL-2.0-or-later
"""Preview parse of a large encrypted program, through the plugin and through the filter route.

    /usr/bin/python3 integrations/linuxcnc/bench_preview.py PLUGIN VARNELCRYPT [MEGABYTES] [ROUNDS]

Parses, as AXIS's preview does (LinuxCNC's gcode module and GLCanon), a generated program of
about MEGABYTES (default 10) MB, ROUNDS times (default 5) each way, turn about, after one round
that is not counted:
  plugin  the encrypted file, with the plugin as the interpreter;
  filter  varnelcrypt decode into a temporary file, then the plaintext with the stock
          interpreter, as AXIS's [FILTER] does.
Prints each round and the medians' ratio. A benchmark, not a test: nothing passes or fails.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import gcode
from preview_canon import PreviewCanon


def program(megabytes):
    """Millimetre G-code of lines and arcs in a loop-free run, as a CAM system writes it."""
    lines = ["%", "(generated for the preview benchmark)", "G21 G17 G90 G94 F1500",
             "G1 X0 Y0 Z-0.500"]
    size = 0
    n = 0
    x = y = 0.0
    while size < megabytes * 1000 * 1000:
        if n % 5:
            x, y = (n % 400) * 0.125, (n // 400 % 400) * 0.125
            line = "G1 X%.3f Y%.3f Z-0.500" % (x, y)
        else:
            # A half circle from where the last line ended.
            line = "G2 X%.3f Y%.3f I0.0625 J0.0000" % (x + 0.125, y)
            x += 0.125
        lines.append(line)
        size += len(line) + 1
        n += 1
    lines += ["G0 Z5", "%", ""]
    return "\n".join(lines).encode()


def parse(path, parameter_file, interpreter):
    canon = PreviewCanon(parameter_file)
    start = time.perf_counter()
    result, _ = gcode.parse(path, canon, ["G21", "G90"], interpreter)
    elapsed = time.perf_counter() - start
    if result > gcode.MIN_ERROR:
        raise SystemExit("parse failed: %s" % gcode.strerror(result))
    return elapsed, len(canon.feed) + len(canon.arcfeed)


def main():
    with tempfile.TemporaryDirectory(prefix="varnel-bench-") as work:
        measure(work)


def measure(work):
    plugin, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    megabytes = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    key_file = os.path.join(work, "bench.key")
    with open(key_file, "w") as out:
        out.write(os.urandom(18).hex())
    ini = os.path.join(work, "bench.ini")
    with open(ini, "w") as out:
        out.write("[VARNEL]\nKEY_FILE = %s\n" % key_file)
    os.environ["INI_FILE_NAME"] = ini
    parameter_file = os.path.join(work, "bench.var")
    open(parameter_file, "w").close()
    encrypted = os.path.join(work, "big.ngc.enc")
    text = program(megabytes)
    subprocess.run([tool, "encode", "--quiet", "--key-file", key_file, "-", encrypted],
                   input=text, check=True)
    print("program: %d bytes, %d lines; load: %s" % (
        len(text), text.count(b"\n"), open("/proc/loadavg").read().split(" ")[0]))

    times = {"plugin": [], "filter": []}
    segments = {}
    # Round 0 is not counted: the first parse of each kind loads what every later one reuses.
    for round_number in range(-1, rounds):
        elapsed, segments["plugin"] = parse(encrypted, parameter_file, plugin)
        times["plugin"].append(elapsed)
        start = time.perf_counter()
        plain = os.path.join(work, "big.ngc")
        with open(plain, "wb") as out:
            subprocess.run([tool, "decode", "--quiet", "--key-file", key_file, encrypted],
                           stdout=out, check=True)
        decoded = time.perf_counter() - start
        elapsed, segments["filter"] = parse(plain, parameter_file, "")
        os.remove(plain)
        times["filter"].append(decoded + elapsed)
        if round_number < 0:
            times = {"plugin": [], "filter": []}
            continue
        print("round %d: plugin %.3f s, filter %.3f s (decode %.3f s)" % (
            round_number + 1, times["plugin"][-1], times["filter"][-1], decoded))
    if segments["plugin"] != segments["filter"]:
        raise SystemExit("the two routes drew different paths: %r" % segments)
    plugin_median = statistics.median(times["plugin"])
    filter_median = statistics.median(times["filter"])
    print("median: plugin %.3f s, filter %.3f s, plugin / filter %.3f" % (
        plugin_median, filter_median, plugin_median / filter_median))


if __name__ == "__main__":
    main()
