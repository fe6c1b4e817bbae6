# SPDX-License-Identifier: GPL-2.0-or-later
"""Preview parse of a large encrypted program, through the plugin and through the filter route.

    /usr/bin/python3 integrations/linuxcnc/bench_preview.py PLUGIN VARNELCRYPT [MEGABYTES] [ROUNDS]

Parses, as AXIS's preview does (LinuxCNC's gcode module and GLCanon), a generated program of
about MEGABYTES (default 10) MB, ROUNDS times (default 5) each way, turn about, after one round
that is not counted:
  plugin  the encrypted file, with the plugin as the interpreter;
  filter  varnelcrypt decode into a temporary file, then the plaintext with the stock
          interpreter, as AXIS's [FILTER] does.
Prints each round's wall-clock and CPU time (the parse's, and varnelcrypt's for the filter) and
the medians' ratios; on a shared machine the CPU times vary less. A benchmark, not a test:
nothing passes or fails.
"""
import os
import resource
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


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def parse(path, parameter_file, interpreter):
    """(wall-clock seconds, CPU seconds, segments drawn)"""
    canon = PreviewCanon(parameter_file)
    start, cpu = time.perf_counter(), time.process_time()
    result, _ = gcode.parse(path, canon, ["G21", "G90"], interpreter)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    if result > gcode.MIN_ERROR:
        raise SystemExit("parse failed: %s" % gcode.strerror(result))
    return elapsed, cpu, len(canon.feed) + len(canon.arcfeed)


def main():
    with tempfile.TemporaryDirectory(prefix="varnel-bench-") as work:
        measure(work)


def measure(work):
    plugin, tool = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    megabytes = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    key_file = os.path.join(work, "bench.key")
    # Only its owner may read a key file, as the tool asks of one.
    with os.fdopen(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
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
    cpus = {"plugin": [], "filter": []}
    segments = {}
    # Round 0 is not counted: the first parse of each kind loads what every later one reuses.
    for round_number in range(-1, rounds):
        elapsed, cpu, segments["plugin"] = parse(encrypted, parameter_file, plugin)
        plugin_round = (elapsed, cpu)
        start, decode_cpu = time.perf_counter(), children_cpu()
        plain = os.path.join(work, "big.ngc")
        with open(plain, "wb") as out:
            subprocess.run([tool, "decode", "--quiet", "--key-file", key_file, encrypted],
                           stdout=out, check=True)
        decoded, decode_cpu = time.perf_counter() - start, children_cpu() - decode_cpu
        elapsed, cpu, segments["filter"] = parse(plain, parameter_file, "")
        os.remove(plain)
        filter_round = (decoded + elapsed, decode_cpu + cpu)
        if round_number < 0:
            continue
        for route, (wall, used) in (("plugin", plugin_round), ("filter", filter_round)):
            times[route].append(wall)
            cpus[route].append(used)
        print("round %d: plugin %.3f s (CPU %.3f s), filter %.3f s (CPU %.3f s; decode %.3f s)"
              % (round_number + 1, plugin_round[0], plugin_round[1], filter_round[0],
                 filter_round[1], decoded))
    if segments["plugin"] != segments["filter"]:
        raise SystemExit("the two routes drew different paths: %r" % segments)
    for name, measured in (("wall-clock", times), ("CPU", cpus)):
        plugin_median = statistics.median(measured["plugin"])
        filter_median = statistics.median(measured["filter"])
        print("median %s: plugin %.3f s, filter %.3f s, plugin / filter %.3f" % (
            name, plugin_median, filter_median, plugin_median / filter_median))


if __name__ == "__main__":
    main()
