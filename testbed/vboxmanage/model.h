// The VBoxManage stand-in's data: what one command invocation carries, and
// the persistent records (registry, machines, media, snapshots). Plain
// structures; every function here and in the other units runs on the one
// thread of a VBoxManage process (or of a VM process).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vbsim {

// VirtualBox status codes the stand-in reports.
constexpr uint32_t VBOX_E_OBJECT_NOT_FOUND = 0x80bb0001;
constexpr uint32_t VBOX_E_FILE_ERROR = 0x80bb0004;
constexpr uint32_t VBOX_E_INVALID_OBJECT_STATE = 0x80bb0007;
constexpr uint32_t VBOX_E_OBJECT_IN_USE = 0x80bb000c;
constexpr uint32_t NS_ERROR_FAILURE = 0x80004005;
constexpr uint32_t NS_ERROR_INVALID_ARG = 0x80070057;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 0x800706ba;

// One invocation: its arguments (global options removed), the text it prints
// and, when it failed, the error that ends it. Commands return 0 or the
// result of fail(), which is 1.
struct CALL {
  std::vector<std::string> args;  // args[0] is the command word
  std::string out;
  uint32_t code = 0;
  std::string message;
  std::string context;
  int fail(uint32_t error_code, const std::string& error_message, const std::string& error_context);
};

// Guest progress through its scenario: the step reached and the real seconds
// already spent in it, plus the total seconds of work done.
struct GUEST_PROGRESS {
  int step = 0;
  double offset = 0;
  double seconds = 0;
};

struct MEDIUM {
  std::string uuid;
  std::string path;
  std::string type;  // "hdd", "dvd" or "floppy"
};

struct CONTROLLER {
  std::string name;
  std::string bus;  // ide, sata, scsi, sas, floppy
  std::string model;  // PIIX4, IntelAHCI, ...
  int ports = 2;
  bool hostiocache = true;
  bool bootable = true;
};

struct ATTACHMENT {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;  // hdd, dvddrive, fdd
  std::string medium_uuid;
  std::string path;
};

struct SHARED_FOLDER {
  std::string name;
  std::string host_path;
  bool readonly = false;
  bool automount = false;
  bool transient = false;
};

struct BANDWIDTH_GROUP {
  std::string name;
  std::string type;  // network or disk
  std::string limit;  // as given, e.g. "1024G" or "800K"
};

struct SNAPSHOT {
  std::string uuid;
  std::string name;
  std::string description;
  std::string parent;  // uuid, empty for the first
  double taken = 0;  // wall clock
  bool online = false;  // taken of a running or paused VM
  GUEST_PROGRESS progress;
  // QEMU VMs: the snapshot holds the guest's memory as well as its disk
  // (else the disk alone), or no disk at all (taken before the first start,
  // when the job's own disk was still untouched).
  bool memory = false;
  bool pristine = false;
};

struct MACHINE {
  std::string file;  // the machine file's path (not stored in it)
  std::string uuid;
  std::string name;
  std::string ostype;
  std::string description;
  std::map<std::string, std::string> settings;  // modifyvm values by key
  std::vector<std::string> port_rules;  // "name,tcp,host_ip,host_port,guest_ip,guest_port"
  std::vector<CONTROLLER> controllers;
  std::vector<ATTACHMENT> attachments;
  std::vector<SHARED_FOLDER> folders;
  std::vector<BANDWIDTH_GROUP> groups;
  std::vector<SNAPSHOT> snapshots;
  std::string current_snapshot;
  std::string state = "poweroff";
  double state_time = 0;
  long pid = 0;  // the VM process while one runs
  unsigned long long pid_start = 0;  // its start time in clock ticks, against pid reuse
  double started = 0;  // wall clock at the VM process's start
  GUEST_PROGRESS progress;  // kept while saved
  // A VM whose process runs QEMU ("qemu"; "" for the scripted guest), the
  // QEMU process itself, and its saved state: in state_file the name of
  // the disks' snapshot that holds it, or (pid still set while "saved") the
  // stopped QEMU process.
  std::string backend;
  long qemu_pid = 0;
  unsigned long long qemu_pid_start = 0;
  std::string state_file;
  // The disk-only snapshot taken of the running guest with nothing since
  // but the guest running on, and the one the saved state was made right
  // after (see testbed/README.md: such a saved state survives restoring it).
  std::string fresh_snapshot;
  std::string saved_after_snapshot;
  // A memory snapshot the next start loads.
  std::string load_snapshot;
};

struct REGISTRY {
  std::vector<std::string> machines;  // machine file paths
  std::vector<MEDIUM> media;
};

// The folder holding a machine file, e.g. <basefolder>/<name>.
std::string machine_folder(const MACHINE& machine);
std::string vm_log_path(const MACHINE& machine);
std::string live_file_path(const MACHINE& machine);

// States in which a VM process exists.
bool state_has_process(const std::string& state);
// States in which settings may be changed.
bool state_is_mutable(const std::string& state);
// VirtualBox's display name of a state ("Running", "Powered Off", ...).
std::string state_title(const std::string& state);

}  // namespace vbsim
