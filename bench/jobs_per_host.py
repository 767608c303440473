#!/usr/bin/env python3
"""Jobs per host: 1, 4, 16 and 32 jobs on one VirtualBox home, with the
stand-in's model of VirtualBox's service on (every command holds the home's
service lock for a set CPU time; see testbed/vboxmanage/service.h).

Per count, three spans of the service log (standin-service.log):
- running: a settled window once every job is running;
- the suspend burst: from the moment the client is told to suspend every job
  at once until two passes after the last job's pause (every pause and the
  queries that confirm them queue on the one service lock then);
- suspended: a settled window after the burst, every job paused.
For each span: VirtualBox commands per job-hour, the service's busy share
(the time it was held within the span ÷ the span; it cannot pass 100 %), its
demand (the commands that arrived × the modelled CPU time of each ÷ the
span: what a service that never saturates would have been busy, so that a
saturated one still compares), the latency of a state query at the service
(arrival to answer: median and worst) and of any command in the burst, and
the main loop's pass length. Any job that failed or ended early is counted.

The pass length is measured from outside the product: `strace -ttt -T`
follows the main thread of a sample of the jobs (--traced) through each
settled window, and a pass is the time from the end of the sleep before it
to the start of the sleep after it, the pass being known by its read of
VBox.log (every pass reads it first thing). strace stops the thread at
every system call, so the traced passes are a little longer than untraced
ones; both builds are traced alike.

Several builds (before and after a change) are measured in the same run,
count by count, one build after the other, so the rows compare.

Then, per build, with one job on the modelled service, the reaction times:
the client's <suspend/> to "controlvm pause" (worst of --suspends rounds),
and a VM paused or its process killed from outside to the job's next state
query of that VM (a pass is a second).

Usage: jobs_per_host.py BUILD_DIR [BUILD_DIR ...] [--labels A,B] [--seconds N]
                        [--service-ms MS] [--counts 1,4,16,32] [--suspends N]
                        [--traced N]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import Job, read_text, row, suspend_latencies, vm_name, wait_for  # noqa: E402

# The passes after the last pause that the burst still counts: the one
# that confirms it, and one for that confirmation to wait its turn.
BURST_TAIL_PASSES = 2
# Seconds after the burst by which its commands have been answered (far
# more than any of them waits).
BURST_ANSWERED = 10


class Hold:
    """One command's hold of the service, from a line of standin-service.log."""

    def __init__(self, words):
        self.arrived, self.acquired, self.released = (float(w) for w in words[:3])
        self.command = words[3]
        self.vm = words[4] if len(words) > 4 else ""

    def latency(self):
        return self.released - self.arrived


def holds_of(home):
    holds = []
    for line in read_text(os.path.join(home, "standin-service.log")).splitlines():
        words = line.split()
        if len(words) >= 4:
            holds.append(Hold(words))
    return holds


def median_worst(values):
    return (statistics.median(values), max(values)) if values else None


def span_figures(home, vms, start, end, service_ms, query_ms):
    """The service's figures over [start, end): commands of the jobs' VMs
    that arrived in it, and the holds within it."""
    holds = holds_of(home)
    arrived = [h for h in holds if start <= h.arrived < end and h.vm in vms]
    length = end - start
    busy = sum(max(0.0, min(h.released, end) - max(h.acquired, start)) for h in holds)
    demand = sum(query_ms if h.command == "showvminfo" else service_ms for h in arrived) / 1000
    return {
        "per_job_hour": len(arrived) / len(vms) / length * 3600,
        "per_job": len(arrived) / len(vms),
        "seconds": length,
        "busy": busy / length,
        "demand": demand / length,
        "query": median_worst([h.latency() for h in arrived if h.command == "showvminfo"]),
        "queries_per_second": queries_per_second(arrived, start, end),
        "command": median_worst([h.latency() for h in arrived]),
    }


def queries_per_second(arrived, start, end):
    """The most state queries that arrived in one whole second of the span,
    and how many of its seconds had more than two."""
    per_second = [0] * max(1, int(end - start))
    for h in arrived:
        second = int(h.arrived - start)
        if h.command == "showvminfo" and second < len(per_second):
            per_second[second] += 1
    return max(per_second), sum(1 for n in per_second if n > 2)


OFFSET_LINE = re.compile(r"Feature: Checkpoint interval offset \((\d+) seconds\)")


def checkpoint_offsets(jobs):
    """The first-checkpoint offsets the jobs drew, from their logs."""
    offsets = []
    for job in jobs:
        found = OFFSET_LINE.search(job.log())
        if found:
            offsets.append(int(found.group(1)))
    return offsets


def offset_spread(offsets):
    """Distinct offsets, the jobs of the most common one, and the largest
    number of jobs whose first checkpoints fall within one minute."""
    if not offsets:
        return "none"
    most = max(offsets.count(o) for o in offsets)
    within_minute = max(sum(1 for o in offsets if first <= o < first + 60) for first in offsets)
    return f"{len(set(offsets))} distinct of {len(offsets)}, at most {most} alike, {within_minute} in one minute"


class PassTrace:
    """strace of the main threads of `jobs` from now until finish()."""

    def __init__(self, jobs, root):
        self.files = []
        self.tracers = []
        if not shutil.which("strace"):
            return
        for job in jobs:
            path = os.path.join(root, f"strace_{job.wu}_{len(os.listdir(root))}.txt")
            # Without -f only the thread whose id is the process's is followed:
            # the main thread, which runs the passes.
            self.tracers.append(subprocess.Popen(
                ["strace", "-qq", "-ttt", "-T", "-e", "trace=clock_nanosleep,nanosleep,openat,open",
                 "-e", "signal=none", "-o", path, "-p", str(job.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.files.append(path)
        time.sleep(0.5)  # attached before the window opens

    def finish(self):
        """The passes' lengths in seconds, from every traced job."""
        for tracer in self.tracers:
            tracer.send_signal(signal.SIGINT)
        for tracer in self.tracers:
            try:
                tracer.wait(30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
        lengths = []
        for path in self.files:
            lengths += pass_lengths(read_text(path))
        return lengths


# A thread that read VBox.log but never slept: every pass overran its second.
NO_SLEEP = [float("inf")]


SYSCALL = re.compile(r"^(\d+\.\d+) (\w+)\((.*)\) += .*?<(\d+\.\d+)>$")


def pass_lengths(trace):
    """Pass lengths of one thread's strace: end of the sleep before a pass's
    read of VBox.log to the start of the next sleep."""
    lengths = []
    last_sleep_end = None
    pass_start = None
    slept = read_log = False
    for line in trace.splitlines():
        m = SYSCALL.match(line)
        if not m:
            continue
        at, name, arguments, took = float(m.group(1)), m.group(2), m.group(3), float(m.group(4))
        if name in ("clock_nanosleep", "nanosleep"):
            slept = True
            if pass_start is not None:
                lengths.append(at - pass_start)
                pass_start = None
            last_sleep_end = at + took
        elif "VBox.log\"" in arguments:
            read_log = True
            if pass_start is None and last_sleep_end is not None:
                pass_start = last_sleep_end
                last_sleep_end = None
    return NO_SLEEP if read_log and not slept else lengths


def settled_window(home, jobs, seconds, service_ms, query_ms, traced, root):
    vms = {vm_name(job.wu) for job in jobs}
    trace = PassTrace(sample(jobs, traced), root)
    start = time.time()
    time.sleep(seconds)
    end = time.time()
    figures = span_figures(home, vms, start, end, service_ms, query_ms)
    figures["pass"] = median_worst(trace.finish())
    return figures


def sample(jobs, count):
    """Up to `count` of the jobs, spread over the list."""
    if count <= 0:
        return []
    step = max(1, len(jobs) // count)
    return jobs[::step][:count]


def suspend_burst(home, jobs, service_ms, query_ms):
    """Suspends every job at once; the burst's figures once it is over."""
    vms = {vm_name(job.wu) for job in jobs}
    start = time.time()
    for job in jobs:
        job.type("suspend")

    def pauses():
        return [h for h in holds_of(home) if h.command == "controlvm" and h.vm in vms and h.arrived >= start]

    wait_for(lambda: {h.vm for h in pauses()} == vms, 300, "every VM paused")
    end = max(h.released for h in pauses()) + BURST_TAIL_PASSES
    # The log has a hold once it is released: the commands that arrived in
    # the burst are in it once they have waited their turn, which with the
    # service saturated (a query every pass) it never stops being.
    time.sleep(max(0.0, end + BURST_ANSWERED - time.time()))
    return span_figures(home, vms, start, end, service_ms, query_ms)


def failed(jobs):
    """Jobs whose client has ended, or whose log says they gave up."""
    bad = 0
    for job in jobs:
        log = job.log()
        if job.client.poll() is not None or "rescheduling task" in log or "ERROR:" in log:
            bad += 1
    return bad


def measure(build, root, name, count, args):
    home = os.path.join(root, f"home_{name}_{count}")
    os.makedirs(home)
    env = {"STANDIN_SERVICE_MS": str(args.service_ms)}
    query_ms = args.service_ms
    jobs = []
    try:
        for i in range(count):
            jobs.append(Job(build, root, f"host_{name}_{count}_{i}", 3 * args.seconds + 900,
                            interactive=True, home=home, extra_env=env, slot_number=i))
        for job in jobs:
            job.wait_running(900)
        time.sleep(BURST_TAIL_PASSES)  # the last start's own queries
        running = settled_window(home, jobs, args.seconds, args.service_ms, query_ms, args.traced, root)
        burst = suspend_burst(home, jobs, args.service_ms, query_ms)
        suspended = settled_window(home, jobs, args.seconds, args.service_ms, query_ms, args.traced, root)
        bad = failed(jobs)
        offsets = checkpoint_offsets(jobs)
    finally:
        for job in jobs:
            job.stop()
    return {"running": running, "burst": burst, "suspended": suspended, "failed": bad, "offsets": offsets}


def next_query_after(home, vm, since):
    """Seconds from `since` (wall clock) to the first state query of `vm`
    that arrived after it; waits for one."""
    arrivals = []

    def asked():
        arrivals[:] = [h.arrived for h in holds_of(home)
                       if h.command == "showvminfo" and h.vm == vm and h.arrived > since]
        return bool(arrivals)

    wait_for(asked, 120, "a state query of " + vm)
    return min(arrivals) - since


def reactions(build, root, name, service_ms, rounds):
    home = os.path.join(root, f"home_reactions_{name}")
    os.makedirs(home)
    job = Job(build, root, f"reactions_{name}", 3 * rounds + 600, interactive=True, home=home,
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


def ms(pair):
    return f"{1000 * pair[0]:.0f} / {1000 * pair[1]:.0f} ms" if pair else "none"


def pass_ms(pair):
    if not pair:
        return "n/a"
    if pair[1] == NO_SLEEP[0]:
        return "over 1 s (never slept)" if pair[0] == NO_SLEEP[0] else f"{1000 * pair[0]:.1f} ms / over 1 s"
    return f"{1000 * pair[0]:.1f} / {1000 * pair[1]:.0f} ms"


def percent(figures):
    return f"{100 * figures['busy']:.1f} % ({100 * figures['demand']:.1f} %)"


def rows_of(results, labels):
    """(jobs, build, figures) in the tables' order."""
    for count, per_build in results:
        for label in labels:
            yield count, label, per_build[label]


def print_tables(args, labels, results, reaction):
    print(f"windows of {args.seconds} s; the modelled service spends {args.service_ms:g} ms of CPU per "
          "command; the burst runs from the client's suspend of every job to "
          f"{BURST_TAIL_PASSES} s after the last job's pause\n")
    print("busy = time the service lock was held ÷ the span (at most 100 %); demand, in brackets = "
          "commands that arrived × their modelled CPU time ÷ the span (a query every pass: "
          "jobs × 1/s × service time, e.g. 32 × 40 ms = 128 %; every tenth pass: 12.8 %)\n")
    print("| jobs | build | commands per job-hour running | suspended | commands per job in the burst "
          "| service busy (demand) running | burst | suspended | failed or ended early |")
    print("|---|---|---|---|---|---|---|---|---|")
    for count, label, r in rows_of(results, labels):
        row(str(count), label, f"{r['running']['per_job_hour']:.0f}", f"{r['suspended']['per_job_hour']:.0f}",
            f"{r['burst']['per_job']:.1f} in {r['burst']['seconds']:.1f} s", percent(r["running"]),
            percent(r["burst"]), percent(r["suspended"]), str(r["failed"]))
    print(f"\nlatency at the service, median / worst; pass length, median / worst, of {args.traced} "
          "traced jobs per count (strace)\n")
    print("| jobs | build | state query running | burst | suspended | any command in the burst "
          "| pass running | suspended |")
    print("|---|---|---|---|---|---|---|---|")
    for count, label, r in rows_of(results, labels):
        row(str(count), label, ms(r["running"]["query"]), ms(r["burst"]["query"]),
            ms(r["suspended"]["query"]), ms(r["burst"]["command"]), pass_ms(r["running"]["pass"]),
            pass_ms(r["suspended"]["pass"]))
    print("\nstate queries per second (most in one second / seconds with more than 2); the jobs' "
          "first-checkpoint offsets\n")
    print("| jobs | build | queries per second running | suspended | offsets drawn |")
    print("|---|---|---|---|---|")
    for count, label, r in rows_of(results, labels):
        row(str(count), label, "%d / %d" % r["running"]["queries_per_second"],
            "%d / %d" % r["suspended"]["queries_per_second"], offset_spread(r["offsets"]))
    for count, label, r in rows_of(results, labels):
        print(f"\noffsets drawn, {count} jobs, {label}:", " ".join(str(o) for o in sorted(r["offsets"])))
    print("\ntargets: ≤ 400 commands per job-hour running, ≤ 100 suspended; with 32 jobs the busy share "
          "≤ a tenth of a query every pass, no job failing, worst query < 1 s\n")
    print("| reaction (one job, modelled service; a pass is 1 s) | " + " | ".join(labels) + " | target |")
    print("|---|" + "---|" * len(labels) + "---|")
    row(f"<suspend/> → controlvm pause, worst of {args.suspends}",
        *[f"{reaction[label][0]:.2f} s" for label in labels], "< 1.2 s")
    row("VM paused from outside → the job's next state query",
        *[f"{reaction[label][1]:.2f} s" for label in labels], "≤ 10 s (the slower period)")
    row("VM process killed from outside → the job's next state query",
        *[f"{reaction[label][2]:.2f} s" for label in labels], "≤ 2 s (2 passes)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="build folders, measured side by side")
    parser.add_argument("--labels", default="", help="names of the builds in the tables, comma-separated")
    parser.add_argument("--seconds", type=int, default=60, help="length of each settled window")
    parser.add_argument("--service-ms", type=float, default=40, help="CPU time of the service per command")
    parser.add_argument("--counts", default="1,4,16,32", help="jobs on the one home, per row")
    parser.add_argument("--suspends", type=int, default=20, help="suspend rounds")
    parser.add_argument("--traced", type=int, default=4, help="jobs per count whose passes strace times")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    labels = args.labels.split(",") if args.labels else [os.path.basename(b) for b in builds]
    if len(labels) != len(builds) or len(set(labels)) != len(labels):
        parser.error("--labels needs one distinct name per build")
    root = tempfile.mkdtemp(prefix="guestkeeper-hosts-")
    results = []
    reaction = {}
    try:
        for count in (int(c) for c in args.counts.split(",") if c):
            results.append((count, {label: measure(build, root, label, count, args)
                                    for label, build in zip(labels, builds)}))
        for label, build in zip(labels, builds):
            reaction[label] = reactions(build, root, label, args.service_ms, args.suspends)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print_tables(args, labels, results, reaction)
    return 0


if __name__ == "__main__":
    sys.exit(main())
