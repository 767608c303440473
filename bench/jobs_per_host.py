#!/usr/bin/env python3
"""Jobs per host: 1, 4, 16 and 32 jobs on one VirtualBox home, with the
stand-in's model of VirtualBox's service on (every command holds the home's
service lock for a set CPU time; see testbed/vboxmanage/service.h).

Per count, one window with the jobs running and one with the client holding
them suspended: VirtualBox commands per job-hour, the service's busy share
(time it was held ÷ the window), the latency of a state query at the service
(arrival to answer: median and worst), and the jobs that failed or ended
early. Every count is measured in the same run, so the rows compare.

Then, with one job on the modelled service, the reaction times: the
client's <suspend/> to "controlvm pause" (worst of --suspends rounds), and
a VM paused or its process killed from outside to the job's next state query
of that VM (a pass is a second).

Usage: jobs_per_host.py BUILD_DIR [--seconds N] [--service-ms MS] [--counts 1,4,16,32]
                        [--suspends N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import Job, read_text, row, suspend_latencies, vm_name, wait_for  # noqa: E402


def service_holds(home, start, end):
    """(arrived, acquired, released, command) of the holds released in [start, end)."""
    holds = []
    for line in read_text(os.path.join(home, "standin-service.log")).splitlines():
        words = line.split()
        if len(words) < 4:
            continue
        arrived, acquired, released = (float(w) for w in words[:3])
        if start <= released < end:
            holds.append((arrived, acquired, released, words[3]))
    return holds


def commands_of(home, vms):
    """Commands in the home's log that address one of the jobs' VMs."""
    text = read_text(os.path.join(home, "standin-commands.log"))
    return sum(1 for line in text.splitlines() if any(vm in line for vm in vms))


def window(home, jobs, seconds):
    vms = [vm_name(job.wu) for job in jobs]
    before = commands_of(home, vms)
    start = time.time()
    time.sleep(seconds)
    end = time.time()
    count = commands_of(home, vms) - before
    holds = service_holds(home, start, end)
    busy = sum(min(r, end) - max(a, start) for _, a, r, _ in holds if r > start)
    queries = [r - arrived for arrived, _, r, command in holds if command == "showvminfo"]
    per_job_hour = count / len(jobs) / (end - start) * 3600
    return {
        "per_job_hour": per_job_hour,
        "busy": busy / (end - start),
        "median": statistics.median(queries) if queries else 0,
        "worst": max(queries) if queries else 0,
    }


def failed(jobs):
    """Jobs whose client has ended, or whose log says they gave up."""
    bad = 0
    for job in jobs:
        log = job.log()
        if job.client.poll() is not None or "rescheduling task" in log or "ERROR:" in log:
            bad += 1
    return bad


def measure(build, root, count, seconds, service_ms):
    home = os.path.join(root, f"home_{count}")
    os.makedirs(home)
    env = {"STANDIN_SERVICE_MS": str(service_ms)}
    jobs = []
    try:
        for i in range(count):
            jobs.append(Job(build, root, f"host{count}_{i}", 2 * seconds + 600, interactive=True,
                            home=home, extra_env=env))
        for job in jobs:
            job.wait_running(900)
        running = window(home, jobs, seconds)
        for job in jobs:
            job.type("suspend")
        vms = [vm_name(job.wu) for job in jobs]
        commands = lambda: read_text(os.path.join(home, "standin-commands.log"))
        wait_for(lambda: all(f"controlvm {vm} pause" in commands() for vm in vms), 300, "every VM paused")
        suspended = window(home, jobs, seconds)
        bad = failed(jobs)
    finally:
        for job in jobs:
            job.stop()
    return running, suspended, bad


def next_query_after(home, vm, since):
    """Seconds from `since` (wall clock) to the first state query of `vm`
    that arrived after it; waits for one."""
    arrivals = []

    def asked():
        arrivals[:] = [float(w[0]) for w in (line.split() for line in
                       read_text(os.path.join(home, "standin-service.log")).splitlines())
                       if len(w) >= 5 and w[3] == "showvminfo" and w[4] == vm and float(w[0]) > since]
        return bool(arrivals)

    wait_for(asked, 120, "a state query of " + vm)
    return min(arrivals) - since


def reactions(build, root, service_ms, rounds):
    home = os.path.join(root, "home_reactions")
    os.makedirs(home)
    job = Job(build, root, "reactions", 3 * rounds + 600, interactive=True, home=home,
              extra_env={"STANDIN_SERVICE_MS": str(service_ms)})
    vm = vm_name(job.wu)
    try:
        job.wait_running()
        suspend = suspend_latencies(job, rounds)
        time.sleep(3)
        subprocess.run(["VBoxManage", "-q", "controlvm", vm, "pause"], env=job.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paused = next_query_after(home, vm, time.time())
        time.sleep(3)
        before_kill = time.time()
        subprocess.run(["VBoxManage", "standin-killvms"], env=job.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        killed = next_query_after(home, vm, before_kill)
    finally:
        job.stop()
    return suspend, paused, killed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60, help="length of each window")
    parser.add_argument("--service-ms", type=float, default=40, help="CPU time of the service per command")
    parser.add_argument("--counts", default="1,4,16,32", help="jobs on the one home, per row")
    parser.add_argument("--suspends", type=int, default=20, help="suspend rounds")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="guestkeeper-hosts-")
    results = []
    try:
        for count in (int(c) for c in args.counts.split(",") if c):
            results.append((count,) + measure(build, root, count, args.seconds, args.service_ms))
        suspend, paused, killed = reactions(build, root, args.service_ms, args.suspends)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"windows of {args.seconds} s; the modelled service spends {args.service_ms:g} ms per command\n")
    print("| jobs | commands per job-hour running | suspended | service busy running | suspended "
          "| state query median / worst running | suspended | failed or ended early |")
    print("|---|---|---|---|---|---|---|---|")
    for count, running, suspended, bad in results:
        row(str(count), f"{running['per_job_hour']:.0f}", f"{suspended['per_job_hour']:.0f}",
            f"{100 * running['busy']:.1f} %", f"{100 * suspended['busy']:.1f} %",
            f"{1000 * running['median']:.0f} / {1000 * running['worst']:.0f} ms",
            f"{1000 * suspended['median']:.0f} / {1000 * suspended['worst']:.0f} ms", str(bad))
    print("\ntargets: ≤ 400 commands per job-hour running, ≤ 100 suspended; with 32 jobs the busy share "
          "≤ a tenth of a query every pass, no job failing, worst query < 1 s\n")
    print("| reaction (one job, modelled service; a pass is 1 s) | measured | target |")
    print("|---|---|---|")
    row(f"<suspend/> → controlvm pause, worst of {args.suspends}", f"{suspend:.2f} s", "< 1.2 s")
    row("VM paused from outside → the job's next state query", f"{paused:.2f} s", "≤ 10 s (the slower period)")
    row("VM process killed from outside → the job's next state query", f"{killed:.2f} s", "≤ 2 s (2 passes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
