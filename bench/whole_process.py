#!/usr/bin/env python3
"""Whole-process figures of guestkeeper against the stand-ins.

Each figure is a ratio of two measurements taken in the same run: guestkeeper
beside the bare popen loop, a large log beside a small one, a crowded host
beside a quiet one, sixteen jobs beside one. "Own CPU" is the time on CPU of
the process's own threads (/proc/PID/task/*/schedstat), children excluded; a
pass is one second of the main loop, which passes once a second.

Usage: whole_process.py BUILD_DIR [--seconds N]
"""

import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCENARIO = "#guest-scenario\nlog bench job\nrun {seconds} cpu=0\ncomplete job_done 0\n"
JOB_XML = """<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <minimum_checkpoint_interval>6000</minimum_checkpoint_interval>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>job_done</completion_trigger_file>
</vbox_job>
"""


def vm_name(wu_name):
    return "zemlo_" + hashlib.md5(wu_name.encode()).hexdigest()[:16]


def children_of(pid):
    kids = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                kids += [int(word) for word in f.read().split()]
        except OSError:
            pass
    return kids


def thread_cpu_seconds(pid):
    """{tid: CPU seconds} of the process's own threads, children excluded."""
    times = {}
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                times[int(path.split("/")[4])] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return times


def own_cpu_seconds(pid):
    return sum(thread_cpu_seconds(pid).values())


def reaped_children_cpu_seconds(pid):
    """CPU seconds of the process's children it has waited for (cutime +
    cstime of /proc/PID/stat): the shells and VBoxManage runs of its passes."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def path_without_vboxmanage(path):
    """PATH without any folder that holds a VBoxManage: a host without VirtualBox."""
    return ":".join(folder for folder in path.split(":")
                    if folder and not os.access(os.path.join(folder, "VBoxManage"), os.X_OK))


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(predicate, seconds, what):
    until = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > until:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


class Job:
    """One guestkeeper run under the client stand-in, in its own scratch folder."""

    def __init__(self, build, root, name, seconds, fill_bytes=0, interactive=False, copies=None,
                 home=None, extra_env=None, hypervisor=None, slot_number=None):
        """copies: the job's files (paths) the client copies into the slot;
        by default the scripted guest's job, written here, that runs for
        `seconds` ([] for none: a restart in the slot of an earlier Job of
        the same name). home: a VirtualBox home shared with other jobs (by
        default one of its own); extra_env: more environment entries.
        hypervisor "qemu": guestkeeper drives QEMU itself, with no VBoxManage
        on PATH. slot_number: the client's slot number (0 by default), as
        the jobs of one host have each their own."""
        self.build = build
        self.dir = os.path.join(root, name)
        self.home = home or os.path.join(self.dir, "vbox")
        self.slot = os.path.join(self.dir, "slot")
        self.wu = name
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        if fill_bytes:
            with open(os.path.join(self.home, "standin-faults.txt"), "w") as f:
                f.write(f"vmlog-fill bytes={fill_bytes}\n")
        if copies is None:
            copies = [self.write("vm_image.vdi", SCENARIO.format(seconds=seconds)),
                      self.write("vbox_job.xml", JOB_XML)]
        path = os.path.join(build, "testbed/bin") + ":" + os.environ["PATH"]
        if hypervisor == "qemu":
            path = path_without_vboxmanage(os.environ["PATH"])
        self.env = dict(os.environ, VBOX_USER_HOME=self.home, PATH=path, **(extra_env or {}))
        argv = [os.path.join(build, "testbed/bin/zemlo-client"), "--slot", self.slot]
        for path in copies:
            argv += ["--copy", path]
        argv += ["--wu-name", name, "--result-name", name + "_0", "--no-progress",
                "--timeout", str(seconds + 120), "--json", os.path.join(self.dir, "report.json")]
        if slot_number is not None:
            argv += ["--slot-number", str(slot_number)]
        if interactive:
            argv.insert(1, "--interactive")
        argv += ["--", os.path.join(build, "bin/guestkeeper")]
        if hypervisor:
            argv += ["--hypervisor", hypervisor]
        self.out = open(os.path.join(self.dir, "client.out"), "w")
        self.client = subprocess.Popen(argv, env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.PIPE if interactive else subprocess.DEVNULL)
        self.pid = 0
        self.peak_kib = 0
        self.running_since = 0

    def write(self, file_name, text):
        """A file of the job in its scratch folder; returns its path."""
        path = os.path.join(self.dir, file_name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def log(self):
        return read_text(os.path.join(self.slot, "stderr.txt"))

    def commands(self):
        return read_text(os.path.join(self.home, "standin-commands.log"))

    def passes(self):
        """guestkeeper's main-loop passes so far: one a second since it ran
        (its state query no longer runs on every pass, so it cannot count
        them)."""
        return round(time.monotonic() - self.running_since) if self.running_since else 0

    def wait_running(self, seconds=120):
        wait_for(lambda: "Preference change detected" in self.log(), seconds, self.wu + " running")
        self.running_since = time.monotonic()
        for pid in children_of(self.client.pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "guestkeeper":
                        self.pid = pid
            except OSError:
                pass
        if not self.pid:
            raise RuntimeError("no guestkeeper under the client of " + self.wu)

    def sample(self):
        """(own CPU seconds, passes so far, waited-for children's CPU
        seconds); also keeps the peak resident size."""
        self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmHWM"))
        return own_cpu_seconds(self.pid), self.passes(), reaped_children_cpu_seconds(self.pid)

    def type(self, action):
        self.client.stdin.write((action + "\n").encode())
        self.client.stdin.flush()

    def stop(self):
        if self.pid:
            self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmHWM"))
        if self.client.poll() is None:
            self.client.send_signal(signal.SIGTERM)
            try:
                self.client.wait(30)
            except subprocess.TimeoutExpired:
                self.client.kill()
                self.client.wait()
        # A job the client left behind (its wait for the VM to stop can be
        # long) is ended too, so that it loads no later window.
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run([os.path.join(self.build, "testbed/bin/VBoxManage"), "standin-killvms"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.out.close()


class Window:
    """Own CPU per pass of a set of processes over one measuring window."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.start = [job.sample() for job in jobs]

    def per_pass_ms(self):
        return self.per_pass_both_ms()[0]

    def per_pass_both_ms(self):
        """(own CPU per pass, the same with the CPU of the children the jobs
        waited for in the window), in ms, from one sample."""
        end = [job.sample() for job in self.jobs]
        own = sum(e[0] - s[0] for s, e in zip(self.start, end))
        children = sum(e[2] - s[2] for s, e in zip(self.start, end))
        passes = max(sum(e[1] - s[1] for s, e in zip(self.start, end)), 1)
        return 1000 * own / passes, 1000 * (own + children) / passes


def measure(jobs, seconds):
    window = Window(jobs)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(0.5)
        for job in jobs:
            job.sample()
    return window.per_pass_ms()


def popen_loop_beside(build, job, seconds):
    """guestkeeper's own CPU per pass (all threads, then the main thread alone),
    the bare loop's and the bare loop's with the runtime's two clocks, all in
    one window."""
    loops = [subprocess.Popen([os.path.join(build, "bench/popen_loop")] + extra +
                              [vm_name(job.wu), str(seconds + 5)],
                              env=job.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for extra in ([], ["--ticks"])]
    time.sleep(2)
    loop_start = [own_cpu_seconds(loop.pid) for loop in loops]
    loop_t0 = time.monotonic()
    threads_start, passes_start = thread_cpu_seconds(job.pid), job.passes()
    gk_ms = measure([job], seconds)
    threads_end, passes = thread_cpu_seconds(job.pid), job.passes() - passes_start
    loop_passes = round(time.monotonic() - loop_t0)
    loop_ms = [1000 * (own_cpu_seconds(loop.pid) - start) / loop_passes
               for loop, start in zip(loops, loop_start)]
    for loop in loops:
        loop.kill()
        loop.wait()
    main_ms = 1000 * (threads_end[job.pid] - threads_start[job.pid]) / max(passes, 1)
    return gk_ms, loop_ms[0], loop_ms[1], main_ms


def crowd(count):
    return [subprocess.Popen(["sleep", "100000"], stdin=subprocess.DEVNULL) for _ in range(count)]


def suspend_latencies(job, rounds):
    worst = 0.0
    for _ in range(rounds):
        before = job.commands().count(" pause")
        typed = time.monotonic()
        job.type("suspend")
        wait_for(lambda: job.commands().count(" pause") > before, 30, "controlvm pause")
        worst = max(worst, time.monotonic() - typed)
        resumed = job.commands().count(" resume")
        job.type("resume")
        wait_for(lambda: job.commands().count(" resume") > resumed, 30, "controlvm resume")
        time.sleep(0.3)
    return worst


def row(*cells):
    """One row of a table of figures: figure, measured, baseline, ratio, ..."""
    print("| " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=20, help="length of each measuring window")
    parser.add_argument("--log-mb", type=int, default=200, help="size of the large VBox.log")
    parser.add_argument("--crowd", type=int, default=2000, help="extra processes on the host")
    parser.add_argument("--jobs", type=int, default=16, help="jobs run side by side")
    parser.add_argument("--suspends", type=int, default=20, help="suspend rounds")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    w = args.seconds
    root = tempfile.mkdtemp(prefix="guestkeeper-bench-")
    jobs = []
    try:
        # 1, 2, 4: a small-log job, a large-log job and the bare loop, side by side.
        small = Job(build, root, "bench_small", 3 * w + 60)
        large = Job(build, root, "bench_large", 3 * w + 60, fill_bytes=args.log_mb * 1000 * 1000)
        jobs += [small, large]
        small.wait_running()
        large.wait_running()
        gk_ms, loop_ms, floor_ms, main_ms = popen_loop_beside(build, small, w)
        window = (Window([small]), Window([large]))
        measure([small, large], w)
        small_ms, large_ms = window[0].per_pass_ms(), window[1].per_pass_ms()

        # 3: the same job with a crowd of sleeping processes, then without.
        quiet_ms = measure([small], w)
        sleepers = crowd(args.crowd)
        try:
            crowded_ms = measure([small], w)
        finally:
            for p in sleepers:
                p.kill()
            for p in sleepers:
                p.wait()
        small_peak, large_peak = small.peak_kib, large.peak_kib
        small.stop()
        large.stop()

        # 5: many jobs at once, per pass and job, beside one job alone.
        single = Job(build, root, "bench_single", 2 * w + 60)
        jobs.append(single)
        single.wait_running()
        single_ms = measure([single], w)
        single.stop()
        many = [Job(build, root, f"bench_many_{i}", w + 60) for i in range(args.jobs)]
        jobs += many
        for job in many:
            job.wait_running()
        many_ms = measure(many, w)
        for job in many:
            job.stop()

        # 6: suspend typed to the client until the VM is paused, worst round.
        paused = Job(build, root, "bench_suspend", args.suspends * 3 + 60, interactive=True)
        jobs.append(paused)
        paused.wait_running()
        worst = suspend_latencies(paused, args.suspends)
        paused.stop()
    finally:
        for job in jobs:
            if job.client.poll() is None:
                job.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"windows of {w} s; own CPU = the process's own threads (schedstat), children excluded\n")
    print("| figure | measured | baseline (same run) | ratio | target |")
    print("|---|---|---|---|---|")
    row("own CPU per pass ÷ bare popen loop per second", f"{gk_ms:.3f} ms", f"{loop_ms:.3f} ms",
        f"{gk_ms / loop_ms:.2f}", "≤ 1.5")
    row("  of which the main thread (passes, SIGALRM) / the timer thread", f"{main_ms:.3f} ms",
        f"{gk_ms - main_ms:.3f} ms", "—", "—")
    row("own CPU per pass ÷ the bare loop with the runtime's 0.1 s clocks (the floor)", f"{gk_ms:.3f} ms",
        f"{floor_ms:.3f} ms", f"{gk_ms / floor_ms:.2f}", "—")
    row(f"peak resident, {args.log_mb} MB VBox.log ÷ 10 KB log", f"{large_peak / 1024:.1f} MB",
        f"{small_peak / 1024:.1f} MB", f"{large_peak / max(small_peak, 1):.2f}", "< 8 MB for both")
    row(f"own CPU per pass, {args.crowd} more processes ÷ without", f"{crowded_ms:.3f} ms",
        f"{quiet_ms:.3f} ms", f"{crowded_ms / quiet_ms:.2f}", "≤ 1.5")
    row(f"own CPU per pass, {args.log_mb} MB log ÷ 10 KB log", f"{large_ms:.3f} ms", f"{small_ms:.3f} ms",
        f"{large_ms / small_ms:.2f}", "≤ 1.5")
    row(f"own CPU per pass and job, {args.jobs} jobs ÷ 1 job", f"{many_ms:.3f} ms", f"{single_ms:.3f} ms",
        f"{many_ms / single_ms:.2f}", "≤ 1.3")
    row(f"suspend typed → controlvm pause, worst of {args.suspends}", f"{worst:.2f} s", "—", "—", "< 1.2 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
