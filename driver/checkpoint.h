// The job's progress across restarts: "vbox_checkpoint.xml" in the slot
// directory holds the elapsed time, the CPU time and the two host ports the
// VM was given (VirtualBox keeps the VM's own state in snapshots). Each write
// also leaves "vbox_webapi.xml" and "vbox_remote_desktop.xml" for outside
// readers, once: they keep the ports of the first checkpoint of the slot.
//
// The driver reads the file once at start-up and rewrites it after bring-up
// and after every successful snapshot. Main thread only.
#pragma once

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
  int parse();
  // Stores both times, then write(); returns its result.
  int update(double elapsed, double cpu);
  // Replaces CHECKPOINT_FILENAME as a whole (written beside it, then renamed
  // over it, so a crash leaves the old checkpoint or the new one, never a
  // torn file) and creates the two port files when absent. A file that cannot
  // be written is skipped; always 0.
  int write();
};
