// Whether this host can run VM jobs, and why not: the findings of the
// start-up checks and the hypervisor detection, one per question.
//
// The job's start-up (JOB_DRIVER::check_installation) and `guestkeeper
// --check` call the same functions below, so the two cannot drift apart: a
// failing finding's `found` is the very line the job logs before it ends, and
// `job_exit_reason` the text it gives the client.
//
// `--check` asks VirtualBox only read-only questions (--version, list
// hostinfo, list systemproperties, list extpacks): no VM is created,
// registered or touched, and nothing is written to the current folder.
// Main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/hypervisor_choice.h"

class VBOX_BASE;
struct APP_INIT_DATA;

enum class CHECK_VERDICT {
  ok,  // nothing to do
  warning,  // a job runs, but worse (slower, without a feature)
  fail,  // a job cannot run here
};

struct CHECK_FINDING {
  std::string check;  // short name, e.g. "virtualbox", "version", "disk"
  CHECK_VERDICT verdict = CHECK_VERDICT::ok;
  std::string found;  // what was found; for a failure the job's log line
  std::string advice;  // what to do about it; empty when nothing
  // The text a job gives the client when this finding ends it; empty when it
  // does not end the job.
  std::string job_exit_reason;
};

using CHECK_FINDINGS = std::vector<CHECK_FINDING>;

// "virtualbox": runs vm.setup_environment (settings folder, --version,
// guest additions ISO). Fails when VBoxManage is missing or does not answer.
CHECK_FINDING detect_virtualbox(VBOX_BASE& vm);
// "version": whether vm.vbox_version is one of the known-bad versions.
CHECK_FINDING check_vbox_version(const VBOX_BASE& vm);
// "service" (list hostinfo answered) and "kernel-driver" (no vboxdrv
// warning), from one vm.check_hypervisor_ready; appended to `out`. The
// service finding carries the job's exit reason for either failure.
void check_vbox_service(VBOX_BASE& vm, CHECK_FINDINGS& out);
// "settings-folder", "guest-additions", "extension-pack": what the job uses
// later; warnings at worst, except a settings folder that cannot be written.
void check_vbox_extras(VBOX_BASE& vm, CHECK_FINDINGS& out);

// "hardware-virtualisation", "under-hypervisor" (when so) and
// "64-bit-guests" from the processor flags
// (blank-separated, lower case) the job would see. With `os_name` (the job's
// guest type) a 64-bit guest on a host without acceleration fails with the
// job's own line.
void check_processor(const std::string& features, const std::string& os_name, CHECK_FINDINGS& out);

// The processor flags of this host: those of the client's init_data.xml in
// the current folder when it holds one (what a job here is given), otherwise
// the "flags" line of /proc/cpuinfo, lower case.
std::string host_processor_flags();

// The slot's findings for the job description at `job_path` (the slot is its
// folder): "job-description" (parses), "disk-image" (present and a disk
// image by its first bytes), "memory" and "disk" (free enough for what the
// job asks), under VirtualBox "guest-type" (whether the job's guest type
// runs with the processor's acceleration), and "hypervisor": the job would
// run under `kind` (its choice) when none of that hypervisor's findings
// already in `out` fails.
void check_slot(const std::string& job_path, const std::string& processor_flags, HYPERVISOR_KIND kind,
                CHECK_FINDINGS& out);

// The kind of disk image in `path` by its first bytes: "VDI", "VMDK",
// "VHD", "qcow2", "ISO 9660", "raw disk with a boot sector"; "" when none of
// these (or unreadable). A dynamic VHD is recognised by its header copy at
// the start; a fixed one only has its footer, at the end.
std::string disk_image_kind(const std::string& path);

// True when no finding fails.
bool job_could_run(const CHECK_FINDINGS& findings);

// One line per finding, "ok      check: found", and an indented "what to do:
// advice" line where there is advice; then the overall answer.
void print_findings_text(FILE* out, const CHECK_FINDINGS& findings);
// The same as one JSON object:
// {"can_run":true,"findings":[{"check":"...","verdict":"ok|warning|fail",
//  "found":"...","advice":"..."},...]} and a line feed.
void print_findings_json(FILE* out, const CHECK_FINDINGS& findings);

// `guestkeeper --check [--json] [--job FILE]`: true when "--check" stands
// among the arguments (argv[0] excluded) on its own, not as another
// option's value (`--ncpus --check` is no check, as `--ncpus --help` is no
// request for help: parse_command_line decides both).
bool wants_host_check(int argc, const char* const* argv);
// Runs the whole check and prints it on standard output; the wrapper's own
// log lines (the same the job would write) go to standard error. Returns the
// exit status: 0 a job could run here, 1 it could not, 2 a bad command line
// (the usage then on standard error). Without --job, a vbox_job.xml in the
// current folder is checked as the slot's job. The job's hypervisor is chosen
// as its start-up chooses it ("--hypervisor NAME", else the job's element,
// else VirtualBox); under QEMU VirtualBox is not asked anything, and the
// QEMU findings decide.
int run_host_check(VBOX_BASE& vm, int argc, const char* const* argv);
