#include "qemu/command_line.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

namespace qemu {

namespace {

std::string forwards_text(const QEMU_MACHINE& m) {
  std::string text;
  for (const auto& f : m.forwards) {
    text += ",hostfwd=" + option_value(f.protocol + ":" + (f.any_interface ? "" : "127.0.0.1") + ":" +
                                       f.host_port + "-" + f.guest_ip + ":" + f.guest_port);
  }
  return text;
}

void add_floppy(const QEMU_DRIVE& d, std::vector<std::string>& args) {
  // The host reads and writes the floppy image while the guest runs: every
  // guest write goes to the file at once, and QEMU takes no lock on it.
  args.insert(args.end(),
              {"-drive", "file=" + option_value(d.file) +
                             ",format=raw,if=floppy,cache=writethrough,file.locking=off,id=" + d.id});
}

// The bus id of drive d's controller (`prefix` and its number); the
// controller's device (`model`) is added before its first drive.
std::string controller_bus(const QEMU_DRIVE& d, const char* prefix, const char* model,
                           std::vector<int>& known, std::vector<std::string>& args) {
  std::string bus = prefix + std::to_string(d.controller);
  // `known` outlives the call, so a second drive on controller 0 reuses its bus instead of adding
  // a device with a duplicate id.
  bool seen = false;
  for (int c : known) seen = seen || c == d.controller;
  if (!seen) {
    known.push_back(d.controller);
    args.insert(args.end(), {"-device", std::string(model) + ",id=" + bus});
  }
  return bus;
}

// Disks and CD-ROMs. A SATA controller is an AHCI device, added before its
// first drive; the rest sits on IDE.
void add_drives(const QEMU_MACHINE& m, std::vector<std::string>& args) {
  std::vector<int> ahci, scsi;
  for (const QEMU_DRIVE& d : m.drives) {
    if (d.kind == DRIVE_KIND::FLOPPY) {
      add_floppy(d, args);
      continue;
    }
    bool disk = d.kind == DRIVE_KIND::DISK;
    // A disk write or read that fails (the slot's disk full) stops the guest
    // rather than failing inside it: the guest goes on intact once the job
    // runs again.
    std::string media = disk ? "file=" + option_value(d.file) + ",format=qcow2,werror=stop,rerror=stop"
                             : "file=" + option_value(d.file) + ",format=raw,media=cdrom,readonly=on";
    if (d.scsi) {
      // An LSI 53C895A: the SCSI controller a guest's drivers know best.
      std::string bus = controller_bus(d, "scsi-", "lsi53c895a", scsi, args);
      args.insert(args.end(), {"-drive", media + ",if=none,id=" + d.id, "-device",
                               std::string(disk ? "scsi-hd" : "scsi-cd") + ",bus=" + bus +
                                   ".0,scsi-id=" + std::to_string(d.port) + ",drive=" + d.id});
      continue;
    }
    if (!d.sata) {
      args.insert(args.end(), {"-drive", media + ",if=ide,index=" + std::to_string(d.port * 2 + d.device) +
                                             ",id=" + d.id});
      continue;
    }
    std::string bus = controller_bus(d, "ahci-", "ahci", ahci, args);
    args.insert(args.end(), {"-drive", media + ",if=none,id=" + d.id, "-device",
                             std::string(disk ? "ide-hd" : "ide-cd") + ",bus=" + bus + "." +
                                 std::to_string(d.port) + ",drive=" + d.id});
  }
}

void add_shares(const QEMU_MACHINE& m, std::vector<std::string>& args) {
  for (size_t i = 0; i < m.shares.size(); ++i) {
    const QEMU_SHARE& s = m.shares[i];
    std::string id = "fsdev" + std::to_string(i);
    args.insert(args.end(), {"-fsdev",
                             "local,id=" + id + ",path=" + option_value(s.host_path) +
                                 (s.xattrs ? ",security_model=mapped-xattr" : ",security_model=mapped-file") +
                                 (s.readonly ? ",readonly=on" : ""),
                             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + option_value(s.tag)});
  }
}

}  // namespace

std::vector<std::string> qemu_arguments(const QEMU_MACHINE& m) {
  std::vector<std::string> args = {m.program,
                                   "-name",
                                   option_value(m.name),
                                   "-accel",
                                   m.accelerator,
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-display",
                                   "none",
                                   "-machine",
                                   "pc",
                                   "-m",
                                   std::to_string(m.memory_mb),
                                   "-smp",
                                   std::to_string(m.cpus),
                                   "-boot",
                                   "order=" + m.boot_order,
                                   "-S",
                                   "-qmp",
                                   "unix:" + option_value(m.events_socket) + ",server=on,wait=off",
                                   "-qmp",
                                   "unix:" + option_value(m.command_socket) + ",server=on,wait=off",
                                   "-chardev",
                                   "file,id=serial0,path=" + option_value(m.serial_file) + ",append=on",
                                   "-serial",
                                   "chardev:serial0"};
  add_drives(m, args);
  add_shares(m, args);
  if (m.network) {
    args.insert(args.end(),
                {"-netdev", "user,id=net0" + forwards_text(m), "-device", "e1000,netdev=net0,id=nic0"});
  }
  if (m.vnc_display >= 0) {
    args.insert(args.end(), {"-device", "VGA", "-vnc", "127.0.0.1:" + std::to_string(m.vnc_display)});
  }
  if (!m.load_snapshot.empty()) args.insert(args.end(), {"-loadvm", m.load_snapshot});
  return args;
}

std::vector<std::string> probe_arguments(const std::string& program, const std::string& accelerator,
                                         const std::string& disk, const std::string& serial) {
  return {program,     "-accel",
          accelerator, "-nodefaults",
          "-display",  "none",
          "-m",        "16",
          "-drive",    "file=" + option_value(disk) + ",format=raw,if=ide",
          "-chardev",  "file,id=serial0,path=" + option_value(serial),
          "-serial",   "chardev:serial0"};
}

std::string option_value(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == ',') escaped += ',';
  }
  return escaped;
}

bool keeps_extended_attributes(const std::string& path) {
  const char name[] = "user.guestkeeper.probe";
  if (setxattr(path.c_str(), name, "1", 1, 0) != 0) return false;
  (void)removexattr(path.c_str(), name);
  return true;
}

std::string qemu_program() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The test is <= so that an empty last entry is still visited: for "/usr/bin:" the second round
  // starts at the end of the text and yields "", which means the current folder.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    // Without a further colon the length is still huge after the subtraction, so substr takes the
    // rest.
    std::string dir = dirs.substr(start, colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/qemu-system-x86_64";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace qemu
