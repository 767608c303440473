// Queries: showvminfo, list (vms, runningvms, media, hostinfo,
// systemproperties, extpacks, bridgedifs).
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/texts.h"
#include "testbed/vboxmanage/vm_process.h"

namespace vbsim {

namespace {

// A machine-readable value: double-quoted, with \ " and line feeds escaped.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // A raw line feed would split the value over two lines of an output read line by line.
    // Example: the characters a, quote, b come out as a, backslash, quote, b between the outer
    // quotes.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Only the value is quoted. A key that needs quotes must arrive with them, as storage_lines does
// for its attachment keys.
void kv(std::string& out, const std::string& key, const std::string& value) {
  out += key + "=" + quoted(value) + "\n";
}

// For values that readers expect bare, as in memory=128. Nothing is escaped, so the text must be a
// plain number; an empty setting gives "key=" with nothing behind it.
void kv_number(std::string& out, const std::string& key, const std::string& value) {
  out += key + "=" + value + "\n";
}

// The last value, 2, serves each bus not named here. The 30 for SATA is also printed by
// list_systemproperties, so the two have to change together.
int max_ports(const std::string& bus) {
  return bus == "sata" ? 30 : bus == "scsi" ? 16 : bus == "sas" ? 8 : bus == "floppy" ? 1 : 2;
}

void storage_lines(const MACHINE& m, std::string& out) {
  // Controllers are numbered from 0 by their place in the list, so removing one shifts the numbers
  // of those behind it.
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    const CONTROLLER& c = m.controllers[i];
    std::string n = std::to_string(i);
    kv(out, "storagecontrollername" + n, c.name);
    kv(out, "storagecontrollertype" + n, c.model);
    kv(out, "storagecontrollerinstance" + n, "0");
    kv(out, "storagecontrollermaxportcount" + n, std::to_string(max_ports(c.bus)));
    kv(out, "storagecontrollerportcount" + n, std::to_string(c.ports));
    kv(out, "storagecontrollerbootable" + n, c.bootable ? "on" : "off");
    kv(out, "storagecontrollerhostiocache" + n, c.hostiocache ? "on" : "off");
  }
  for (const auto& a : m.attachments) {
    // An attachment is found by controller name, port and device, not by number: port 1, device 0
    // on a controller named SATA gives the key "SATA-1-0", and its medium "SATA-ImageUUID-1-0",
    // both with their quotes.
    std::string slot = std::to_string(a.port) + "-" + std::to_string(a.device);
    // An attachment without a path is a drive with no medium in it; it still gets its line, so a
    // reader can tell it from a free slot.
    kv(out, quoted(a.controller + "-" + slot), a.path.empty() ? "emptydrive" : a.path);
    if (!a.medium_uuid.empty()) kv(out, quoted(a.controller + "-ImageUUID-" + slot), a.medium_uuid);
  }
}

void network_lines(const MACHINE& m, std::string& out) {
  // A copy, because looking up a setting with [] may add a missing key and m is const; a setting
  // that is not there then reads as empty.
  auto s = m.settings;
  kv(out, "nic1", s["nic1"]);
  // Each of these keys appears only for its own kind of network, so a reader must expect it to be
  // absent.
  if (s["nic1"] == "nat") kv(out, "natnet1", "nat");
  if (s["nic1"] == "bridged") kv(out, "bridgeadapter1", s["bridgeadapter1"]);
  // The address is derived from the UUID and so stays the same from call to call: a UUID starting
  // 1a2b3c4d gives 0800271a2b3c.
  kv(out, "macaddress1", "080027" + m.uuid.substr(0, 6));
  kv(out, "cableconnected1", s["cableconnected1"]);
  kv(out, "natdnsproxy1", s["natdnsproxy1"]);
  kv_number(out, "nicspeed1", s["nicspeed1"]);
  // Rules are numbered from 0 by position, so deleting a rule renumbers the later ones; the name
  // inside the value is the lasting handle. A line looks like Forwarding(0)="web,tcp,,2222,,22".
  for (size_t i = 0; i < m.port_rules.size(); ++i) {
    kv(out, "Forwarding(" + std::to_string(i) + ")", m.port_rules[i]);
  }
}

void device_lines(const MACHINE& m, std::string& out) {
  auto s = m.settings;
  // The key printed is the settings key itself, so renaming a setting also changes this output.
  for (const char* key :
       {"usb", "uart1", "uart2", "lpt1", "lpt2", "audio", "clipboard", "draganddrop", "vrde"}) {
    kv(out, key, s[key]);
  }
  kv_number(out, "vrdeport", s["vrdeport"]);
  kv(out, "vrdeauthtype", s["vrdeauthtype"]);
  kv(out, "vrdeauthlibrary", s["vrdeauthlibrary"]);
  kv(out, "vrdeextpack", s["vrdeextpack"]);
  // Groups and shared folders count from 1, unlike controllers and port rules.
  for (size_t i = 0; i < m.groups.size(); ++i) {
    kv(out, "BandwidthGroup" + std::to_string(i + 1),
       m.groups[i].name + "," + m.groups[i].type + "," + m.groups[i].limit);
  }
  for (size_t i = 0; i < m.folders.size(); ++i) {
    // Both kinds of folder share one count: a machine folder followed by a transient one gives
    // MachineMapping1 and TransientMapping2, not two lists that each start at 1.
    std::string n = std::to_string(i + 1);
    const char* kind = m.folders[i].transient ? "Transient" : "Machine";
    kv(out, std::string("SharedFolderName") + kind + "Mapping" + n, m.folders[i].name);
    kv(out, std::string("SharedFolderPath") + kind + "Mapping" + n, m.folders[i].host_path);
  }
}

GUEST_PROGRESS current_progress(const MACHINE& m) {
  LIVE_STATUS live;
  // The stored progress lags behind while a process runs, so the live status is preferred. If that
  // cannot be read, the value from the machine file is used, and the caller gets an answer either
  // way.
  if (state_has_process(m.state) && read_live_status(m, live)) return live.progress;
  return m.progress;
}

void snapshot_lines(const MACHINE& m, std::string& out) {
  // The count is printed after the tree and also for a VM without snapshots, where it is 0.
  snapshot_tree_lines(m, out);
  kv_number(out, "SnapshotCount", std::to_string(m.snapshots.size()));
}

void machine_readable(const MACHINE& m, std::string& out) {
  // Numbers go through kv_number and texts through kv; moving a key from one to the other changes
  // whether its value has quotes, which parsers of this output notice.
  auto s = m.settings;
  kv(out, "name", m.name);
  kv(out, "groups", "/");
  kv(out, "ostype", m.ostype);
  kv(out, "UUID", m.uuid);
  kv(out, "CfgFile", m.file);
  kv(out, "SnapFldr", machine_folder(m) + "/Snapshots");
  kv(out, "LogFldr", machine_folder(m) + "/Logs");
  kv(out, "description", m.description);
  kv_number(out, "memory", s["memory"]);
  kv_number(out, "cpuexecutioncap", s["cpuexecutioncap"]);
  kv_number(out, "cpus", s["cpus"]);
  for (const char* key : {"boot1", "boot2", "boot3", "boot4", "acpi", "ioapic", "hwvirtex"}) {
    kv(out, key, s[key]);
  }
  kv(out, "VMState", m.state);
  kv(out, "VMStateChangeTime", iso_time(m.state_time));
  storage_lines(m, out);
  network_lines(m, out);
  device_lines(m, out);
  snapshot_lines(m, out);
  GUEST_PROGRESS p = current_progress(m);
  char seconds[64];
  // Three decimals at all times, so 12.5 seconds reads 12.500.
  snprintf(seconds, sizeof seconds, "%.3f", p.seconds);
  kv_number(out, "GuestStep", std::to_string(p.step));
  kv_number(out, "GuestSeconds", seconds);
}

void human_readable(const MACHINE& m, std::string& out) {
  auto s = m.settings;
  // Pads each label to 29 columns so the values line up; a longer label would push its value to
  // the right, and one over 39 characters would be cut by the buffer.
  auto line = [&out](const char* label, const std::string& value) {
    char head[40];
    snprintf(head, sizeof head, "%-29s", label);
    out += head + value + "\n";
  };
  line("Name:", m.name);
  line("Groups:", "/");
  line("Guest OS:", m.ostype);
  line("UUID:", m.uuid);
  line("Config file:", m.file);
  line("Memory size:", s["memory"] + "MB");
  line("Number of CPUs:", s["cpus"]);
  line("CPU exec cap:", s["cpuexecutioncap"] + "%");
  // The same title that error messages show with a capital is put in lower case here.
  line("State:", lower(state_title(m.state)) + " (since " + iso_time(m.state_time) + ")");
  line("NIC 1:", s["nic1"] == "none"
                     ? "disabled"
                     : "Attachment: " + s["nic1"] + ", Cable connected: " + s["cableconnected1"]);
  line("VRDE:", s["vrde"] == "on" ? "enabled (Port " + s["vrdeport"] + ")" : "disabled");
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // A line such as "model name : Some CPU" yields "Some CPU": the colon and the blank behind it
    // are skipped. The first processor's line answers for all of them. Kernels on some
    // architectures print no such line, and then the fixed name below is used.
    if (starts_with(line, "model name")) return line.substr(line.find(':') + 2);
  }
  return "Virtual CPU";
}

void list_hostinfo(std::string& out) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  long long page = sysconf(_SC_PAGESIZE);
  // Multiplied in 64 bits before dividing, so nothing is rounded away early: 2097152 pages of 4096
  // bytes are 8192 MByte.
  long long total = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * page / (1024 * 1024);
  long long avail = static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * page / (1024 * 1024);
  struct utsname names;
  uname(&names);
  std::string count = std::to_string(cpus);
  out += "Host Information:\n\nHost time: " + iso_time(wall_now()) + "\n";
  // One number serves for processors and cores alike, so hardware threads count as cores.
  out += "Processor online count: " + count + "\nProcessor count: " + count + "\n";
  out += "Processor online core count: " + count + "\nProcessor core count: " + count + "\n";
  out += "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n";
  out += "Processor supports long mode: yes\nProcessor supports nested paging: yes\n";
  std::string model = cpu_model();
  // Processors are numbered from 0, and each repeats the same model text.
  for (long i = 0; i < cpus; ++i) {
    out += "Processor#" + std::to_string(i) + " speed: unknown\n";
    out += "Processor#" + std::to_string(i) + " description: " + model + "\n";
  }
  out += "Memory size: " + std::to_string(total) + " MByte\n";
  out += "Memory available: " + std::to_string(avail) + " MByte\n";
  out += std::string("Operating system: Linux\nOperating system version: ") + names.release + "\n";
}

// Like the line helper of human_readable, but with the values starting at column 33.
void property(std::string& out, const char* label, const std::string& value) {
  char head[48];
  snprintf(head, sizeof head, "%-33s", label);
  out += head + value + "\n";
}

void list_systemproperties(CONTEXT& ctx, std::string& out) {
  int major = 0, minor = 0, release = 0;
  version_numbers(ctx.faults.version, major, minor, release);
  std::string additions;
  if (!ctx.faults.no_guest_additions) {
    additions = ctx.home + "/VBoxGuestAdditions.iso";
    // An empty file is created so that the path printed below exists; one that is already there is
    // left as it is. With the fault on, nothing is created and the property stays empty.
    if (!file_exists(additions)) write_file_atomic(additions, "");
  }
  const char* home = getenv("HOME");
  property(out, "API version:", std::to_string(major) + "_" + std::to_string(minor));
  property(out, "Minimum guest RAM size:", "4 Megabytes");
  // The memory and CPU limits repeat the ranges of --memory and --cpus in the modifyvm option
  // table and should be changed together with them.
  property(out, "Maximum guest RAM size:", "2097152 Megabytes");
  property(out, "Minimum guest CPU count:", "1");
  property(out, "Maximum guest CPU count:", "32");
  property(out, "Maximum Boot Position:", "4");
  property(out, "Maximum SATA Port count:", "30");
  property(out, "Default machine folder:", std::string(home ? home : "/tmp") + "/VirtualBox VMs");
  property(out, "Default hard disk format:", "VDI");
  property(out, "VRDE auth library:", "VBoxAuth");
  property(out,
           "Remote desktop ExtPack:", ctx.faults.no_extpack ? "" : "Oracle VM VirtualBox Extension Pack");
  property(out, "Log history count:", "3");
  property(out, "Default Guest Additions ISO:", additions);
}

void list_extpacks(CONTEXT& ctx, std::string& out) {
  // The count line is printed even with no pack, so a reader can tell "none" from a failed
  // command.
  if (ctx.faults.no_extpack) {
    out += "Extension Packs: 0\n";
    return;
  }
  std::string version = spaced_version(ctx.faults.version);
  // The text is cut at its first blank: "7.0.1 r123" gives version 7.0.1 and revision 123, with
  // the blank and the one character after it dropped. Without a blank the whole text is the
  // version and the revision is 0.
  size_t blank = version.find(' ');
  out += "Extension Packs: 1\n";
  out += "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n";
  out += "Version:      " + version.substr(0, blank) + "\n";
  out += "Revision:     " + (blank == std::string::npos ? "0" : version.substr(blank + 2)) + "\n";
  out += "Edition:      \n";
  out += "Description:  USB 2.0 and 3.0 devices, VirtualBox RDP, disk encryption, NVMe and PXE boot.\n";
  out += "VRDE Module:  VBoxVRDP\n";
  out += "Usable:       true\n";
  out += "Why unusable: \n";
}

void list_bridgedifs(CONTEXT& ctx, std::string& out) {
  // No interface means empty output and still success, unlike the extension packs with their count
  // of 0.
  if (ctx.faults.no_bridged_interface) return;
  // A fixed description of one interface; nothing is asked of the host, so the result is the same
  // on each machine.
  out += "Name:            eth0\n";
  out += "GUID:            30687465-0000-4000-8000-020000000001\n";
  out += "DHCP:            Disabled\n";
  out += "IPAddress:       192.0.2.10\n";
  out += "NetworkMask:     255.255.255.0\n";
  out += "IPV6Address:     \n";
  out += "IPV6NetworkMaskPrefixLength: 0\n";
  out += "HardwareAddress: 02:00:00:00:00:01\n";
  out += "MediumType:      Ethernet\n";
  out += "Wireless:        No\n";
  out += "Status:          Up\n";
  out += "VBoxNetworkName: HostInterfaceNetworking-eth0\n";
}

void list_media(CONTEXT& ctx, const std::string& type, std::string& out) {
  for (const auto& medium : ctx.registry.media) {
    // The type must be the registry's own word, "hdd", "dvd" or "floppy", not the plural used on
    // the command line.
    if (medium.type != type) continue;
    out += "UUID:           " + medium.uuid + "\n";
    // Judged at the moment of the query by whether the file exists, so deleting a medium's file
    // shows up here without any change to the registry.
    out += "State:          " + std::string(file_exists(medium.path) ? "created" : "inaccessible") + "\n";
    out += "Location:       " + medium.path + "\n\n";
  }
}

void list_vms(CONTEXT& ctx, bool running_only, std::string& out) {
  for (const auto& path : ctx.registry.machines) {
    MACHINE m;
    // A registered file that is gone or unreadable is left out of the list, so one bad entry does
    // not hide the other VMs.
    if (!load_machine(path, m)) continue;
    // A query can write: when the VM's process has died, the corrected state is stored before the
    // filter below looks at it, so a dead VM is not listed as running.
    if (settle_dead_process(ctx.home, m)) save_machine(m);
    // What counts as running is decided by state_has_process, not by comparing the state with
    // "running".
    if (!running_only || state_has_process(m.state)) {
      out += "\"" + m.name + "\" {" + m.uuid + "}\n";
    }
  }
}

}  // namespace

int cmd_showvminfo(CONTEXT& ctx) {
  CALL& call = ctx.call;
  bool machine_readable_wanted = false;
  OPTIONS options(call, 2);
  std::string word;
  while (options.next(word)) {
    if (word == "--machinereadable") {
      machine_readable_wanted = true;
    } else if (word != "--details") {
      return options.unknown(word);
    }
  }
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  if (machine_readable_wanted) {
    machine_readable(m, call.out);
  } else {
    human_readable(m, call.out);
  }
  return 0;
}

int cmd_list(CONTEXT& ctx) {
  CALL& call = ctx.call;
  std::string what;
  for (size_t i = 1; i < call.args.size(); ++i) {
    // Words starting with a dash are ignored, and of several others the last one wins. With none
    // at all, what stays empty and ends in the syntax error below.
    if (!starts_with(call.args[i], "-")) what = call.args[i];
  }
  std::string& out = call.out;
  if (what == "vms") {
    list_vms(ctx, false, out);
  } else if (what == "runningvms") {
    list_vms(ctx, true, out);
  } else if (what == "hdds") {
    list_media(ctx, "hdd", out);
  } else if (what == "dvds") {
    list_media(ctx, "dvd", out);
  } else if (what == "floppies") {
    list_media(ctx, "floppy", out);
  } else if (what == "hostinfo") {
    list_hostinfo(out);
  } else if (what == "systemproperties") {
    list_systemproperties(ctx, out);
  } else if (what == "extpacks") {
    list_extpacks(ctx, out);
  } else if (what == "bridgedifs") {
    list_bridgedifs(ctx, out);
  } else {
    return syntax_error(call, "Invalid list subcommand '" + what + "'");
  }
  return 0;
}

}  // namespace vbsim
