"""The real guest's part of the demo's summary: its result checked on the
host, when it came online, and the web page read while it ran.
Usage: guest-summary.py SLOT PAGE_FILE; exits 1 when the result is wrong."""
import hashlib
import re
import sys

slot, page_file = sys.argv[1], sys.argv[2]


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def digest_chain(data, steps, step_kib):
    """The guest's computation: the input's SHA-256, then per step the
    digest of the previous digest and a newline repeated to fill step_kib KiB."""
    digest = hashlib.sha256(data).hexdigest()
    size = step_kib * 1024
    for _ in range(steps):
        line = (digest + "\n").encode()
        digest = hashlib.sha256((line * (size // len(line) + 1))[:size]).hexdigest()
    return digest


def log_seconds(line):
    """Seconds of the day of a wrapper log line ("YYYY-MM-DD HH:MM:SS (pid): ...")."""
    match = re.match(r"\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d) ", line)
    return None if not match else int(match[1]) * 3600 + int(match[2]) * 60 + int(match[3])


result = read(f"{slot}/shared/result.txt")
with open(f"{slot}/shared/job_input.txt", "rb") as f:
    data = f.read()
values = dict(re.findall(r"^(\w+) (\w+)$", result, re.M))
ok = "sha256" in values
if ok:
    expected = digest_chain(data, int(values["steps"]), int(values["step_kib"]))
    ok = values["sha256"] == expected
    verdict = "the host's own computation agrees" if ok else f"WRONG, the host computes {expected}"
    print(f"guest's result:   sha256 {values['sha256']} ({verdict})")
else:
    print("guest's result:   missing (no shared/result.txt)")

log = read(f"{slot}/stderr.txt").splitlines()
started = next((log_seconds(l) for l in log if "Successfully started VM" in l), None)
mounted = next((l for l in log if "guest: shared folder mounted" in l), None)
if started is not None and mounted:
    uptime = re.search(r"uptime ([\d.]+) s", mounted)
    print(f"guest online:     {log_seconds(mounted) - started} s after the VM started, as relayed "
          f"(its kernel had run {uptime[1] if uptime else '?'} s by then)")

page = read(page_file).splitlines()
if page:
    print(f"guest's web page: {' | '.join(page[1:])} (through host {page[0]})")
else:
    print("guest's web page: not read")
sys.exit(0 if ok else 1)
