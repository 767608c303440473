#!/usr/bin/env bash
# Runs the sample job in demo/ end to end: the client stand-in prepares a slot
# in a scratch folder, starts guestkeeper there and shows the job's progress
# while the VBoxManage stand-in plays VirtualBox; a summary follows.
# Usage: demo/run-demo.sh <build-dir>   (DEMO_KEEP=1 keeps the scratch folder)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
demo_dir="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
guestkeeper="$build/bin/guestkeeper"
client="$build/testbed/bin/zemlo-client"
for program in "$guestkeeper" "$client" "$build/testbed/bin/VBoxManage"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build the project first" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/guestkeeper-demo-XXXXXX")"
slot="$work/slot"
export VBOX_USER_HOME="$work/virtualbox"
export PATH="$build/testbed/bin:$PATH"

finish() {
  VBoxManage standin-killvms >/dev/null 2>&1 || true  # nothing may outlive the demo
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: the slot and the VirtualBox home are kept in $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

echo "demo: slot $slot"
echo "demo: running the sample job (about 30 seconds)"
# The client's progress is shown as it comes: on a terminal its live line (the
# client itself writes into the filter's pipe, so it is asked for it), written
# to a file or a pipe one plain line per change of state and every 10 s. Its
# own long summary (every status message) is left out in favour of the one
# below.
progress=()
if [ -t 1 ]; then progress=(--progress); fi
"$client" --slot "$slot" --copy "$demo_dir/vbox_job.xml" --copy "$demo_dir/vm_image.vdi" \
  --wu-name demo_widgets_1 --result-name demo_widgets_1_0 "${progress[@]}" --timeout 300 \
  --json "$work/report.json" -- "$guestkeeper" | python3 -u -c '
import os, sys
out, pending, marker = sys.stdout.buffer, b"", b"\nrun 1: "
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    pending += chunk
    at = pending.find(marker)
    if at >= 0:
        out.write(pending[:at] + b"\n")
        out.flush()
        while os.read(0, 4096):
            pass
        sys.exit(0)
    keep = len(marker)
    out.write(pending[:-keep])
    out.flush()
    pending = pending[-keep:]
out.write(pending)
'

echo
echo "=== summary ==="
job_ok=1
python3 - "$work/report.json" <<'PY' || job_ok=0
import json, sys
report = json.load(open(sys.argv[1]))
status = report["exit_status"]
print(f"job ended:        {report['outcome']} with status {status} after {report['elapsed']:.1f} s")
if report["finish_called"]:
    message = report["finish_message"].strip()
    print(f"finished:         status {report['finish_status']}" + (f", message \"{message}\"" if message else ""))
if report["temporary_exit"]:
    print(f"temporary exit:   retry in {report['temporary_delay']} s ({report['temporary_reason']})")
print(f"fraction done:    {report['last_fraction_done']:.2f}")
print(f"CPU time:         {report['last_cpu_time']:.2f} s")
print(f"status messages:  {len(report['status_messages'])}")
for trickle in report["trickle_ups"]:
    print("trickle-up:       " + " ".join(trickle.split()))
sys.exit(0 if report["finish_called"] and status == 0 else 1)
PY
left="$(VBoxManage -q list vms)"
echo "VMs registered:   ${left:-none}"
echo
echo "=== the job's log (stderr.txt), main events ==="
grep -E "starting|Detected:|Create VM|Successfully started VM|Reporting a trickle|Completion|Deregistering|called zemlo_finish" \
  "$slot/stderr.txt" || true
if [ "$job_ok" != 1 ]; then
  echo "demo: the job did not complete; see the log above" >&2
  exit 1
fi
