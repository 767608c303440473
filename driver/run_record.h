// The job's state as it runs, for `guestkeeper --status` (driver/job_status.h)
// to read without disturbing the job: "vbox_status.xml" in the slot
// directory. The driver rewrites it on the first main-loop pass, every tenth
// pass and whenever the VM's state or the client's suspension changed, so it
// is at most ten seconds old while the job runs; once the job has ended it
// keeps the last state seen. It is a view only: nothing reads it back into a
// run, so it is written without syncing (a power cut may lose it, never the
// checkpoint). Main thread only.
#pragma once

#include <string>

#define RUN_RECORD_FILENAME "vbox_status.xml"

struct RUN_RECORD {
  int guestkeeper_pid = 0;
  std::string hypervisor;  // "virtualbox" or "qemu"
  std::string hypervisor_version;  // the controller's version text
  std::string machine_name;
  std::string vm_state;  // the VM state last reported, in VirtualBox's words
  int vm_pid = 0;  // 0 while unknown
  bool suspended = false;  // the client has suspended the job
  double elapsed_time = 0;  // the job's, across restarts
  double cpu_time = 0;
  double fraction_done = 0;
  double updated = 0;  // wall_clock() of the write
};

// Replaces RUN_RECORD_FILENAME in the current folder (written beside it and
// renamed over it, so a reader never sees a torn record). 0, or ERR_FOPEN /
// ERR_FWRITE.
[[nodiscard]] int write_run_record(const RUN_RECORD& record);
// Reads `path`: 0 with `record` filled, ERR_FOPEN when there is none,
// ERR_XML_PARSE when it is no whole record. Texts longer than 255 bytes are
// cut there.
[[nodiscard]] int read_run_record(const std::string& path, RUN_RECORD& record);
