#!/usr/bin/env python3
"""Runs a program to its end and reports how it ended and what it cost.

usage: run-child.py SECONDS STDOUT STDERR PROGRAM [ARGS...]
Prints "status=N seconds=S maxrss_kb=K": N is the exit status (128 plus the
signal's number for a program that a signal ended; 124 when the time ran out
and the program was killed), K the peak resident size of the program.
"""
import resource
import subprocess
import sys
import time

limit = float(sys.argv[1])
with open(sys.argv[2], "wb") as out, open(sys.argv[3], "wb") as err:
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[4:], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        status = child.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        status = 124
    seconds = time.monotonic() - start
if status < 0:
    status = 128 - status
print("status=%d seconds=%d maxrss_kb=%d" % (status, seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
