// QEMU's command line for one VM, from a description of the machine that
// holds nothing but what QEMU is told. The VM starts stopped (-S) with two
// monitor sockets, one for the process that watches it and one for
// commands, and its first serial port written to a file; the paths of both
// are relative to the folder QEMU is started in. The texts of the
// description are plain: qemu_arguments escapes them where QEMU needs it.
#pragma once

#include <string>
#include <vector>

namespace qemu {

enum class DRIVE_KIND { DISK, CDROM, FLOPPY };

struct QEMU_DRIVE {
  DRIVE_KIND kind = DRIVE_KIND::DISK;
  // A disk's qcow2 overlay or copy (never the job's image); the image itself otherwise.
  std::string file;
  std::string id;  // the drive's name in monitor commands
  // Disks and CD-ROMs: on an AHCI controller (SATA), an LSI SCSI controller
  // (scsi, at SCSI id `port`), or else on the IDE bus.
  bool sata = false;
  int controller = 0;  // which AHCI or SCSI controller: each is a device of its own
  int port = 0;
  int device = 0;  // IDE: master 0, slave 1
  bool scsi = false;
};

// QEMU keeps the owners and modes the guest gives its files apart from the
// host's (a "mapped" security model): in extended attributes where the
// host's file system keeps them, else in hidden files in the folder. The
// guest can then make no host file setuid nor change the folder's mode, and
// QEMU needs no root to share it; the host's own files reach the guest with
// their host owners and modes.
struct QEMU_SHARE {
  std::string tag;  // the mount tag the guest mounts it by
  std::string host_path;
  bool readonly = false;
  bool xattrs = true;  // host_path's file system keeps user extended attributes
};

// A forward from 127.0.0.1:host_port to the guest: a guest's server is
// reachable from this host only, unless the rule is one the job marks as
// remote (any_interface), which listens on every address of the host.
struct QEMU_FORWARD {
  std::string protocol;  // "tcp" or "udp"
  std::string host_port;
  std::string guest_ip;  // "" for the guest's own address
  std::string guest_port;
  bool any_interface = false;
};

struct QEMU_MACHINE {
  std::string program;  // qemu-system-x86_64's path
  std::string name;
  std::string accelerator;  // "kvm" or "tcg"
  int memory_mb = 512;
  int cpus = 1;
  std::string boot_order = "c";  // QEMU's letters: a floppy, c disk, d CD-ROM
  std::vector<QEMU_DRIVE> drives;
  std::vector<QEMU_SHARE> shares;  // virtio-9p
  bool network = false;  // one e1000 NIC on the user network
  // The remote desktop: a VGA card shown by a VNC server on 127.0.0.1 at
  // port 5900 + vnc_display; -1 for none (no display device at all).
  int vnc_display = -1;
  std::vector<QEMU_FORWARD> forwards;
  std::string load_snapshot;  // an internal snapshot loaded at start
  std::string events_socket = "qmp-events.sock";
  std::string command_socket = "qmp.sock";
  std::string serial_file = "serial.txt";
};

// The program and its arguments.
std::vector<std::string> qemu_arguments(const QEMU_MACHINE& machine);

// The accelerator probe's QEMU (qemu/accelerator.h), `program`: the raw boot
// disk `disk` on IDE under `accelerator`, 16 MB, no devices but the first
// serial port, written to the file `serial`.
std::vector<std::string> probe_arguments(const std::string& program, const std::string& accelerator,
                                         const std::string& disk, const std::string& serial);

// `value` as it stands in one of QEMU's option lists ("key=value,key=value"):
// every comma doubled, which QEMU reads back as one comma of the value. A
// single one would end the value there and start another option (a slot at
// "/a,b" would give the drive an option "b"). qemu_arguments and
// probe_arguments pass every value that can hold outside text (paths,
// names, tags, forwarding rules) through it, and nothing else may place such
// a value in an option list.
std::string option_value(const std::string& value);

// Whether the file system of the folder `path` keeps user extended
// attributes (a probe attribute set on the folder and removed).
bool keeps_extended_attributes(const std::string& path);

// The absolute path of qemu-system-x86_64 on PATH, "" when not installed.
std::string qemu_program();

}  // namespace qemu
