#!/usr/bin/env python3
"""Holds the seed writer and the fuzz targets to one input layout. Every seed make_seeds.py
writes is replayed with --trace: the fields its target read must be the fields the writer
meant, in order, none missing and none more. The seeds in fuzz/corpus must be what the writer
writes, and the writer must leave the corpus's other files (regression inputs) in place.
Usage: check_seed_layout.py TARGET=REPLAY_PROGRAM...   (one for each target of make_seeds.py)
"""
import pathlib
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_seeds  # noqa: E402


def replayed_traces(program, folder):
    """{input name: the fields the target read}, from the replay's --trace output."""
    result = subprocess.run([program, "--trace", str(folder)], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{program} failed ({result.returncode}):\n{result.stderr}")
    traces, current = {}, None
    for line in result.stdout.splitlines():
        if line.startswith("  "):
            traces[current].append(line[2:])
        elif not line.startswith("replayed "):
            current = line
            traces[current] = []
    return traces


def first_difference(meant, read):
    for i, (a, b) in enumerate(zip(meant, read)):
        if a != b:
            return f"field {i + 1}: written as '{a}', read as '{b}'"
    if len(meant) > len(read):
        return f"field {len(read) + 1} ('{meant[len(read)]}') written but never read"
    return f"field {len(meant) + 1} ('{read[len(meant)]}') read past what was written"


def main(arguments):
    programs = dict(argument.split("=", 1) for argument in arguments)
    all_seeds = make_seeds.seeds()
    problems = []
    if set(programs) != set(all_seeds):
        problems.append(f"targets given {sorted(programs)}, seeds written for {sorted(all_seeds)}")
    checked = 0
    kept = "a-regression-input"
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        for target in all_seeds:
            (root / target).mkdir()
            (root / target / kept).write_bytes(b"kept")
        make_seeds.write(root)
        for target, program in sorted(programs.items()):
            seeds = all_seeds.get(target, {})
            folder = root / target
            if not (folder / kept).is_file():
                problems.append(f"{target}: make_seeds.py removed a file it does not write")
            traces = replayed_traces(program, folder)
            for name, fields in sorted(seeds.items()):
                checked += 1
                if traces.get(name) != fields.trace():
                    problems.append(f"{target}/{name}: "
                                    + first_difference(fields.trace(), traces.get(name, [])))
                stored = make_seeds.ROOT / target / name
                if not stored.is_file() or stored.read_bytes() != fields.data():
                    problems.append(f"{target}/{name}: fuzz/corpus holds other bytes than "
                                    "make_seeds.py writes; run fuzz/make_seeds.py")
    for problem in problems:
        print(problem)
    print(f"{checked} seeds checked, {len(problems)} problems")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
