#!/usr/bin/env python3
"""Extraction speed of an archive made by kalvo-pack (zlib sectors, MD5
attributes; kalvo-pack checks every file's MD5 as it extracts) beside unzip
extracting a zip of the same tree made with zip -6, in the same run.

  pack_extract_bench.py KALVO_PACK [MEGABYTES]

The test tree (about 100 MB by default) is text, binaries and already
compressed data, in a temporary folder that is removed afterwards.
"""

import gzip
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def make_tree(root, total):
    rng = random.Random(7)
    words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
             for _ in range(5000)]
    made = 0
    index = 0
    while made < total:
        kind = index % 3
        size = rng.choice([1000, 20000, 300000, 2000000, 6000000])
        folder = os.path.join(root, "d%d" % (index % 7), "s%d" % (index % 3))
        os.makedirs(folder, exist_ok=True)
        if kind == 0:
            text = []
            n = 0
            while n < size:
                line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
                text.append(line)
                n += len(line)
            data = "".join(text).encode()[:size]
            name = "text%d.txt" % index
        elif kind == 1:
            # Binaries: runs of structure with random stretches.
            chunks = []
            n = 0
            while n < size:
                part = bytes(rng.getrandbits(8) for _ in range(256)) if rng.random() < 0.3 else \
                    (b"\x00\x01\x02\x03" * 64)
                chunks.append(part)
                n += len(part)
            data = b"".join(chunks)[:size]
            name = "bin%d.dat" % index
        else:
            data = gzip.compress(os.urandom(size // 2) + b"x" * (size // 2), 6)
            name = "packed%d.gz" % index
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        made += len(data)
        index += 1
    return made, index


def timed(args, cwd=None):
    start = time.perf_counter()
    subprocess.run(args, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def tree_md5s(root):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.md5(f.read()).hexdigest()
    return out


def main():
    pack = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 100
    work = tempfile.mkdtemp(prefix="packbench-")
    try:
        src = os.path.join(work, "tree")
        size, count = make_tree(src, megabytes * 1000000)
        archive = os.path.join(work, "tree.klv")
        zipfile = os.path.join(work, "tree.zip")
        t_pack = timed([pack, "create", "--compress", "zlib", "--attributes", "crc,md5", archive, src])
        t_zip = timed(["zip", "-6", "-q", "-r", zipfile, "."], cwd=src)
        want = tree_md5s(src)
        results = []
        for label, args in (("kalvo-pack extract", [pack, "extract", archive, os.path.join(work, "out-klv")]),
                            ("unzip", ["unzip", "-q", zipfile, "-d", os.path.join(work, "out-zip")])):
            best = None
            for _ in range(3):
                out = args[-1] if label != "unzip" else args[-1]
                shutil.rmtree(out, ignore_errors=True)
                t = timed(args)
                best = t if best is None else min(best, t)
            results.append((label, best))
        if tree_md5s(os.path.join(work, "out-klv")) != want or tree_md5s(os.path.join(work, "out-zip")) != want:
            sys.exit("extracted trees differ from the source")
        print("tree: %d files, %.1f MB; archive %.1f MB (pack %.2f s), zip %.1f MB (zip %.2f s)" % (
            count, size / 1e6, os.path.getsize(archive) / 1e6, t_pack, os.path.getsize(zipfile) / 1e6, t_zip))
        for label, t in results:
            print("%-20s %6.3f s  %7.1f MB/s" % (label, t, size / 1e6 / t))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
