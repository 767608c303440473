#!/usr/bin/env python3
"""A QEMU job's bring-up and the extra disk it takes, per image size.

For fully written VDI images of 64 MB, 1 GB and 4 GB, and for 8 jobs of one
1 GB image at once (each slot holding a hard link to it, as the client hands
each job its own image), in one run:

- guestkeeper: QEMU_VM::build_vm in a slot (bench/disk_bring_up.cpp), the job
  with a shared folder, as the sample job: its seconds, and the VM folder's
  allocated size afterwards (the extra disk);
- the floor: qemu-img create of a bare overlay over the image;
- the full copy of earlier versions: qemu-img convert -O qcow2.

Then, for the 1 GB image, what each format gets: raw, qcow2 and VDI under a
job with a shared folder, and a VDI under a job without one (the one-time
copy that buys the guest's memory save).

The disk is the host's, with a warm cache: on a laptop's disk the copies take
many times longer, the overlays do not. The images live in a scratch folder
(--scratch, default the system's temporary folder; about 14 GB at the peak)
that is removed at the end, whatever happens.

Usage: disk_bring_up.py BUILD_DIR [--scratch DIR] [--jobs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
SIZES = [("64 MB", 64 * MIB), ("1 GB", 1024 * MIB), ("4 GB", 4096 * MIB)]


def allocated(path):
    """Bytes allocated on disk under path (files and folders, no links followed)."""
    total = 0
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            total += os.lstat(os.path.join(root, name)).st_blocks * 512
    return total


def fully_written(path, size, fmt, scratch):
    """An image of `size` random bytes in `fmt`, every block allocated, with a
    boot sector's 55 AA (what makes a raw disk one)."""
    raw = os.path.join(scratch, "random.raw")
    with open(raw, "wb") as out:
        block = os.urandom(MIB)
        for i in range(size // MIB):
            # A fresh first word per block: nothing a format could share.
            data = i.to_bytes(8, "little") + block[8:]
            out.write(data[:510] + b"\x55\xaa" + data[512:] if i == 0 else data)
    if fmt == "raw":
        os.rename(raw, path)
        return
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", fmt, raw, path], check=True)
    os.unlink(raw)


def slot_with(scratch, name, image):
    slot = tempfile.mkdtemp(prefix="slot-", dir=scratch)
    os.link(image, os.path.join(slot, name))
    return slot


def start_bring_up(build, slot, name, shared):
    args = [os.path.join(build, "bench", "disk_bring_up"), slot, name] + (["--shared"] if shared else [])
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def bring_ups(build, scratch, image, jobs, shared=True):
    """guestkeeper's build_vm in `jobs` slots at once: (slowest seconds, extra bytes in all)."""
    name = os.path.basename(image)
    slots = [slot_with(scratch, name, image) for _ in range(jobs)]
    runs = [start_bring_up(build, slot, name, shared) for slot in slots]
    seconds = []
    for run in runs:
        out, _ = run.communicate()
        if run.returncode != 0:
            sys.exit("disk_bring_up failed")
        seconds.append(float(out))
    extra = sum(allocated(os.path.join(slot, "bench_vm")) for slot in slots)
    for slot in slots:
        shutil.rmtree(slot)
    return max(seconds), extra


def qemu_img_at_once(scratch, image, fmt, jobs, command):
    """`command` (overlay or copy) into `jobs` folders at once: (wall seconds, bytes in all)."""
    folders = [tempfile.mkdtemp(prefix="vm-", dir=scratch) for _ in range(jobs)]
    start = time.monotonic()
    runs = [subprocess.Popen(command(image, fmt, os.path.join(f, "disk.qcow2"))) for f in folders]
    for run in runs:
        if run.wait() != 0:
            sys.exit("qemu-img failed")
    seconds = time.monotonic() - start
    extra = sum(allocated(f) for f in folders)
    for f in folders:
        shutil.rmtree(f)
    return seconds, extra


def overlay(image, fmt, target):
    return ["qemu-img", "create", "-q", "-f", "qcow2", "-b", image, "-F", fmt, target]


def copy(image, fmt, target):
    return ["qemu-img", "convert", "-f", fmt, "-O", "qcow2", image, target]


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds


def size(nbytes):
    return "%.0f KiB" % (nbytes / 1024) if nbytes < MIB else "{:,.1f} MiB".format(nbytes / MIB)


def row(*cells):
    print("| " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--scratch", default=None, help="folder for the images (removed after)")
    parser.add_argument("--jobs", type=int, default=8, help="jobs of one 1 GB image at once")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="gk-disk-bench-", dir=args.scratch)
    try:
        print("| image (VDI, fully written) | guestkeeper: bring-up | extra disk | floor: bare overlay "
              "| its disk | full copy (before) | its disk |")
        print("|---|---|---|---|---|---|---|")
        gb_image = None
        for label, nbytes in SIZES:
            image = os.path.join(scratch, "vm_image_%d.vdi" % (nbytes // MIB))
            fully_written(image, nbytes, "vdi", scratch)
            ours = bring_ups(args.build, scratch, image, 1)
            floor = qemu_img_at_once(scratch, image, "vdi", 1, overlay)
            before = qemu_img_at_once(scratch, image, "vdi", 1, copy)
            row(label, ms(ours[0]), size(ours[1]), ms(floor[0]), size(floor[1]), ms(before[0]), size(before[1]))
            if nbytes == 1024 * MIB:
                gb_image = image
            else:
                os.unlink(image)
        ours = bring_ups(args.build, scratch, gb_image, args.jobs)
        floor = qemu_img_at_once(scratch, gb_image, "vdi", args.jobs, overlay)
        before = qemu_img_at_once(scratch, gb_image, "vdi", args.jobs, copy)
        row("%d jobs of one 1 GB image at once (slowest; all together)" % args.jobs, ms(ours[0]), size(ours[1]),
            ms(floor[0]), size(floor[1]), ms(before[0]), size(before[1]))
        print()
        print("| 1 GB image, fully written | the VM's disk | bring-up | extra disk |")
        print("|---|---|---|---|")
        images = {"vdi": gb_image}
        for fmt in ("raw", "qcow2"):
            images[fmt] = os.path.join(scratch, "vm_image_1024." + fmt)
            fully_written(images[fmt], 1024 * MIB, fmt, scratch)
        for fmt, shared, what in (("raw", True, "overlay"), ("qcow2", True, "overlay"),
                                  ("vdi", True, "overlay (a shared folder: no memory save anyway)"),
                                  ("vdi", False, "one-time copy (buys the memory save)")):
            ours = bring_ups(args.build, scratch, images[fmt], 1, shared)
            row(fmt + (", shared folder" if shared else ", no shared folder"), what, ms(ours[0]), size(ours[1]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
