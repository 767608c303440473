// The job's progress across restarts: "vbox_checkpoint.xml" in the slot
// directory holds the elapsed time, the CPU time and the two host ports the
// VM was given (VirtualBox keeps the VM's own state in snapshots). Each write
// also leaves "vbox_webapi.xml" and "vbox_remote_desktop.xml" for outside
// readers, once: they keep the ports of the first checkpoint of the slot.
//
// The driver reads the file once at start-up and rewrites it after bring-up
// and after every successful snapshot. Main thread only.
//
// Beside it, DECIDED_END_FILENAME holds the end a run had decided on when it
// began its final clean-up (see DECIDED_END below).
#pragma once

#include <string>

#define CHECKPOINT_FILENAME "vbox_checkpoint.xml"
#define WEBAPI_FILENAME "vbox_webapi.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"

struct VBOX_CHECKPOINT {
  double elapsed_time;
  double cpu_time;
  int webapi_port;
  int remote_desktop_port;

  VBOX_CHECKPOINT() { clear(); }
  ~VBOX_CHECKPOINT() { clear(); }
  void clear();

  // Reads CHECKPOINT_FILENAME: 0 when read to its end tag, ERR_FOPEN (-108)
  // when it is missing or unreadable, ERR_XML_PARSE (-112) for another root or
  // a file cut short. Fields read before a failure stay stored; the others
  // keep their values. A time that is not a finite number of seconds from 0
  // to 1e12, or a port outside 0..65535, is logged and set to 0.
  [[nodiscard]] int parse();
  // Stores both times, then write(); returns its result.
  [[nodiscard]] int update(double elapsed, double cpu);
  // Replaces CHECKPOINT_FILENAME as a whole (written beside it, then renamed
  // over it, so a crash leaves the old checkpoint or the new one, never a
  // torn file) and creates the two port files when absent. A file that cannot
  // be written is skipped; always 0.
  int write();
};

#define DECIDED_END_FILENAME "vbox_decided_end.xml"

// The end of a job that the driver has decided on (an abort, the VM stopped,
// the guest's completion, ...), put on record before the clean-up that
// deletes the VM's snapshots and disk. A run cut off during that clean-up
// leaves a VM that can no longer be started where it was; the next run
// finishes from the record instead. It is a file of its own rather than an
// element of the checkpoint, so the checkpoint keeps the exact form outside
// readers and older versions know, and so that no checkpoint write can carry
// a decided end along or drop it. Nothing removes it: it is written only
// once the finish is certain (no temporary exit can follow it in that run)
// and the client clears the slot after a finish.
struct DECIDED_END {
  int status = 0;
  // finish_with_message(status, message, notice) when set; finish(status)
  // otherwise, the message then going nowhere but the log.
  bool is_notice = false;
  std::string message;
};
// Writes DECIDED_END_FILENAME beside it and renames it over it, synced to
// disk first. A message longer than 32768 bytes is cut there. 0, or
// ERR_FOPEN / ERR_FWRITE when it could not be written.
[[nodiscard]] int record_decided_end(const DECIDED_END& end);
// 0 with `end` filled when the file holds a whole record (a status at least);
// ERR_FOPEN when there is none; ERR_XML_PARSE when it is damaged (`end` is
// then left as it was).
[[nodiscard]] int read_decided_end(DECIDED_END& end);
