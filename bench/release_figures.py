#!/usr/bin/env python3
"""Size and start-up time of guestkeeper builds, measured side by side.

    bench/release_figures.py [RUNS] [BUILD...]

Defaults: 300 runs of build/release-x86_64, build/release-x86 and
build/default. For each build: the size of bin/guestkeeper as built and
stripped, and the median and fastest wall time of `guestkeeper --version`
(process start to exit: loading, static set-up, the answer), the runs of the
builds interleaved so that the machine's load falls on all of them alike.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def stripped_size(program):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "guestkeeper")
        subprocess.run(["strip", "-o", copy, program], check=True)
        return os.path.getsize(copy)


def main():
    args = sys.argv[1:]
    runs = int(args.pop(0)) if args and args[0].isdigit() else 300
    builds = args or ["build/release-x86_64", "build/release-x86", "build/default"]
    programs = [os.path.join(b, "bin", "guestkeeper") for b in builds]
    for program in programs:
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing; build it first")
    times = {p: [] for p in programs}
    for _ in range(runs):
        for program in programs:
            start = time.perf_counter()
            subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, check=True)
            times[program].append(time.perf_counter() - start)
    linkage = shutil.which("file")
    print(f"{'build':<24} {'size':>10} {'stripped':>10} {'median':>9} {'fastest':>9}  linkage")
    for build, program in zip(builds, programs):
        kind = ""
        if linkage:
            out = subprocess.run([linkage, "-b", program], capture_output=True, text=True).stdout
            kind = "static" if "statically linked" in out else "dynamic"
        print(f"{build:<24} {os.path.getsize(program):>10} {stripped_size(program):>10} "
              f"{statistics.median(times[program]) * 1000:>7.2f}ms {min(times[program]) * 1000:>7.2f}ms  {kind}")
    print(f"({runs} runs each, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
