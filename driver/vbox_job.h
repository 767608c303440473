// The job description "vbox_job.xml": what VM to build, how long the job runs,
// how often to checkpoint and which files in "shared" the guest uses to signal
// the driver. Written by the project, read once at start-up, never written.
//
// VBOX_JOB is a plain record and the first base of the VM controller
// (vm/vbox_vm.h), so every controller operation reads these fields directly.
// The controller itself rewrites the disk controller type and model,
// pf_host_port and port_forwards while it builds the VM.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

struct XML_READER;

// The logical name of the job description in the slot directory. The file may
// be a soft link file (first line "<soft_link>real path</soft_link>"); the
// driver resolves it with the client runtime's resolve_soft_link and hands the
// physical path to VBOX_JOB::parse.
#define VBOX_JOB_FILENAME "vbox_job.xml"

// One thing the reader found wrong in the job description, where it stands.
// The reader logs none of them: the job's start-up and `guestkeeper --check`
// both turn them into findings (driver/job_check.h) and say them the same way.
struct JOB_NOTE {
  int line = 0;  // the file's line, 0 where none applies
  std::string element;  // the element it is about; "" for the file itself
  std::string text;  // what is wrong, and what the reader did about it
  bool fails = false;  // the job cannot run with the file as it stands
};

// One forwarding rule from a host TCP port to a guest port.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // accept connections from other hosts, not only 127.0.0.1
  int nports;  // number of consecutive ports the rule stands for

  VBOX_PORT_FORWARD() { clear(); }
  ~VBOX_PORT_FORWARD() { clear(); }
  void clear();

  // Reads the body of one "port_forward" element, the reader standing just
  // after its start tag. 0 on success; -112 at the end of input or when the
  // host or the guest port is missing or out of range. Each of those, and
  // every unknown item (ignored), is noted in `notes` (see JOB_NOTE).
  [[nodiscard]] int parse(XML_READER& xp, std::vector<JOB_NOTE>& notes);
};

// A file the guest may produce for upload before the job ends.
struct VBOX_EARLY_UPLOAD {
  std::string file_name;  // relative to the shared directory
  bool requested = false;  // the upload has been requested from the client
  bool settled = false;  // finished, or the request failed: nothing more to do
};

struct VBOX_JOB {
  // Which hypervisor runs the job, as the file names it: "virtualbox" (the
  // default), "qemu" or "auto". Checked, and acted on, only by the program's
  // entry (driver/hypervisor_choice.h), before any controller exists.
  std::string hypervisor;
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_vemo_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_gbac;  // stored only: nothing acts on it
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds; 0 means no fixed duration
  std::string fraction_done_filename;
  int pf_guest_port;
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forwards;
  double minimum_checkpoint_interval;  // seconds
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::vector<VBOX_EARLY_UPLOAD> intermediate_upload_files;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;
  // What the last parse found wrong, in the file's order.
  std::vector<JOB_NOTE> notes;

  VBOX_JOB() { clear(); }
  // Every field back to its default: hypervisor "virtualbox", controller "ide" of model "PIIX4",
  // memory 0 (the VM then gets DEFAULT_MEMORY_MB), no fixed duration, checkpoints every 600 seconds,
  // lists empty.
  void clear();

  // Fills the fields named in the file at `path` (normally the resolved
  // VBOX_JOB_FILENAME); fields the file does not name keep their values.
  // 0 on success; -108 when the file cannot be opened (logged); -112 when the
  // root element is not "vbox_job" or the input ends before "</vbox_job>"
  // (fields read before that point stay stored), noted with the element or
  // end tag that was expected and the line. Unknown elements (skipped whole)
  // and stray text are noted and never fail the parse. A value the reader
  // cannot take (a switch written "true", a number that is not finite, a
  // port that is not a decimal whole number) is noted and leaves its field
  // as it was; a memory size is stored as written, for the job's check to
  // judge against the hypervisor's limits. `notes` is replaced.
  [[nodiscard]] int parse(const char* path);
  // The same over an XML reader that has not read anything yet.
  [[nodiscard]] int parse(XML_READER& xp);

  // The controller type the job's drives are on, under either hypervisor:
  // an ISO job on the default IDE controller (model PIIX4) has a SATA
  // controller instead (the ISO at port 0, the cache disk at port 1), since
  // images for such jobs are built for AHCI alone; else vm_disk_controller_type.
  std::string disk_controller_type() const;
  // Makes that choice the job's own (type "sata", model "IntelAHCI"), logged
  // as "Updating drive controller type and model for desired
  // configuration."; nothing for any other job. Each controller's build_vm
  // calls it before it creates the drives.
  void choose_disk_controller();

  // The `hypervisor` element of the description at `path`, read before the
  // controller is made (the full parse comes later, through the controller):
  // "virtualbox" when the element is absent or the file cannot be read, the
  // element's text as it stands otherwise (even empty). Logs nothing: the
  // full parse reports whatever else is wrong with the file.
  static std::string read_hypervisor_name(const char* path);

  // The highest port number a forwarding rule may reach; a range reaching
  // past it is cut there (see parse()).
  static const int MAX_PORT = 65535;
  // The VM's memory when neither the file nor --memory_size_mb names one,
  // under either hypervisor.
  static constexpr double DEFAULT_MEMORY_MB = 512;
};
