// Building the QEMU VM from the job description (its folder, the disks it
// runs on, the floppy channel, the ports) and removing it with everything it
// left. What QEMU cannot do of what the job asks is said once, here.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "driver/floppy_io.h"
#include "driver/wrapper_log.h"
#include "qemu/disk_images.h"
#include "qemu/qemu_vm.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/mfile_digest_net.h"

namespace qemu {

namespace {

// The VM's own disks: overlays over the job's images, or their copies.
const char kDiskCopy[] = "disk.qcow2";
const char kCacheCopy[] = "cache.qcow2";
// VNC serves display N at port 5900 + N.
const int kVncBasePort = 5900;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string slot_path(VBOX_BASE& vm, const std::string& file) {
  std::string dir;
  vm.current_directory(dir);
  return dir + "/" + file;
}

// The job's disk image as QEMU is given it: a format QEMU reads for sure, or
// none. Anything else (a disk VirtualBox reads that QEMU would take for raw
// bytes) would boot nothing, so it ends the VM's creation.
int check_disk_format(const std::string& path, const char* what) {
  if (!file_exists(path.c_str())) {
    wrapper_log("ERROR: the %s '%s' is missing.", what, path.c_str());
    return ERR_FILE_MISSING;
  }
  if (disk_image_format(path).empty()) {
    wrapper_log("ERROR: the %s '%s' is of a format QEMU is not given (VDI, qcow2 or a raw disk).", what,
                path.c_str());
    return ERR_BAD_FORMAT;
  }
  return 0;
}

// The qcow2 image QEMU runs the job's image on (qemu/disk_images.h). A 9p
// folder mounted in the guest and the floppy channel (a writable raw drive)
// each block the memory save whatever the disks.
int prepare_disk(QEMU_VM& vm, const std::string& image, const char* disk, const char* what) {
  if (int r = check_disk_format(image, what)) return r;
  std::string note;
  const bool memory_save_possible = !vm.enable_shared_directory && !vm.enable_floppyio;
  const int r = make_vm_disk(image, vm.vm_file(disk), memory_save_possible, note);
  if (r) wrapper_log("ERROR: %s", note.c_str());
  return r;
}

// The bus the job's controller type puts the drives on.
void place_drive(const std::string& controller_type, QEMU_DRIVE& drive) {
  const std::string type = lower(controller_type);
  drive.sata = type == "sata";
  drive.scsi = type == "scsi" || type == "sas";
}

int make_floppy_channel(VBOX_BASE& vm) {
  delete vm.floppy_channel;
  vm.floppy_channel = new FloppyIO::FloppyIO(vm.floppy_image_file.c_str());
  if (vm.floppy_channel->ready()) return 0;
  wrapper_log("Creating virtual floppy image failed.");
  wrapper_log("Error Code '%d' Error Message '%s'", vm.floppy_channel->error_code,
              vm.floppy_channel->error_message.c_str());
  return ERR_FWRITE;
}

// The job's forwards, with its web application's port chosen when it has none.
int choose_forward_ports(VBOX_BASE& vm) {
  if (!vm.enable_network || !vm.pf_guest_port || vm.pf_host_port) return 0;
  int port = 0;
  if (int r = find_free_port(false, port)) return r;
  vm.pf_host_port = port;
  return 0;
}

// A free port VNC can serve: at 5900 or above.
int choose_desktop_port(VBOX_BASE& vm) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 0;
    if (int r = find_free_port(false, port)) return r;
    if (port >= kVncBasePort) {
      vm.desktop_port = static_cast<uint32_t>(port);
      return 0;
    }
  }
  wrapper_log("NOTE: no free port at 5900 or above for the remote desktop: it is not enabled.");
  return 0;
}

// What the job asks that QEMU's user network or this controller cannot do.
void note_unsupported(const VBOX_BASE& vm) {
  if (vm.network_bridged_mode) {
    wrapper_log(
        "NOTE: bridged networking is not available under QEMU: the guest reaches the network through "
        "QEMU's user network (NAT) instead.");
  }
}

}  // namespace

QEMU_MACHINE QEMU_VM::machine_description(const std::string& load_snapshot) const {
  QEMU_MACHINE m;
  m.program = qemu_program_;
  m.name = machine_name;
  m.accelerator = accelerator_.empty() ? "tcg" : accelerator_;
  m.memory_mb = static_cast<int>(memory_size_mb > 1 ? memory_size_mb : VBOX_JOB::DEFAULT_MEMORY_MB);
  m.cpus = bounded_int(atof(cpu_count_text.c_str()), 1, 64);
  // As the VirtualBox VM: the disk first, then the CD-ROM.
  m.boot_order = "cd";
  std::string slot;
  const_cast<QEMU_VM*>(this)->current_directory(slot);
  auto drive = [&](DRIVE_KIND kind, const std::string& file, const char* id, int port) {
    QEMU_DRIVE d;
    d.kind = kind;
    d.file = file;
    d.id = id;
    d.port = port;
    place_drive(disk_controller_type(), d);
    if (!d.sata && !d.scsi) {
      // IDE: two buses of two; VirtualBox's ports 0, 1 are the primary
      // master and slave, its ports 2, 3 the secondary's.
      d.device = port % 2;
      d.port = port / 2;
    }
    m.drives.push_back(d);
  };
  if (enable_isocontextualization) {
    drive(DRIVE_KIND::CDROM, slot + "/" + iso_image_file, "dvd0", 0);
    if (enable_cache_disk) drive(DRIVE_KIND::DISK, vm_file(kCacheCopy), "disk1", 1);
  } else {
    drive(DRIVE_KIND::DISK, vm_file(kDiskCopy), "disk0", 0);
  }
  if (enable_floppyio && !floppy_image_file.empty()) {
    QEMU_DRIVE f;
    f.kind = DRIVE_KIND::FLOPPY;
    f.file = slot + "/" + floppy_image_file;
    f.id = "floppy0";
    m.drives.push_back(f);
  }
  if (enable_shared_directory) {
    m.shares.push_back({"shared", slot + "/shared", false, keeps_extended_attributes(slot + "/shared")});
  }
  // The guest always has its network card, as under VirtualBox; the link
  // follows enable_network (switch_network_cable).
  m.network = true;
  if (enable_network) {
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      m.forwards.push_back(
          {"tcp", std::to_string(rule.host_port), "", std::to_string(rule.guest_port), rule.is_remote});
    }
    if (pf_guest_port && pf_host_port) {
      m.forwards.push_back({"tcp", std::to_string(pf_host_port), "", std::to_string(pf_guest_port), false});
    }
  }
  if (enable_remotedesktop && desktop_port >= static_cast<uint32_t>(kVncBasePort)) {
    m.vnc_display = static_cast<int>(desktop_port) - kVncBasePort;
  }
  m.load_snapshot = load_snapshot;
  return m;
}

int QEMU_VM::build_vm() {
  wrapper_log("Creating the VM's folder for QEMU. (%s)", machine_name.c_str());
  std::string folder = vm_file("");
  folder.pop_back();
  if (int r = make_vm_folder_private()) {
    wrapper_log("ERROR: cannot create the VM folder '%s'.", folder.c_str());
    return r;
  }
  wrapper_log("Setting Memory Size for VM. (%dMB)", static_cast<int>(memory_size_mb));
  wrapper_log("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
  note_unsupported(*this);
  choose_disk_controller();
  int r;
  if (enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
    if (!file_exists(slot_path(*this, iso_image_file).c_str())) {
      wrapper_log("ERROR: the ISO image '%s' is missing.", iso_image_file.c_str());
      return ERR_FILE_MISSING;
    }
    if (enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
      if ((r = prepare_disk(*this, slot_path(*this, cache_disk_file), kCacheCopy, "cache disk"))) return r;
    }
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
    if ((r = prepare_disk(*this, slot_path(*this, disk_image_file), kDiskCopy, "disk image"))) return r;
  }
  if (enable_floppyio) {
    wrapper_log("Adding virtual floppy disk drive to VM.");
    if ((r = make_floppy_channel(*this))) return r;
  }
  if ((r = choose_forward_ports(*this))) return r;
  if (enable_network) {
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
    }
    if (pf_guest_port) wrapper_log("forwarding host port %d to guest port %d", pf_host_port, pf_guest_port);
  }
  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    if ((r = choose_desktop_port(*this))) return r;
  }
  if (enable_shared_directory) wrapper_log("Enabling shared directory for VM.");
  FILE* record = open_file(vm_file("machine.txt").c_str(), "w");
  if (!record) return ERR_FOPEN;
  fprintf(record, "%s\n", machine_name.c_str());
  fclose(record);
  return 0;
}

int QEMU_VM::remove_vm(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", machine_name.c_str(), client_slot());
  (void)process_.kill_and_wait(kKillWait);
  if (vm_process_id) forget_qemu_process();
  std::string folder = vm_file("");
  folder.pop_back();
  wrapper_log("Removing the VM's folder.");
  if (is_directory(folder.c_str())) {
    (void)empty_directory(folder.c_str());
    (void)remove_dir(folder.c_str());
  }
  if (!delete_media) return 0;
  // The slot's own entries of the media the VM used (as build_vm attaches
  // them): the ISO and the cache disk, or the disk image; and the floppy. A
  // job file the VM did not use is not the VM's to remove. A link is
  // removed, never what it points at.
  const bool iso = enable_isocontextualization;
  const std::string none;
  const std::string* used[] = {iso ? &iso_image_file : &disk_image_file,
                               iso && enable_cache_disk ? &cache_disk_file : &none, &floppy_image_file};
  for (const std::string* file : used) {
    if (file->empty()) continue;
    const std::string path = slot_path(*this, *file);
    if (file_exists_nofollow(path.c_str())) (void)unlink(path.c_str());
  }
  return 0;
}

}  // namespace qemu
