#!/usr/bin/env python3
"""Runs a program to its end and reports how it ended and what it cost.

usage: run-child.py [--chain NAME] SECONDS STDOUT STDERR PROGRAM [ARGS...]
Prints "status=N seconds=S maxrss_kb=K": N is the exit status (128 plus the
signal's number for a program that a signal ended; 124 when the time ran out
and the program was killed), K the peak resident size of the program.

With --chain, the run lasts until every process the program started, and
every one those started, has ended (they are reaped here); each one whose
executable is named NAME counts as a copy of the program, and
"copies=C last=L" is added: how many copies were seen (a copy that ends
within moments of its start may be missed) and the exit status of the last
copy to end.
"""
import ctypes
import os
import resource
import signal
import subprocess
import sys
import time

chain = None
if sys.argv[1] == "--chain":
    chain = sys.argv[2]
    del sys.argv[1:3]


def exit_status(wait_status):
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


limit = float(sys.argv[1])
if chain is not None:
    # Orphaned descendants come to this process, not to init.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
with open(sys.argv[2], "wb") as out, open(sys.argv[3], "wb") as err:
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[4:], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    if chain is None:
        try:
            status = child.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            status = 124
        if status < 0:
            status = 128 - status
    else:
        status = None
        copies = 0
        last = None
        timed_out = False
        # The executable of each process that came to this one, read while
        # it runs (a zombie's is gone).
        exes = {child.pid: sys.argv[4]}

        def note_children():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) in exes:
                    continue
                try:
                    with open("/proc/%s/status" % pid) as f:
                        ppid = [l for l in f if l.startswith("PPid:")][0].split()[1]
                    if int(ppid) == os.getpid():
                        exes[int(pid)] = os.readlink("/proc/%s/exe" % pid)
                except (OSError, IndexError):
                    pass

        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                break
            if info is None:
                note_children()
                if time.monotonic() - start > limit and not timed_out:
                    # Out of time: the whole tree goes.
                    timed_out = True
                    for pid in os.listdir("/proc"):
                        if pid.isdigit() and int(pid) != os.getpid():
                            try:
                                with open("/proc/%s/status" % pid) as f:
                                    ppid = [l for l in f if l.startswith("PPid:")][0].split()[1]
                                if int(ppid) == os.getpid():
                                    os.kill(int(pid), signal.SIGKILL)
                            except (OSError, IndexError):
                                pass
                time.sleep(0.05)
                continue
            name = os.path.basename(exes.get(info.si_pid, ""))
            pid, wait_status = os.waitpid(info.si_pid, 0)
            code = exit_status(wait_status)
            if pid == child.pid:
                status = code
            if name == chain:
                copies += 1
                last = code
        if timed_out:
            status = 124
    seconds = time.monotonic() - start
report = "status=%d seconds=%d maxrss_kb=%d" % (status, seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
if chain is not None:
    report += " copies=%d last=%s" % (copies, "none" if last is None else last)
print(report)
