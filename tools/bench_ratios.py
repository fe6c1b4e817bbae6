#!/usr/bin/env python3
"""Prints the figures and ratios of a varnel_bench run from its JSON output.

Usage: bench_ratios.py RESULTS.json

Each ratio divides the CPU time of one benchmark by another's, both from the same run with
their repetitions interleaved, so that the load of a shared machine falls on both sides alike.
The ratio is taken between the fastest repetitions, since the load of other programs only ever
adds time; the ratio of the medians follows in brackets, and the two differ by about the noise.

The scaling benchmarks run a job on 1 to all threads, timed by the wall clock; a job's scaling
at N threads is its throughput there over its throughput on one thread, the library's beside
the same job's without the library. Here the goals are judged on the medians: the fastest
repetition on one thread comes from a moment when the machine had a core free for it, which a
repetition on all threads never has on a shared machine. The fastest repetitions' scaling
follows in brackets.
"""
import json
import statistics
import sys

# label, numerator, denominator, goal: (">=" or "<=", value) or None for information only.
# A ratio whose benchmarks are missing from the run (no OpenSSL, say) is reported as such.
RATIOS = [
    ("decode_line: re-keying call (five keys in turn) / repeated-key call",
     "line_rekey/export", "line_repeat/export", (">=", 50.0)),
    ("decode_line: two keys in turn / one repeated key",
     "line_keys/export_2_in_turn", "line_repeat/export", ("<=", 1.5)),
    ("decode_line: four keys in turn / one repeated key",
     "line_keys/export_4_in_turn", "line_repeat/export", ("<=", 1.5)),
    ("decode_line re-keying call / OpenSSL BF_set_key + decrypting the line",
     "line_rekey/export", "line_rekey/openssl", ("<=", 1.0)),
    ("engine set_key + decrypt_buffer / OpenSSL BF_set_key + decrypting the line",
     "line_rekey/engine", "line_rekey/openssl", ("<=", 1.0)),
    ("key expansion / OpenSSL BF_set_key",
     "key_expansion/varnel", "key_expansion/openssl", None),
    ("OpenSSL block loop / encrypt_buffer, 1 MiB",
     "bulk_encrypt/openssl", "bulk_encrypt/varnel", (">=", 3.0)),
    ("OpenSSL block loop / decrypt_buffer, 1 MiB",
     "bulk_decrypt/openssl", "bulk_decrypt/varnel", (">=", 3.0)),
    ("bulk encrypt, 16 MiB: six-block path (the engine before) / AVX-512 VBMI path",
     "bulk16_encrypt/six_block", "bulk16_encrypt/avx512_vbmi", (">=", 2.0)),
    ("bulk decrypt, 16 MiB: six-block path / AVX-512 VBMI path",
     "bulk16_decrypt/six_block", "bulk16_decrypt/avx512_vbmi", (">=", 2.0)),
    ("bulk encrypt, 16 MiB: six-block path / BMI2 path",
     "bulk16_encrypt/six_block", "bulk16_encrypt/bmi2", (">=", 1.2)),
    ("bulk decrypt, 16 MiB: six-block path / BMI2 path",
     "bulk16_decrypt/six_block", "bulk16_decrypt/bmi2", (">=", 1.2)),
    ("set_key + 1 KiB decrypted: AVX-512 VBMI path (tables built) / six-block path",
     "rekey_window/avx512_vbmi", "rekey_window/six_block", None),
    ("own block loop / encrypt_buffer, 1 MiB",
     "bulk_encrypt/varnel_block_loop", "bulk_encrypt/varnel", None),
    ("own block loop / decrypt_buffer, 1 MiB",
     "bulk_decrypt/varnel_block_loop", "bulk_decrypt/varnel", None),
    ("OpenSSL block loop in memory / encode_cnc_file, 16 MiB file",
     "file_encode/openssl", "file_encode/export", (">=", 2.5)),
    ("encode_cnc_file / encrypt_buffer of the same bytes in memory",
     "file_encode/export", "file_encode/engine", None),
    ("encode_cnc_file over its last output / into a new file",
     "file_encode/export_overwrite", "file_encode/export", None),
    ("decode_cnc_file, 1000-byte window / opening, reading, closing the file",
     "file_window/export", "file_window/open_read_close", ("<=", 1.6)),
    ("decode_cnc_file, 1000-byte window / open + pread + OpenSSL's decrypt + close",
     "file_window/export", ["file_window/openssl_block_pread", "file_window/openssl_ecb_pread"],
     ("<=", 0.9)),
    ("encode_cnc_file / decode_cnc_file of the whole file as one window, 16 MiB",
     "file_encode/export", "file_whole/export", (">=", 0.9)),
] + [
    (f"wrong-key check / decode_cnc_file of the same {label} program",
     f"check/program/{size}", f"check/decode_program/{size}", ("<=", 0.1))
    for label, size in (("512-byte", 512), ("1 KiB", 1 << 10), ("4 KiB", 4 << 10), ("64 KiB", 64 << 10), ("1 MiB", 1 << 20),
                        ("16 MiB", 16 << 20))
] + [
    ("wrong-key check of a wrong key's 1 MiB / decode_cnc_file of 1 MiB",
     "check/wrong_key/1048576", "check/decode_program/1048576", ("<=", 0.1)),
    ("wrong-key check of one line repeated, 1 MiB (every byte looked at) / its decode_cnc_file",
     "check/repeated_line/1048576", "check/decode_repeated_line/1048576", ("<=", 0.1)),
]

# label, the library's job, the same job without it, goal: ("reference", x) for a scaling of
# at least x times the job without the library's, ("threads", x) for at least x times N; and
# any other job beside it, for information.
SCALING = [
    ("encode_cnc_file, each thread its own 4 MiB file",
     "scaling/encode/export", "scaling/encode/openssl", ("reference", 0.8),
     ["scaling/encode/engine"]),
    ("decode_cnc_file, 1000-byte windows, each thread its own file",
     "scaling/window/export", "scaling/window/openssl", ("reference", 0.8),
     ["scaling/window/engine"]),
    ("decode_line, one key on every thread",
     "scaling/line_repeat/export", "scaling/line_repeat/openssl", ("threads", 0.6), []),
    ("decode_line, four keys in turn on every thread",
     "scaling/line_4_keys/export", "scaling/line_4_keys/openssl", ("threads", 0.6), []),
]

# label, minuend, subtrahend: what one benchmark adds to another, in time.
DIFFERENCES = [
    ("decode_cnc_file window minus opening, reading, closing",
     "file_window/export", "file_window/open_read_close"),
]

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def collect(results):
    """Per benchmark: the CPU time of each repetition in ns, bytes and items per second."""
    runs = {}
    for entry in results["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        run = runs.setdefault(entry["run_name"], {"ns": [], "real_ns": [], "bytes_per_second": [],
                                                  "items_per_second": []})
        run["ns"].append(entry["cpu_time"] * TO_NS[entry["time_unit"]])
        run["real_ns"].append(entry["real_time"] * TO_NS[entry["time_unit"]])
        for rate in ("bytes_per_second", "items_per_second"):
            if rate in entry:
                run[rate].append(entry[rate])
    return runs


def scaling(runs, job):
    """Per thread count: the median and the fastest items per second of a scaling job."""
    prefix = job + "/real_time/threads:"
    counts = {}
    for name, run in runs.items():
        if name.startswith(prefix) and run["items_per_second"]:
            rates = run["items_per_second"]
            counts[int(name[len(prefix):])] = (statistics.median(rates), max(rates))
    return counts


def print_scaling(runs):
    for label, ours, theirs, (kind, value), others in SCALING:
        lib = scaling(runs, ours)
        if 1 not in lib:
            print(f"{label}: not measured in this run")
            continue
        goal = (f"at least {value:g} of the job without the library's" if kind == "reference"
                else f"at least {value:g} x N")
        print(f"\n{label} (goal: scaling {goal})")
        jobs = [ours, theirs] + others
        print("  " + " " * 3 + "".join(f" {job:>30}" for job in jobs) +
              f" {'scaling, library / without':>30}")
        measured = {job: scaling(runs, job) for job in jobs}
        for n in sorted(lib):
            line = f"  {n:3}"
            ups = {}
            for job in jobs:
                counts = measured[job]
                if 1 in counts and n in counts:
                    ups[job] = (counts[n][0] / counts[1][0], counts[n][1] / counts[1][1])
                    line += (f" {counts[n][0]:13.0f}/s {ups[job][0]:6.2f}x [{ups[job][1]:5.2f}]")
                else:
                    line += f" {'-':>30}"
            if theirs in ups:
                line += (f" {ups[ours][0] / ups[theirs][0]:21.2f} "
                         f"[{ups[ours][1] / ups[theirs][1]:5.2f}]")
            if kind == "threads":
                met = ups[ours][0] >= value * n
            else:
                met = theirs in ups and ups[ours][0] / ups[theirs][0] >= value
            print(line + ("   met" if met else "   NOT met"))
    print("  (per second: the median repetition, with its scaling over one thread; the fastest\n"
          "  repetitions' scaling in brackets)")


def format_time(ns):
    if abs(ns) >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.2f} us" if abs(ns) >= 1e4 else f"{ns:.1f} ns"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        results = json.load(f)
    context = results["context"]
    runs = collect(results)

    load = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    print(f"host {context.get('host_name', '?')}, {context.get('num_cpus', '?')} CPUs "
          f"at {context.get('mhz_per_cpu', '?')} MHz, load average {load or '?'}, "
          f"{context.get('date', '')}")
    print(f"\n{'benchmark':34} {'fastest':>13} {'median':>13} {'spread':>7} {'MB/s':>7}  runs"
          f"  {'median real':>13}")
    for name, run in sorted(runs.items()):
        if name.startswith("scaling/"):
            continue  # below, by thread count
        ns = run["ns"]
        median = statistics.median(ns)
        spread = (max(ns) - min(ns)) / median * 100
        rate = run["bytes_per_second"]
        mbs = f"{max(rate) / 1e6:7.1f}" if rate else " " * 7
        real = format_time(statistics.median(run["real_ns"]))
        print(f"{name:34} {format_time(min(ns)):>13} {format_time(median):>13} {spread:6.1f}% "
              f"{mbs}  {len(ns):4}  {real:>13}")
    print("  (CPU time; spread: slowest minus fastest repetition, over the median; MB/s of the\n"
          "  fastest; median real: wall-clock time, above CPU time where a call waits for a disk)")
    mhz = context.get("mhz_per_cpu")
    if mhz:
        rates = [(name, max(run["bytes_per_second"])) for name, run in sorted(runs.items())
                 if run["bytes_per_second"]]
        print(f"\ncycles per byte of the fastest repetition, at the reported {mhz} MHz:")
        for name, rate in rates:
            print(f"  {name:34} {mhz * 1e6 / rate:6.2f}")

    print()
    for label, numerator, denominator, goal in RATIOS:
        # A list of denominators: the fastest of them, as the best of several peers.
        if isinstance(denominator, list):
            measured = [d for d in denominator if d in runs]
            if measured:
                denominator = min(measured, key=lambda d: min(runs[d]["ns"]))
                label += f" ({denominator})"
            else:
                denominator = denominator[0]
        if numerator not in runs or denominator not in runs:
            print(f"{label}: not measured in this run")
            continue
        top, bottom = runs[numerator]["ns"], runs[denominator]["ns"]
        ratio = min(top) / min(bottom)
        median_ratio = statistics.median(top) / statistics.median(bottom)
        verdict = ""
        if goal is not None:
            relation, value = goal
            met = ratio >= value if relation == ">=" else ratio <= value
            verdict = f"   (goal {relation} {value:g}: {'met' if met else 'NOT met'})"
        print(f"{label}: {ratio:.3f} [{median_ratio:.3f}]{verdict}")
    for label, minuend, subtrahend in DIFFERENCES:
        if minuend not in runs or subtrahend not in runs:
            print(f"{label}: not measured in this run")
            continue
        top, bottom = runs[minuend]["ns"], runs[subtrahend]["ns"]
        difference = min(top) - min(bottom)
        median_difference = statistics.median(top) - statistics.median(bottom)
        print(f"{label}: {format_time(difference)} [{format_time(median_difference)}]")
    print_scaling(runs)


if __name__ == "__main__":
    main()
