#!/usr/bin/env python3
"""Measures the wrong-key check: every sample program must decrypt under its key, and random
wrong keys must never pass. Not a test of the suite (it runs for minutes); its figures go
into the README.

Usage: wrong_key_trial.py [--keys N] [--tiny N] PROGRAM [FOLDER...]
  PROGRAM  the built varnelcrypt
  FOLDER   folders of sample programs (.ngc, .nc), e.g. LinuxCNC's ncfiles; the programs of
           tests/tool/tool_support.py and tests/data/programs are always taken too
  --keys   wrong keys tried on every program (default 3000)
  --tiny   wrong keys tried on 100 programs each of 8, 16, 24 and 32 bytes (default 0)
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

RIGHT_KEY = b"the shop's own key 2024"


def private_file(path):
    """A key file only its owner may read, as the tool asks of one."""
    return os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb")


def decode_all(program, key, encrypted, work, tag):
    out = os.path.join(work, "out-" + tag)
    os.mkdir(out)
    key_file = os.path.join(work, "key-" + tag)
    with private_file(key_file) as f:
        f.write(key)
    subprocess.run([program, "decode", "-q", "--key-file", key_file, "-o", out, *encrypted],
                   cwd=work, capture_output=True, timeout=600)
    accepted = os.listdir(out)
    shutil.rmtree(out)
    os.remove(key_file)
    return accepted


def encrypt_all(program, programs, work, folder):
    plain = os.path.join(work, folder + "-plain")
    enc = os.path.join(work, folder + "-enc")
    os.mkdir(plain)
    os.mkdir(enc)
    names = []
    for name, data in programs.items():
        with open(os.path.join(plain, name), "wb") as f:
            f.write(data)
        names.append(os.path.join(plain, name))
    with private_file(os.path.join(work, "right.key")) as f:
        f.write(RIGHT_KEY)
    subprocess.run([program, "encode", "-q", "--key-file", os.path.join(work, "right.key"), "-o",
                    enc, *names], check=True, timeout=600)
    return sorted(os.path.join(enc, n) for n in os.listdir(enc))


def wrong_keys(count, seed):
    generator = random.Random(seed)
    keys = set()
    while len(keys) < count:
        key = bytes(generator.randrange(1, 256) for _ in range(generator.randrange(1, 57)))
        if key != RIGHT_KEY and not key.endswith(b"\n"):
            keys.add(key)
    return sorted(keys)


def trial(program, programs, keys, work, folder, workers):
    encrypted = encrypt_all(program, programs, work, folder)
    accepted_right = decode_all(program, RIGHT_KEY, encrypted, work, folder + "-right")
    refused_right = len(encrypted) - len(accepted_right)
    accepted_wrong = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        jobs = [pool.submit(decode_all, program, key, encrypted, work, "%s-%d" % (folder, i))
                for i, key in enumerate(keys)]
        for job in jobs:
            accepted_wrong += job.result()
    return len(encrypted), refused_right, len(keys) * len(encrypted), accepted_wrong


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("folders", nargs="*")
    parser.add_argument("--keys", type=int, default=3000)
    parser.add_argument("--tiny", type=int, default=0)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    # tool_support, which holds the tests' own sample programs, wants the tool they run on.
    os.environ["VARNELCRYPT_PROGRAM"] = program
    import tool_support
    programs = {}
    for name, data in tool_support.sample_programs().items():
        programs["own-" + name] = data
    kinds = os.path.join(tool_support.DATA, "programs")
    for name in sorted(os.listdir(kinds)):
        with open(os.path.join(kinds, name), "rb") as source:
            programs["kind-" + name] = source.read()
    for folder in options.folders:
        for where, _, files in os.walk(folder):
            for f in sorted(files):
                if f.endswith((".ngc", ".nc")):
                    with open(os.path.join(where, f), "rb") as source:
                        programs["%04d-%s" % (len(programs), f)] = source.read()
    sizes = sorted(len(d) for d in programs.values())
    workers = os.cpu_count() or 2
    with tempfile.TemporaryDirectory(prefix="wrong-key-trial-") as work:
        count, refused, tries, accepted = trial(program, programs, wrong_keys(options.keys, 1),
                                                work, "samples", workers)
        print("sample programs: %d (%d to %d bytes), refused under their own key: %d"
              % (count, sizes[0], sizes[-1], refused))
        print("wrong keys: %d, decodes under a wrong key: %d, accepted: %d %s"
              % (options.keys, tries, len(accepted), accepted[:10]))
        for size in (8, 16, 24, 32) if options.tiny else ():
            generator = random.Random(size)
            tiny = {"tiny-%03d.nc" % i: bytes(generator.choice(b"GXYZMNF0123456789.- \n")
                                              for _ in range(size)) for i in range(100)}
            count, refused, tries, accepted = trial(program, tiny, wrong_keys(options.tiny, size),
                                                    work, "tiny%d" % size, workers)
            print("%2d-byte programs: %d, refused under their own key: %d; wrong-key decodes: %d, "
                  "accepted: %d" % (size, count, refused, tries, len(accepted)))


if __name__ == "__main__":
    main()
