#!/usr/bin/env python3
"""Figures of guestkeeper running the sample job in a real VM under QEMU.

- Boot to online, over a few jobs: from the stand-in receiving "startvm" to
  the guest's console line "shared folder mounted" in VBox.log and then in
  stderr.txt (guestkeeper's relay), each job's files polled every 20 ms.
- Suspend: from "suspend" typed to the client until the stand-in receives
  "controlvm ... pause" and until QEMU itself reports the guest stopped
  (query-status on the VM's monitor socket, asked only once the command has
  reached the stand-in, so that the asking does not hold the socket before it).
- guestkeeper's own CPU per pass (own threads, children excluded; and with
  the children it waited for, its shells and VBoxManage runs) in one window
  for three jobs side by side: the real VM under guestkeeper's own QEMU
  controller (no VBoxManage on its PATH), the real VM behind the VBoxManage
  stand-in, and the scripted guest.
- kill -9 of guestkeeper mid-job under the QEMU controller, and its restart
  in the same slot: from the kill to the restarted job's first pass, and to
  the first guest step it relays after that; whether the same QEMU went on.

Nothing is left running: every job ends with the stand-in's standin-killvms,
and the run fails if a process of its scratch folder (a QEMU, a VM process,
a client) is still there.

Usage: real_vm.py BUILD_DIR [--boots N] [--seconds N] [--suspends N] [--kills N]
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import Job, Window, measure, read_text, row  # noqa: E402

BOOTED = "guest: booted at uptime"
MOUNTED = "guest: shared folder mounted"
STEP_RELAYED = "Guest Log: guest: step "
POLL = 0.02
# Under software emulation on a loaded host a boot takes seconds to a minute.
BOOT_CEILING = 300


def vbox_log(job):
    return "".join(read_text(path) for path in glob.glob(os.path.join(job.slot, "*/Logs/VBox.log")))


def marks(predicates, seconds, what):
    """{name: monotonic time at which predicates[name]() first held}, polled
    until all have held."""
    seen = {}
    until = time.monotonic() + seconds
    while len(seen) < len(predicates):
        now = time.monotonic()
        for name, holds in predicates.items():
            if name not in seen and holds():
                seen[name] = now
        if now > until:
            raise RuntimeError(f"timed out waiting for {what}: {sorted(set(predicates) - set(seen))}")
        time.sleep(POLL)
    return seen


def qmp_ask(stream, command):
    """One command on a QEMU monitor connection; its "return" (events skipped)."""
    stream.write(json.dumps({"execute": command}).encode() + b"\n")
    stream.flush()
    for line in stream:
        reply = json.loads(line)
        if "return" in reply or "error" in reply:
            return reply.get("return", {})
    return {}


def qemu_status(job):
    """The guest's run state as QEMU reports it ("running", "paused", ...),
    "" while there is no QEMU to ask."""
    sockets = glob.glob(os.path.join(job.slot, "*/QEMU/qmp.sock"))
    if not sockets:
        return ""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(sockets[0])
            stream = s.makefile("rwb")
            stream.readline()  # the greeting
            qmp_ask(stream, "qmp_capabilities")
            return qmp_ask(stream, "query-status").get("status", "")
    except (OSError, ValueError):
        return ""


def count_of(job, word):
    return job.commands().count(" " + word)


def boot(job):
    """Seconds from startvm to QEMU's pid in VBox.log ("process"), to the
    guest's first console line there ("console"), to the mount line there
    ("vbox_log") and in stderr.txt ("stderr"); from guestkeeper's
    "Successfully started VM" to the mount line in stderr.txt ("relay"); and
    the guest's own uptime at the mount ("uptime")."""
    seen = marks({"startvm": lambda: " startvm " in job.commands(),
                  "process": lambda: "Process ID: " in vbox_log(job),
                  "console": lambda: BOOTED in vbox_log(job),
                  "started": lambda: "Successfully started VM" in job.log(),
                  "vbox_log": lambda: MOUNTED in vbox_log(job),
                  "stderr": lambda: MOUNTED in job.log()}, BOOT_CEILING, job.wu + " online")
    uptime = re.search(MOUNTED + r" at uptime ([0-9.]+) s", job.log())
    if not uptime:
        raise RuntimeError("the mount line of " + job.wu + " gives no uptime")
    figures = {name: seen[name] - seen["startvm"] for name in ("process", "console", "vbox_log", "stderr")}
    figures.update(relay=seen["stderr"] - seen["started"], uptime=float(uptime.group(1)))
    return figures


def suspend_round(job):
    """(typed → controlvm pause, typed → QEMU paused) in seconds; resumes after."""
    pauses, resumes = count_of(job, "pause"), count_of(job, "resume")
    typed = time.monotonic()
    job.type("suspend")
    sent = marks({"command": lambda: count_of(job, "pause") > pauses}, 60, "controlvm pause")["command"]
    stopped = marks({"qemu": lambda: qemu_status(job) == "paused"}, 60, "QEMU paused")["qemu"]
    job.type("resume")
    marks({"command": lambda: count_of(job, "resume") > resumes,
           "qemu": lambda: qemu_status(job) == "running"}, 60, "QEMU running again")
    time.sleep(1)
    return sent - typed, stopped - typed


def end(job):
    """Aborts the job through the client, then makes sure nothing of it runs."""
    if job.client.poll() is None and job.client.stdin:
        try:
            job.type("abort")
            job.client.wait(120)
        except (OSError, subprocess.TimeoutExpired):
            pass
    job.stop()


def processes_left(root):
    """Pids of the processes whose command line names the scratch folder: the
    clients, guestkeepers, VM processes and QEMUs of the jobs, once ended."""
    pids = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                if root.encode() in f.read():
                    pids.append(int(path.split("/")[2]))
        except OSError:
            pass
    return pids


def real_job_files(source, build, root, steps, step_kib):
    """The sample job's files: the image built by scripts/build-guest-image and
    an input long enough that the guest computes through the whole run."""
    image = os.path.join(build, "guest-image")
    subprocess.run([os.path.join(source, "scripts/build-guest-image"), image], check=True,
                   stdout=subprocess.DEVNULL)
    folder = os.path.join(root, "input")
    os.makedirs(folder)
    with open(os.path.join(folder, "job_input.txt"), "w") as f:
        f.write(f"steps {steps}\nstep_kib {step_kib}\n")
    return [os.path.join(image, "vbox_job.xml"), os.path.join(image, "vm_image.vdi"),
            os.path.join(folder, "job_input.txt")]


def qemu_pids(job):
    """QEMU processes whose command line names the job's slot."""
    pids = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0].endswith(b"qemu-system-x86_64") and any(job.slot.encode() in w for w in words):
            pids.append(int(path.split("/")[2]))
    return sorted(pids)


def progress_steps(job):
    return read_text(os.path.join(job.slot, "shared/progress")).count("\n")


def kill_round(job, build, root, seconds):
    """Kills `job`'s guestkeeper with SIGKILL once the guest is computing and
    starts it again in the same slot. Returns the restarted Job and (seconds
    from the kill to the restarted job's first pass, to the first guest step
    the restarted job relays into stderr.txt after that pass, whether the
    QEMU before the kill is the one that goes on)."""
    steps = progress_steps(job)
    marks({"step": lambda: progress_steps(job) > steps}, BOOT_CEILING, job.wu + " computing")
    before = qemu_pids(job)
    passes = job.log().count("Preference change detected")
    killed = time.monotonic()
    os.kill(job.pid, signal.SIGKILL)
    job.client.wait(60)
    again = Job(build, root, job.wu, seconds, interactive=True, copies=[], hypervisor="qemu")
    first_pass = marks({"pass": lambda: again.log().count("Preference change detected") > passes},
                       BOOT_CEILING, job.wu + " restarted")["pass"]
    relayed = again.log().count(STEP_RELAYED)
    relay = marks({"step": lambda: again.log().count(STEP_RELAYED) > relayed}, BOOT_CEILING,
                  job.wu + " relaying again")["step"]
    again.wait_running()
    return again, (first_pass - killed, relay - killed, before == qemu_pids(again) and bool(before))


def spread(values, unit="s", digits=2):
    return (f"{statistics.median(values):.{digits}f} {unit} "
            f"({min(values):.{digits}f}–{max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--boots", type=int, default=3, help="jobs whose boot is timed")
    parser.add_argument("--seconds", type=int, default=30, help="length of the CPU measuring window")
    parser.add_argument("--suspends", type=int, default=5, help="suspend rounds")
    parser.add_argument("--kills", type=int, default=3, help="kill -9 rounds under the QEMU controller")
    args = parser.parse_args()
    if min(args.boots, args.seconds, args.suspends, args.kills) < 1:
        parser.error("--boots, --seconds, --suspends and --kills take 1 or more")
    build = os.path.abspath(args.build)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not shutil.which("qemu-system-x86_64"):
        print("real_vm: qemu-system-x86_64 is not installed (scripts/setup installs it)", file=sys.stderr)
        return 1
    root = tempfile.mkdtemp(prefix="guestkeeper-bench-vm-")
    jobs = []
    try:
        copies = real_job_files(source, build, root, 100000, 256)
        boots = []
        for i in range(args.boots):
            last = i == args.boots - 1
            if last:
                # The scripted guest's job and the real VM under the QEMU
                # controller run beside the last real one behind the stand-in.
                scripted = Job(build, root, "bench_scripted", BOOT_CEILING + 120)
                native = Job(build, root, "bench_native", BOOT_CEILING + 600, interactive=True, copies=copies,
                             hypervisor="qemu")
                jobs += [scripted, native]
            real = Job(build, root, f"bench_real_{i}", BOOT_CEILING + 120, interactive=True,
                       copies=copies)
            jobs.append(real)
            boots.append(boot(real))
            if not last:
                end(real)
        real.wait_running()
        scripted.wait_running()
        native.wait_running()
        marks({"online": lambda: MOUNTED in native.log()}, BOOT_CEILING, "bench_native online")
        windows = (Window([native]), Window([real]), Window([scripted]))
        passes = (native.passes(), real.passes(), scripted.passes())
        measure([native, real, scripted], args.seconds)
        per_pass = [window.per_pass_both_ms() for window in windows]
        passes = (native.passes() - passes[0], real.passes() - passes[1], scripted.passes() - passes[2])
        rounds = [suspend_round(real) for _ in range(args.suspends)]
        accelerator = read_text(os.path.join(real.home, "standin-qemu-accel.txt")).strip() or "?"
        end(real)
        end(scripted)
        kills = []
        for _ in range(args.kills):
            native, figures = kill_round(native, build, root, BOOT_CEILING + 600)
            jobs.append(native)
            kills.append(figures)
    finally:
        for job in jobs:
            end(job)
        left = processes_left(root)
        for pid in left:
            print(f"real_vm: left running: {read_text(f'/proc/{pid}/cmdline')[:200]!r}", file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(root, ignore_errors=True)

    print(f"real VM under QEMU (accelerator {accelerator}); "
          f"{args.boots} boots, median (min–max); own CPU = guestkeeper's own threads (schedstat), "
          f"children excluded, one {args.seconds} s window for the three jobs\n")
    print("| figure | measured | baseline (same run) | ratio |")
    print("|---|---|---|---|")
    row("startvm → QEMU's \"Process ID:\" in VBox.log (disk copy made, QEMU started)",
        spread([b["process"] for b in boots]), "—", "—")
    row("startvm → the guest's first console line (\"booted\") in VBox.log",
        spread([b["console"] for b in boots]), "—", "—")
    row("startvm → \"shared folder mounted\" in VBox.log", spread([b["vbox_log"] for b in boots]), "—", "—")
    row("startvm → \"shared folder mounted\" in stderr.txt", spread([b["stderr"] for b in boots]), "—", "—")
    row("\"Successfully started VM\" → the line in stderr.txt", spread([b["relay"] for b in boots]), "—", "—")
    row("  the guest's own uptime at the mount", spread([b["uptime"] for b in boots]), "—", "—")
    row(f"suspend typed → controlvm pause, {args.suspends} rounds", spread([r[0] for r in rounds]), "—", "—")
    row(f"suspend typed → QEMU paused (query-status), {args.suspends} rounds", spread([r[1] for r in rounds]), "—", "—")
    (native_ms, native_all_ms), (real_ms, real_all_ms), (scripted_ms, scripted_all_ms) = per_pass
    row(f"own CPU per pass, real VM: QEMU controller ÷ behind the VBoxManage stand-in "
        f"({passes[0]} / {passes[1]} passes)", f"{native_ms:.3f} ms", f"{real_ms:.3f} ms",
        f"{native_ms / real_ms:.2f}")
    row("  the same with the children guestkeeper waited for (shells, VBoxManage)",
        f"{native_all_ms:.3f} ms", f"{real_all_ms:.3f} ms", f"{native_all_ms / real_all_ms:.2f}")
    row(f"own CPU per pass, real VM behind the stand-in ÷ scripted guest ({passes[1]} / {passes[2]} passes)",
        f"{real_ms:.3f} ms", f"{scripted_ms:.3f} ms", f"{real_ms / scripted_ms:.2f}")
    row(f"kill -9 of guestkeeper → the restarted job's first pass (QEMU controller), {args.kills} rounds",
        spread([k[0] for k in kills]), "—", "—")
    row(f"kill -9 of guestkeeper → the restarted job relays the guest's next step, {args.kills} rounds",
        spread([k[1] for k in kills]), "—", "—")
    row("  rounds where the same QEMU went on (reattached)", f"{sum(k[2] for k in kills)} of {len(kills)}",
        "—", "—")
    if left:
        print(f"real_vm: processes {left} outlived their jobs (killed)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
