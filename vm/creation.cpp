// Getting the VM known to VirtualBox: registering the machine file an earlier
// run left in the slot, clearing away a VM that still holds this job's disk,
// or creating and configuring a new VM from the job description.
#include <cctype>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/floppy_io.h"
#include "driver/wrapper_log.h"
#include "records/init_data.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/mfile_digest_net.h"
#include "vm/vbm_output.h"
#include "vm/vbox_vm.h"

using vboxmanage::vbm_quote;

namespace {

// Accepts digits only: "4" passes, while an empty text, "-1", "2.0" and " 4" do not. build_vm
// relies on this before the CPU count goes into a command line without quotes.
bool is_decimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // isdigit is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast.
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `verb` and the quoted target VM, ready for its options.
std::string vm_command(const VBOX_BASE& vm, const char* verb) {
  // The trailing blank lets callers append options directly: for a VM named vm1, "modifyvm" gives
  // modifyvm "vm1" followed by a blank.
  return std::string(verb) + " " + vbm_quote(vm.target_vm) + " ";
}

// "--medium" with a file of the slot directory.
std::string slot_medium(const std::string& slot_dir, const std::string& file) {
  return "--medium " + vbm_quote(slot_dir + "/" + file) + " ";
}

// The output is dropped, so callers see only the result code. `checked` is passed for both error
// logging and the retrying of ordinary failures; with false, a failed step is not logged as an
// error and is repeated only for the session-lock and service codes.
int run(VBOX_BASE& vm, std::string command, const char* item, bool checked = true) {
  std::string output;
  return vm.vbm_popen(command, output, item, checked, checked);
}

// For steps whose log line is fixed text. Steps that show a value in their message call
// wrapper_log themselves and then run.
int run_step(VBOX_BASE& vm, const char* log_line, std::string command, const char* item) {
  wrapper_log("%s", log_line);
  return run(vm, command, item);
}

// The parts of a VM this program never uses stay off; failures do not matter.
void disable_unused_devices(VBOX_BASE& vm) {
  static const struct {
    const char* log_line;
    const char* options;
    const char* item;
  } devices[] = {
      {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
  };
  // Each row is a command of its own, so an option that the installed VirtualBox rejects does not
  // keep the other devices from being switched off.
  for (const auto& device : devices) {
    wrapper_log("%s", device.log_line);
    run(vm, vm_command(vm, "modifyvm") + device.options, device.item, false);
  }
}

bool client_later_than_7_2_16(const APP_INIT_DATA& aid) {
  return VERSION_NUMBER{aid.major_version, aid.minor_version, aid.release}.later_than({7, 2, 16});
}

// Hardware acceleration must be off on hosts without VT-x/AMD-V, inside
// another hypervisor, after it failed before, and with old clients running a
// single CPU. A 64-bit guest cannot run without it.
int decide_acceleration(VBOX_BASE& vm, const APP_INIT_DATA& aid) {
  // Each note is one reason to switch acceleration off, so a non-empty list is enough to decide
  // it. The checks below can only add reasons, not take one back.
  std::vector<std::string> notes = vboxmanage::acceleration_off_notes(aid.host_info.p_features);
  for (const std::string& note : notes) wrapper_log("%s", note.c_str());
  bool off = !notes.empty();
  // Later clients are judged by the failure flag they send; for the others a CPU count of exactly
  // "1" is taken as the sign of the fallback configuration.
  if (client_later_than_7_2_16(aid)) {
    if (aid.vm_extensions_disabled) {
      wrapper_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration support.");
      off = true;
    }
  } else if (vm.cpu_count_text == "1") {
    wrapper_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.");
    wrapper_log("NOTE: Upgrading to ZEMLO 7.2.16 or better may re-enable hardware acceleration.");
    off = true;
  }
  // With no reason against acceleration no command is issued, and the VM keeps the setting
  // createvm gave it.
  if (!off) return 0;
  // Refused here with a clear log entry instead of letting a guest that needs acceleration go on
  // without it. The error ends configure_vm before any storage is added.
  if (contains(vm.os_name, "_64")) {
    wrapper_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.");
    return ERR_INVALID_PARAM;
  }
  wrapper_log("Disabling hardware acceleration support for virtualization.");
  return run(vm, vm_command(vm, "modifyvm") + "--hwvirtex off ", "VT-x/AMD-V support");
}

// Both modes are set with the cable unplugged, and only the last step plugs it in, when the job
// wants network access. A failure on the way therefore leaves the guest disconnected.
int configure_network(vboxmanage::VBOX_VM& vm) {
  int result;
  if (vm.network_bridged_mode) {
    result =
        run_step(vm, "Setting Network Configuration for Bridged Mode.",
                 vm_command(vm, "modifyvm") + "--nic1 bridged --cableconnected1 off ", "set bridged mode");
    if (result) return result;
    std::string adapter;
    (void)vm.find_bridge_adapter(adapter);
    wrapper_log("Setting Bridged Interface. (%s)", adapter.c_str());
    result = run(vm, vm_command(vm, "modifyvm") + "--bridgeadapter1 " + vbm_quote(adapter) + " ",
                 "set bridged interface");
  } else {
    result = run_step(vm, "Setting Network Configuration for NAT.",
                      vm_command(vm, "modifyvm") + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                      "set nat mode");
  }
  if (result) return result;
  if (vm.enable_network) {
    return run_step(vm, "Enabling VM Network Access.", vm_command(vm, "modifyvm") + "--cableconnected1 on ",
                    "enable network");
  }
  return run_step(vm, "Disabling VM Network Access.", vm_command(vm, "modifyvm") + "--cableconnected1 off ",
                  "disable network");
}

int add_disk_controller(vboxmanage::VBOX_VM& vm) {
  const std::string& type = vm.vm_disk_controller_type;
  std::string command = vm_command(vm, "storagectl") + "--name " + vbm_quote(DISK_CONTROLLER) + " --add " +
                        vbm_quote(type) + " --controller " + vbm_quote(vm.vm_disk_controller_model) + " ";
  // The comparisons take the all-lower and all-upper spellings only. Any other type, such as
  // "ide", gets neither of the extra options and keeps VirtualBox's defaults.
  if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
      type == "SAS") {
    command += "--hostiocache off ";
  }
  if (type == "sata" || type == "SATA") {
    // Three ports are the most attach_media uses (0, 1 and 2). The option's name depends on the
    // VirtualBox version.
    command += vm.vbox_version.has_port_count_option() ? "--portcount 3" : "--sataportcount 3";
  }
  return run_step(vm, "Adding storage controller(s) to VM.", command, "add storage controller (fixed disk)");
}

// Port layout on the disk controller: with an ISO image, port 0 holds the ISO, port 1 the cache
// disk and port 2 the Guest Additions; without one, port 0 holds the disk image and port 1 the
// Guest Additions. The count given in add_disk_controller has to cover the highest port used here.
int attach_media(vboxmanage::VBOX_VM& vm, const std::string& slot_dir) {
  const std::string attach =
      vm_command(vm, "storageattach") + "--storagectl " + vbm_quote(DISK_CONTROLLER) + " ";
  // Built even when the path is empty, but used only behind a check that it is not.
  const std::string additions = "--type dvddrive --medium " + vbm_quote(vm.additions_iso_path) + " ";
  int result;
  if (vm.enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", vm.iso_image_file.c_str());
    result =
        run(vm, attach + "--port 0 --device 0 --type dvddrive " + slot_medium(slot_dir, vm.iso_image_file),
            "storage attach (ISO 9660 image)");
    if (result) return result;
    if (!vm.additions_iso_path.empty()) {
      result =
          run_step(vm, "Adding VirtualBox Guest Additions to VM.",
                   attach + "--port 2 --device 0 " + additions, "storage attach (guest additions image)");
      if (result) return result;
    }
    if (vm.enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", vm.cache_disk_file.c_str());
      result = run(vm,
                   attach + "--port 1 --device 0 --type hdd --setuuid \"\" " +
                       slot_medium(slot_dir, vm.cache_disk_file),
                   "storage attach (cached disk)");
    }
    // Either the code of the cache disk step or, when there is no cache disk, the 0 left by the
    // step before it.
    return result;
  }
  wrapper_log("Adding virtual disk drive to VM. (%s)", vm.disk_image_file.c_str());
  result = run(vm,
               attach + "--port 0 --device 0 --type hdd --setuuid \"\" " +
                   slot_medium(slot_dir, vm.disk_image_file),
               "storage attach (fixed disk)");
  // Returns the failure, or 0 when the disk is attached and there are no Guest Additions to add.
  if (result || vm.additions_iso_path.empty()) return result;
  return run_step(vm, "Adding VirtualBox Guest Additions to VM.", attach + "--port 1 --device 0 " + additions,
                  "storage attach (guest additions image)");
}

int attach_floppy(vboxmanage::VBOX_VM& vm, const std::string& slot_dir) {
  // The VM object owns the channel through a raw pointer. Deleting the old one first keeps a
  // repeated call from leaking it, and deleting a null pointer does nothing.
  delete vm.floppy_channel;
  vm.floppy_channel = new FloppyIO::FloppyIO(vm.floppy_image_file.c_str());
  // The image has to be there before storageattach names it, so the attach is not tried after a
  // failure. The channel object stays in place with its error, so a non-null pointer alone does
  // not mean a usable floppy.
  if (!vm.floppy_channel->ready()) {
    wrapper_log("Creating virtual floppy image failed.");
    wrapper_log("Error Code '%d' Error Message '%s'", vm.floppy_channel->error_code,
                vm.floppy_channel->error_message.c_str());
    return ERR_FWRITE;
  }
  return run_step(vm, "Adding virtual floppy disk drive to VM.",
                  vm_command(vm, "storageattach") + "--storagectl " + vbm_quote(FLOPPY_CONTROLLER) +
                      " --port 0 --device 0 " + slot_medium(slot_dir, vm.floppy_image_file),
                  "storage attach (floppy disk)");
}

int forward_ports(vboxmanage::VBOX_VM& vm) {
  // A guest port of 0 means no single port was asked for; the rules already in port_forwards are
  // still applied below.
  if (vm.pf_guest_port) {
    if (!vm.pf_host_port) {
      int port = 0;
      int result = find_free_port(false, port);
      if (result) return result;
      // Stored in the VM object so that other code can learn which port was picked, and so that a
      // further call keeps it instead of choosing another.
      vm.pf_host_port = port;
    }
    VBOX_PORT_FORWARD rule;
    rule.host_port = vm.pf_host_port;
    rule.guest_port = vm.pf_guest_port;
    // Joining the list lets one loop set up this rule together with those already there.
    vm.port_forwards.push_back(rule);
  }
  for (const VBOX_PORT_FORWARD& rule : vm.port_forwards) {
    wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
    char text[128];
    snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1", rule.host_port,
             rule.guest_port);
    int result = run(vm, vm_command(vm, "modifyvm") + "--natpf1 " + vbm_quote(text) + " ",
                     "add updated port forwarding rule");
    if (result) return result;
  }
  return 0;
}

int enable_remote_desktop(vboxmanage::VBOX_VM& vm) {
  wrapper_log("Enabling remote desktop for VM.");
  if (!vm.has_extension_pack()) {
    wrapper_log("Required extension pack not installed, remote desktop not enabled.");
    // A missing extension pack is not a failure: the VM is set up without remote desktop, and
    // desktop_port keeps its earlier value.
    return 0;
  }
  int port = 0;
  int result = find_free_port(false, port);
  if (result) return result;
  // Recorded before the command runs, so a set desktop_port does not prove that the command
  // succeeded.
  vm.desktop_port = static_cast<uint32_t>(port);
  return run(vm,
             vm_command(vm, "modifyvm") +
                 "--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
                 std::to_string(port) + " ",
             "remote desktop");
}

// The steps of build_vm after the VM exists, in order; each ends it on failure.
int configure_vm(vboxmanage::VBOX_VM& vm, const APP_INIT_DATA& aid, const std::string& slot_dir) {
  // The description does not affect how the VM runs, so the step is unchecked and its result
  // ignored.
  run(vm, vm_command(vm, "modifyvm") + "--description " + vbm_quote(vm.machine_description) + " ",
      "modifydescription", false);
  // Well defined only because build_vm has already refused sizes that are not finite, negative or
  // above INT_MAX. A fraction is cut off: 2048.7 becomes 2048.
  int memory = static_cast<int>(vm.memory_size_mb);
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  int result = run(vm, vm_command(vm, "modifyvm") + "--memory " + std::to_string(memory) + " ", "modifymem");
  if (result) return result;
  wrapper_log("Setting CPU Count for VM. (%s)", vm.cpu_count_text.c_str());
  result = run(vm, vm_command(vm, "modifyvm") + "--cpus " + vm.cpu_count_text + " ", "modifycpu");
  if (result) return result;
  result = run_step(vm, "Setting Chipset Options for VM.",
                    vm_command(vm, "modifyvm") + "--acpi on --ioapic on ", "modifychipset");
  if (result) return result;
  // One order serves both setups: a disk image boots as the first choice, and an ISO image is
  // reached as the second when no disk can boot.
  result = run_step(vm, "Setting Boot Options for VM.",
                    vm_command(vm, "modifyvm") + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                    "modifyboot");
  if (result) return result;
  if ((result = configure_network(vm))) return result;
  disable_unused_devices(vm);
  if ((result = decide_acceleration(vm, aid))) return result;
  // Controllers come before media, because attach_media and attach_floppy name the controller they
  // attach to and the command fails if it is missing.
  if ((result = add_disk_controller(vm))) return result;
  if (vm.enable_floppyio) {
    result =
        run(vm, vm_command(vm, "storagectl") + "--name " + vbm_quote(FLOPPY_CONTROLLER) + " --add floppy ",
            "add storage controller (floppy)");
    if (result) return result;
  }
  if ((result = attach_media(vm, slot_dir))) return result;
  if (vm.enable_floppyio && (result = attach_floppy(vm, slot_dir))) return result;
  if (vm.vbox_version.has_bandwidth_groups()) {
    // The group is named after the VM, vm1_net for a VM named vm1; code that changes the limit
    // later has to use the same name.
    result = run_step(vm, "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)",
                      vm_command(vm, "bandwidthctl") + "add " + vbm_quote(vm.target_vm + "_net") +
                          " --type network --limit 1024G ",
                      "network throttle group (add)");
    if (result) return result;
  }
  if (vm.enable_network && (result = forward_ports(vm))) return result;
  if (vm.enable_remotedesktop && (result = enable_remote_desktop(vm))) return result;
  if (!vm.enable_shared_directory) return 0;
  // Here the word "add" stands before the VM's name, unlike in bandwidthctl, so the command is put
  // together by hand. The guest sees the slot's "shared" directory under the share name "shared".
  return run_step(vm, "Enabling shared directory for VM.",
                  "sharedfolder add " + vbm_quote(vm.target_vm) + " --name \"shared\" --hostpath " +
                      vbm_quote(slot_dir + "/shared"),
                  "enable shared dir");
}

// The UUID of the VM that uses the disk `file`, from its "showhdinfo".
// 0 with `uuid` empty when no VM uses it; the command's code on failure.
int disk_user(VBOX_BASE& vm, const std::string& slot_dir, const std::string& file, std::string& uuid) {
  std::string command = "showhdinfo " + vbm_quote(slot_dir + "/" + file) + " ";
  std::string output;
  int result = vm.vbm_popen(command, output, "get HDD info");
  // Cleared before the failure check, so a caller that asks about a second disk cannot mistake an
  // old UUID for its answer.
  uuid.clear();
  if (result) return result;
  uuid = vboxmanage::disk_user_uuid(output);
  return 0;
}

bool disk_known(VBOX_BASE& vm, const std::string& slot_dir, const std::string& file) {
  std::string command = "showhdinfo " + vbm_quote(slot_dir + "/" + file) + " ";
  std::string output;
  // Run without error logging or ordinary retries, since a disk VirtualBox does not know is an
  // expected answer here.
  int result = vm.vbm_popen(command, output, "hdd registration", false, false);
  // The result code comes only from a "(0x...)" marker or the RPC text in the output, so an error
  // printed without either gives 0. The message texts are therefore searched as well.
  return result == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
         !contains(output, "VBOX_E_OBJECT_NOT_FOUND") && !contains(output, "does not match the value");
}

// Closing a medium takes it out of VirtualBox's registry and leaves the file on disk. The result
// is ignored because the medium may not be registered at all.
void close_medium(VBOX_BASE& vm, const char* kind, const std::string& path, const char* item,
                  bool retry_failures) {
  std::string command = std::string("closemedium ") + kind + " " + vbm_quote(path) + " ";
  std::string output;
  (void)vm.vbm_popen(command, output, item, false, retry_failures);
}

}  // namespace

// Plain substring search in the host's CPU feature list; both reasons can apply at once. "fpu vmx"
// gives no note, "fpu vmx hypervisor" gives one, "fpu hypervisor" gives two, and an empty list
// counts as no extensions detected.
std::vector<std::string> vboxmanage::acceleration_off_notes(const std::string& features) {
  std::vector<std::string> notes;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    notes.push_back(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.");
  }
  if (contains(features, "hypervisor")) {
    notes.push_back("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
  }
  return notes;
}

bool VBOX_BASE::machine_file_exists() {
  std::string slot_dir;
  current_directory(slot_dir);
  // The layout createvm produces under the base folder build_vm gives it: slot directory /slots/3
  // and machine vm1 give /slots/3/vm1/vm1.vbox. attach_existing_vm registers the same path, so the
  // three must change together.
  std::string path = slot_dir + "/" + machine_name + "/" + machine_name + ".vbox";
  return file_exists(path.c_str());
}

void vboxmanage::VBOX_VM::remove_incomplete_settings() {
  std::string slot_dir;
  current_directory(slot_dir);
  (void)delete_file((slot_dir + "/" + machine_name + "/" + machine_name + ".vbox").c_str());
}

int vboxmanage::VBOX_VM::attach_existing_vm() {
  wrapper_log("Register VM. (%s, slot#%d)", machine_name.c_str(), client_slot());
  // Commands address the VM through target_vm, which may still hold a UUID set by remove_stale_vm,
  // so it is set back to the machine's own name.
  target_vm = machine_name;
  std::string slot_dir;
  current_directory(slot_dir);
  std::string command =
      "registervm " + vbm_quote(slot_dir + "/" + target_vm + "/" + target_vm + ".vbox") + " ";
  std::string output;
  return vbm_popen(command, output, "register");
}

bool vboxmanage::VBOX_VM::check_disk_registered() {
  std::string slot_dir;
  current_directory(slot_dir);
  // One known disk is enough, so the cache disk is asked about only when the main image is unknown
  // and the job uses both an ISO image and a cache disk.
  if (disk_known(*this, slot_dir, disk_image_file)) return true;
  if (enable_isocontextualization && enable_cache_disk) return disk_known(*this, slot_dir, cache_disk_file);
  return false;
}

int vboxmanage::VBOX_VM::remove_stale_vm() {
  std::string slot_dir;
  current_directory(slot_dir);
  std::string uuid;
  int result = disk_user(*this, slot_dir, disk_image_file, uuid);
  if (result) return result;
  if (uuid.empty() && enable_isocontextualization && enable_cache_disk) {
    result = disk_user(*this, slot_dir, cache_disk_file, uuid);
    if (result || uuid.empty()) return result;
  }
  if (!uuid.empty()) {
    // The VM holding the disk may have any name, so it is addressed by UUID, which VBoxManage
    // accepts in place of a name. target_vm keeps the UUID until attach_existing_vm or build_vm
    // sets it again.
    target_vm = uuid;
    return remove_vm(false);
  }
  // A disk that no VM uses can still be in VirtualBox's media registry and get in the way of
  // attaching a new file at the same path.
  close_medium(*this, "disk", slot_dir + "/" + disk_image_file, "remove virtual disk", false);
  if (enable_floppyio) {
    close_medium(*this, "floppy", slot_dir + "/" + floppy_image_file, "remove virtual floppy disk", false);
  }
  if (enable_isocontextualization) {
    close_medium(*this, "dvd", slot_dir + "/" + iso_image_file, "remove virtual ISO 9660 disk", true);
    if (enable_cache_disk) {
      close_medium(*this, "disk", slot_dir + "/" + cache_disk_file, "remove virtual cache disk", true);
    }
  }
  return 0;
}

int vboxmanage::VBOX_VM::build_vm() {
  APP_INIT_DATA aid;
  // Works on a copy, and falls back to a default-constructed record when there is no init data.
  if (init_data) aid = *init_data;
  wrapper_log("Create VM. (%s, slot#%d)", machine_name.c_str(), aid.slot);
  target_vm = machine_name;
  // The count goes into the command line unquoted, so it must be a number.
  if (!is_decimal(cpu_count_text)) {
    // This check and the memory check come before the first command, so a bad job description is
    // refused without leaving a half-made VM behind.
    wrapper_log("ERROR: Invalid CPU count '%s'.", cpu_count_text.c_str());
    return ERR_INVALID_PARAM;
  }
  // The size is given to VirtualBox as an int (and converting a larger
  // double to int is undefined).
  if (!is_finite(memory_size_mb) || memory_size_mb < 0 || memory_size_mb > INT_MAX) {
    wrapper_log("ERROR: Invalid memory size %g MB.", memory_size_mb);
    return ERR_INVALID_PARAM;
  }
  std::string slot_dir;
  current_directory(slot_dir);
  // PIIX4 is an IDE controller with two ports, while the ISO layout in attach_media can reach port
  // 2. The new type and model are stored in the VM object, where add_disk_controller reads them.
  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    wrapper_log("Updating drive controller type and model for desired configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }
  // Registering at creation is what lets the later modifyvm and storage commands find the VM by
  // name.
  int result = run(*this,
                   "createvm --name " + vbm_quote(target_vm) + " --basefolder " + vbm_quote(slot_dir) +
                       " --ostype " + vbm_quote(os_name) + " --register",
                   "create");
  if (result) return result;
  // The VM is registered from here on, so a failure returned by configure_vm leaves it known to
  // VirtualBox with the steps done so far.
  return configure_vm(*this, aid, slot_dir);
}
