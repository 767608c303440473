#!/usr/bin/env bash
# Runs a sample job end to end: the client stand-in prepares a slot in a
# scratch folder, starts guestkeeper there and shows the job's progress; a
# summary follows.
#
# The guest is a real one when QEMU is installed: the sample image of
# demo/guest-image (built by scripts/build-guest-image, cached) boots as a PC
# under qemu-system-x86_64 and computes a SHA-256 chain over its input.
# guestkeeper drives QEMU itself, as on a host without VirtualBox: no
# VBoxManage is on the job's PATH. With DEMO_HYPERVISOR=virtualbox it drives
# the VBoxManage stand-in instead, which runs the same guest under QEMU as
# VirtualBox would. Without QEMU the stand-in's scripted guest of demo/ plays
# the job.
# Usage: demo/run-demo.sh <build-dir>
#   DEMO_KEEP=1 keeps the scratch folder; DEMO_GUEST=scripted or real picks
#   the guest instead of the QEMU probe; DEMO_HYPERVISOR=qemu (the real
#   guest's default) or virtualbox (the stand-in; the scripted guest's only
#   one) picks what guestkeeper drives.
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

guest="${DEMO_GUEST:-}"
if [ -z "$guest" ]; then
  guest=scripted
  if command -v qemu-system-x86_64 >/dev/null; then guest=real; fi
fi
case "$guest" in
  real)
    job_dir="$build/guest-image"
    "$demo_dir/../scripts/build-guest-image" "$job_dir"
    job_files=(vbox_job.xml vm_image.vdi job_input.txt)
    wu_name=demo_digest_chain_1
    about="a real VM under QEMU, about a minute under software emulation"
    ;;
  scripted)
    job_dir="$demo_dir"
    job_files=(vbox_job.xml vm_image.vdi)
    wu_name=demo_widgets_1
    about="the scripted guest, about 30 seconds"
    ;;
  *)
    echo "demo: DEMO_GUEST must be real or scripted" >&2
    exit 2
    ;;
esac
hypervisor="${DEMO_HYPERVISOR:-}"
if [ -z "$hypervisor" ]; then
  hypervisor=virtualbox
  if [ "$guest" = real ]; then hypervisor=qemu; fi
fi
case "$hypervisor" in
  qemu)
    if [ "$guest" != real ]; then
      echo "demo: the scripted guest runs behind the VBoxManage stand-in only" >&2
      exit 2
    fi
    about="$about, guestkeeper driving QEMU itself"
    ;;
  virtualbox) about="$about, behind the VBoxManage stand-in" ;;
  *)
    echo "demo: DEMO_HYPERVISOR must be qemu or virtualbox" >&2
    exit 2
    ;;
esac
copies=()
for file in "${job_files[@]}"; do copies+=(--copy "$job_dir/$file"); done

work="$(mktemp -d "${TMPDIR:-/tmp}/guestkeeper-demo-XXXXXX")"
slot="$work/slot"
export VBOX_USER_HOME="$work/virtualbox"
standin="$build/testbed/bin/VBoxManage"
job_options=(--hypervisor "$hypervisor")
if [ "$hypervisor" = qemu ]; then
  # A host without VirtualBox: no folder of PATH may hold a VBoxManage.
  kept=
  IFS=: read -r -a folders <<<"$PATH"
  for folder in "${folders[@]}"; do
    if [ -n "$folder" ] && [ ! -x "$folder/VBoxManage" ]; then kept="${kept:+$kept:}$folder"; fi
  done
  export PATH="$kept"
else
  export PATH="$build/testbed/bin:$PATH"
fi

page_reader=
finish() {
  if [ -n "$page_reader" ]; then kill "$page_reader" 2>/dev/null || true; fi
  "$standin" standin-killvms >/dev/null 2>&1 || true  # nothing may outlive the demo
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: the slot and the VirtualBox home are kept in $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

echo "demo: slot $slot"
# First what guestkeeper makes of this host and of the sample job, as a
# volunteer would ask it; a failure found here is the job's to show as well.
echo "=== this host and the sample job (guestkeeper --check) ==="
"$guestkeeper" --check --job "$job_dir/vbox_job.xml" "${job_options[@]}" ||
  echo "demo: the check says a job could not run here"
echo
echo "demo: running the sample job ($about)"
if [ "$guest" = real ]; then
  # The real guest shows its state on a web page: read it once through the
  # forwarded port that guestkeeper announces in vbox_webapi.xml.
  python3 "$demo_dir/read-guest-page.py" "$slot" "$work/guest-page.txt" &
  page_reader=$!
fi
# The client's progress is shown as it comes: on a terminal its live line (the
# client itself writes into the filter's pipe, so it is asked for it), written
# to a file or a pipe one plain line per change of state and every 10 s. Its
# own long summary (every status message) is left out in favour of the one
# below.
progress=()
if [ -t 1 ]; then progress=(--progress); fi
"$client" --slot "$slot" "${copies[@]}" \
  --wu-name "$wu_name" --result-name "${wu_name}_0" "${progress[@]}" --timeout 900 \
  --json "$work/report.json" -- "$guestkeeper" "${job_options[@]}" | python3 -u -c '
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
if [ "$guest" = real ]; then
  python3 "$demo_dir/guest-summary.py" "$slot" "$work/guest-page.txt" || job_ok=0
fi
if [ "$hypervisor" = qemu ]; then
  # The VM is a folder of the slot and a QEMU process: neither may outlive the job.
  left="$(cd "$slot" && find . -maxdepth 1 -type d -name 'zemlo_*' -printf '%f ')"
  echo "VM folders left:  ${left:-none}"
  left_qemu="$(pgrep -f -- "qemu-system-x86_64.*$slot/" || true)"
  echo "QEMU left:        ${left_qemu:-none}"
  if [ -n "$left$left_qemu" ]; then job_ok=0; fi
else
  left="$("$standin" -q list vms)"
  echo "VMs registered:   ${left:-none}"
fi
echo
echo "=== the job's log (stderr.txt), main events ==="
grep -E "starting|Detected:|Create VM|Creating the VM.s folder|Successfully started VM|guest: (booted|shared folder|step [0-9]+/|result)|Reporting a trickle|Completion|Deregistering|Removing the VM.s folder|called zemlo_finish" \
  "$slot/stderr.txt" || true
if [ "$job_ok" != 1 ]; then
  echo "demo: the job did not complete; see the log above" >&2
  exit 1
fi
