// Machine commands: --version, createvm, registervm, unregistervm, modifyvm.
#include <unistd.h>

#include <cstdlib>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/qemu_vm.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// Creates, registers, changes and removes machine files and the registry entries that point to
// them. Options for modifyvm run through one table: find_setting picks the row,
// check_change_allowed compares it with the VM's state, and read_setting takes and checks the
// value, which lands in the settings map under the row's key. Commands work on a MACHINE in memory
// and store it with save_vm; changes to the registry stay in memory until save_registry_now, which
// the commands call as their last step before reporting. New machines get their settings from a
// second table of defaults that covers the same keys.
enum class KIND { NUMBER, ON_OFF, CHOICE, TEXT, PORT_PAIR };

// One row ties a command-line option to the settings key it writes. Several options may share a
// key, as --audio and --audio-driver do; whichever comes last on the command line decides the
// value.
struct SETTING_OPTION {
  const char* option;
  const char* key;
  KIND kind;
  long low, high;  // NUMBER
  const char* choices;  // CHOICE: blank-separated
  bool at_runtime;  // may change while the VM process runs
};

// A new setting needs a row here and a default in kDefaults, else machines created later lack the
// key until it is set. Rows with the same key must agree in kind and choices, or the two spellings
// would accept different values.
const SETTING_OPTION kSettings[] = {
    {"--memory", "memory", KIND::NUMBER, 4, 2097152, "", false},
    {"--cpus", "cpus", KIND::NUMBER, 1, 32, "", false},
    {"--cpuexecutioncap", "cpuexecutioncap", KIND::NUMBER, 1, 100, "", false},
    {"--acpi", "acpi", KIND::ON_OFF, 0, 0, "", false},
    {"--ioapic", "ioapic", KIND::ON_OFF, 0, 0, "", false},
    {"--hwvirtex", "hwvirtex", KIND::ON_OFF, 0, 0, "", false},
    {"--usb", "usb", KIND::ON_OFF, 0, 0, "", false},
    {"--vrde", "vrde", KIND::ON_OFF, 0, 0, "", false},
    {"--natdnsproxy1", "natdnsproxy1", KIND::ON_OFF, 0, 0, "", false},
    {"--cableconnected1", "cableconnected1", KIND::ON_OFF, 0, 0, "", true},
    {"--nicspeed1", "nicspeed1", KIND::NUMBER, 0, 100000000, "", true},
    {"--boot1", "boot1", KIND::CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"--boot2", "boot2", KIND::CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"--boot3", "boot3", KIND::CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"--boot4", "boot4", KIND::CHOICE, 0, 0, "none floppy dvd disk net", false},
    {"--nic1", "nic1", KIND::CHOICE, 0, 0, "none null nat bridged intnet hostonly natnetwork generic", false},
    {"--bridgeadapter1", "bridgeadapter1", KIND::TEXT, 0, 0, "", false},
    {"--uart1", "uart1", KIND::PORT_PAIR, 0, 0, "", false},
    {"--uart2", "uart2", KIND::PORT_PAIR, 0, 0, "", false},
    {"--lpt1", "lpt1", KIND::PORT_PAIR, 0, 0, "", false},
    {"--lpt2", "lpt2", KIND::PORT_PAIR, 0, 0, "", false},
    {"--audio", "audio", KIND::CHOICE, 0, 0, "none null default pulse alsa oss", false},
    {"--audio-driver", "audio", KIND::CHOICE, 0, 0, "none null default pulse alsa oss", false},
    {"--clipboard", "clipboard", KIND::CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional", false},
    {"--clipboard-mode", "clipboard", KIND::CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional",
     false},
    {"--draganddrop", "draganddrop", KIND::CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional",
     false},
    {"--drag-and-drop", "draganddrop", KIND::CHOICE, 0, 0, "disabled hosttoguest guesttohost bidirectional",
     false},
    {"--vrdeextpack", "vrdeextpack", KIND::TEXT, 0, 0, "", false},
    {"--vrdeauthlibrary", "vrdeauthlibrary", KIND::TEXT, 0, 0, "", false},
    {"--vrdeauthtype", "vrdeauthtype", KIND::CHOICE, 0, 0, "null external guest", false},
    {"--vrdeport", "vrdeport", KIND::TEXT, 0, 0, "", false},
};

// Matches the whole option, without abbreviations. The pointer leads into the constant table, so
// it stays valid and nobody frees it.
const SETTING_OPTION* find_setting(const std::string& option) {
  for (const auto& s : kSettings) {
    if (option == s.option) return &s;
  }
  return nullptr;
}

bool in_choices(const std::string& choices, const std::string& value) {
  // Blanks on both sides make only whole words match: "nul" is not found in "none null nat",
  // though it is part of a word. A value with a blank inside is refused first, because "null nat"
  // would otherwise match as two neighbouring words.
  std::string padded = " " + std::string(choices) + " ";
  return !value.empty() && value.find(' ') == std::string::npos &&
         padded.find(" " + value + " ") != std::string::npos;
}

int read_setting(OPTIONS& options, CALL& call, const SETTING_OPTION& s, std::string& value) {
  long number = 0;
  switch (s.kind) {
    case KIND::NUMBER:
      // The number is parsed and written back as text, so the settings hold it in one plain form.
      if (int r = options.number(s.option, s.low, s.high, number)) return r;
      value = std::to_string(number);
      return 0;
    case KIND::ON_OFF:
      if (int r = options.value(s.option, value)) return r;
      return on_off(call, s.option, value);
    case KIND::CHOICE:
      if (int r = options.value(s.option, value)) return r;
      if (in_choices(s.choices, value)) return 0;
      return syntax_error(call, "Invalid " + std::string(s.option) + " argument '" + value + "'");
    // Free text is stored as given; no range or list is applied to it.
    case KIND::TEXT: return options.value(s.option, value);
    case KIND::PORT_PAIR: {
      // "off", or an I/O base and an IRQ as two arguments.
      if (int r = options.value(s.option, value)) return r;
      if (value == "off") return 0;
      std::string irq;
      // The second argument is read only when the first is not "off", so "off" must not be
      // followed by an IRQ. The arguments 0x3F8 and 4 are stored as the single text "0x3F8 4".
      if (int r = options.value(s.option, irq)) return r;
      value += " " + irq;
      return 0;
    }
  }
  // Reached only by a kind without a case above; a new kind needs its own case, or its option
  // would be accepted without its value being read.
  return 0;
}

bool valid_port(const std::string& text) {
  long port = 0;
  // Port 0 is refused, so a rule has to name real ports on both sides.
  return parse_long(text, port) && port >= 1 && port <= 65535;
}

int add_port_rule(CALL& call, MACHINE& m, const std::string& rule) {
  std::vector<std::string> f;
  // The fields are name, protocol, host IP, host port, guest IP and guest port. The split is
  // tested first because the other tests index into its result. Both IP fields may be empty and
  // are not checked here.
  if (!split_rule(rule, f) || (f[1] != "tcp" && f[1] != "udp") || !valid_port(f[3]) || !valid_port(f[5])) {
    return syntax_error(call, "Invalid NAT port forwarding rule '" + rule + "'");
  }
  // A rule without a name gets one built from protocol and ports, so it can be deleted later:
  // ",tcp,,2222,,22" becomes "tcp_2222_22".
  if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
  for (const auto& existing : m.port_rules) {
    std::vector<std::string> e;
    split_rule(existing, e);
    if (e[0] == f[0]) {
      return call.fail(NS_ERROR_INVALID_ARG, "A NAT rule of this name already exists",
                       "AddRedirect(" + f[0] + ")");
    }
    if (e[1] == f[1] && e[2] == f[2] && e[3] == f[3]) {
      return call.fail(NS_ERROR_INVALID_ARG, "A NAT rule for this host port and this host IP already exists",
                       "AddRedirect(" + f[0] + ")");
    }
  }
  // Joined again from the fields, not stored as typed, so that a generated name becomes part of
  // the rule.
  m.port_rules.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
  return 0;
}

int delete_port_rule(CALL& call, MACHINE& m, const std::string& name) {
  for (auto it = m.port_rules.begin(); it != m.port_rules.end(); ++it) {
    std::vector<std::string> f;
    split_rule(*it, f);
    if (f[0] == name) {
      // Erasing invalidates the iterator, so the loop must be left at once; names are kept unique
      // by add_port_rule, so one hit is enough.
      m.port_rules.erase(it);
      return 0;
    }
  }
  return call.fail(NS_ERROR_INVALID_ARG, "A NAT rule named '" + name + "' does not exist",
                   "RemoveRedirect(" + name + ")");
}

int check_change_allowed(CALL& call, const MACHINE& m, bool at_runtime) {
  // While a process exists, only options marked for runtime get through; for the others, and for a
  // VM without a process, require_mutable decides.
  if (at_runtime && state_has_process(m.state)) return 0;
  return require_mutable(call, m);
}

int apply_natpf(OPTIONS& options, CALL& call, MACHINE& m) {
  std::string rule;
  if (int r = options.value("--natpf1", rule)) return r;
  // The word "delete" takes a second argument, the rule's name, as in "--natpf1 delete web"; any
  // other value is itself the rule to add.
  if (rule != "delete") return add_port_rule(call, m, rule);
  std::string name;
  if (int r = options.value("--natpf1", name)) return r;
  return delete_port_rule(call, m, name);
}

int apply_modify_option(OPTIONS& options, CALL& call, MACHINE& m, const std::string& word) {
  if (word == "--natpf1") {
    // Port rules may change while the VM runs.
    if (int r = check_change_allowed(call, m, true)) return r;
    return apply_natpf(options, call, m);
  }
  if (word == "--description" || word == "--ostype") {
    // The description may change at runtime, the guest type may not.
    if (int r = check_change_allowed(call, m, word == "--description")) return r;
    return options.value(word, word == "--description" ? m.description : m.ostype);
  }
  const SETTING_OPTION* s = find_setting(word);
  if (!s) return options.unknown(word);
  // Checked before the value is read, so a VM in the wrong state is reported even if the value is
  // wrong as well.
  if (int r = check_change_allowed(call, m, s->at_runtime)) return r;
  std::string value;
  if (int r = read_setting(options, call, *s, value)) return r;
  m.settings[s->key] = value;
  return 0;
}

// The keys match those the option table can write, so a new machine has a value for each of them
// and showvminfo prints no accidental blanks. The values are copied at creation; changing one here
// does not touch existing machines.
const std::pair<const char*, const char*> kDefaults[] = {
    {"memory", "128"},
    {"cpus", "1"},
    {"cpuexecutioncap", "100"},
    {"acpi", "on"},
    {"ioapic", "off"},
    {"hwvirtex", "on"},
    {"usb", "off"},
    {"vrde", "off"},
    {"natdnsproxy1", "off"},
    {"cableconnected1", "on"},
    {"nicspeed1", "0"},
    {"boot1", "floppy"},
    {"boot2", "dvd"},
    {"boot3", "disk"},
    {"boot4", "none"},
    {"nic1", "nat"},
    {"bridgeadapter1", ""},
    {"uart1", "off"},
    {"uart2", "off"},
    {"lpt1", "off"},
    {"lpt2", "off"},
    {"audio", "pulse"},
    {"clipboard", "disabled"},
    {"draganddrop", "disabled"},
    {"vrdeextpack", ""},
    {"vrdeauthlibrary", "default"},
    {"vrdeauthtype", "null"},
    {"vrdeport", "3389"},
};

std::string default_base_folder() {
  const char* home = getenv("HOME");
  // An empty HOME counts as unset; otherwise the folder would end up directly under the root.
  return std::string(home && *home ? home : "/tmp") + "/VirtualBox VMs";
}

bool name_taken(CONTEXT& ctx, const MACHINE& m) {
  for (const auto& other : registered_machines(ctx)) {
    // Either one is enough for a clash, since commands accept a VM by name or by UUID.
    if (other.name == m.name || other.uuid == m.uuid) return true;
  }
  return false;
}

// Registers the media a machine file names that the registry lacks.
void register_attached_media(CONTEXT& ctx, const MACHINE& m) {
  for (const auto& a : m.attachments) {
    // Skips empty drives, media the registry already has, and files that are gone, so registering
    // the same machine again adds no duplicates.
    if (a.medium_uuid.empty() || find_medium(ctx.registry, a.medium_uuid) || !file_exists(a.path)) {
      continue;
    }
    // The attachment's "fdd" is the registry's "floppy"; whatever is neither a hard disk nor a
    // floppy is listed as a DVD.
    std::string type = a.type == "hdd" ? "hdd" : a.type == "fdd" ? "floppy" : "dvd";
    ctx.registry.media.push_back({a.medium_uuid, a.path, type});
  }
}

// unregistervm --delete removes the hard disks still attached unless
// another registered VM uses them, as VirtualBox does.
void delete_attached_disks(CONTEXT& ctx, const MACHINE& m) {
  for (const auto& a : m.attachments) {
    if (a.type != "hdd") continue;
    MACHINE other;
    // The caller has already taken this VM out of the registry, so it does not count as a user of
    // its own disk. Calling this before that step would keep each disk.
    if (medium_user(ctx, a.medium_uuid, other)) continue;
    unlink(a.path.c_str());
    for (auto it = ctx.registry.media.begin(); it != ctx.registry.media.end(); ++it) {
      if (it->uuid == a.medium_uuid) {
        ctx.registry.media.erase(it);
        // The iterator is no longer valid after the erase, and a UUID stands for one medium.
        break;
      }
    }
  }
}

// Adds a machine file to the registry once; an entry left behind by a
// machine file that was removed without unregistervm gives way.
void register_machine_file(CONTEXT& ctx, const std::string& path) {
  std::vector<std::string> kept;
  for (const auto& entry : ctx.registry.machines) {
    // Dropping an equal path before appending keeps it from appearing twice; the machine moves to
    // the end of the list.
    if (entry != path) kept.push_back(entry);
  }
  kept.push_back(path);
  ctx.registry.machines = kept;
}

void delete_machine_files(const MACHINE& m) {
  std::string folder = machine_folder(m);
  // Failures are ignored throughout: a folder or file that was never made is no reason to stop the
  // removal.
  unlink(m.file.c_str());
  remove_tree(folder + "/Logs");
  remove_tree(folder + "/Snapshots");
  remove_tree(qemu_folder(m));
  unlink(live_file_path(m).c_str());
  rmdir(folder.c_str());  // only when nothing else is left in it
}

}  // namespace

int cmd_version(CONTEXT& ctx) {
  // The version text comes from the fault settings, so a test can make the program pose as another
  // release.
  ctx.call.out += ctx.faults.version + "\n";
  return 0;
}

int cmd_createvm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  MACHINE m;
  std::string base = default_base_folder();
  bool do_register = false;
  // Parsing starts at argument 1, because this command takes no VM name in front of its options as
  // the others do.
  OPTIONS options(call, 1);
  std::string word;
  while (options.next(word)) {
    int r = 0;
    if (word == "--name") {
      r = options.value(word, m.name);
    } else if (word == "--basefolder") {
      r = options.value(word, base);
    } else if (word == "--ostype") {
      r = options.value(word, m.ostype);
    } else if (word == "--uuid") {
      r = options.value(word, m.uuid);
    } else if (word == "--register") {
      do_register = true;
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  if (m.name.empty()) return missing_argument(call, "--name");
  // The name becomes both a folder and a file name, so a slash would put the machine somewhere
  // else.
  if (m.name.find('/') != std::string::npos) {
    return syntax_error(call, "Invalid machine name '" + m.name + "'");
  }
  if (m.uuid.empty()) m.uuid = new_uuid();
  if (m.ostype.empty()) m.ostype = "Other";
  // With base /vms and the name box, the file is /vms/box/box.vbox. A relative base is made
  // absolute first, since the registry keeps the path for later calls from other folders.
  std::string folder = absolute_path(base) + "/" + m.name;
  m.file = folder + "/" + m.name + ".vbox";
  // Tested before anything is made on disk, so a refused call leaves no empty folders and
  // overwrites no settings.
  if (file_exists(m.file)) {
    return call.fail(VBOX_E_FILE_ERROR, "Machine settings file '" + m.file + "' already exists",
                     "CreateMachine(" + m.name + ")");
  }
  // A clash matters only when the machine is to be registered; without --register a second one of
  // the same name can be created in another base folder.
  if (do_register && name_taken(ctx, m)) {
    return call.fail(VBOX_E_OBJECT_IN_USE, "A machine named '" + m.name + "' is already registered",
                     "RegisterMachine(" + m.name + ")");
  }
  for (const auto& d : kDefaults) m.settings[d.first] = d.second;
  m.state_time = wall_now();
  // The folders come before save_vm, because the machine file lies in the parent of both.
  make_dirs(folder + "/Logs");
  make_dirs(folder + "/Snapshots");
  if (int r = save_vm(ctx, m)) return r;
  // The file is written first, so a failed save leaves no registry entry for a machine that does
  // not exist.
  if (do_register) {
    register_machine_file(ctx, m.file);
    ctx.save_registry_now();
  }
  call.out += "Virtual machine '" + m.name + "' is created" + (do_register ? " and registered" : "") +
              ".\nUUID: " + m.uuid + "\nSettings file: '" + m.file + "'\n";
  return 0;
}

int cmd_registervm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  if (call.args.size() != 2) return missing_argument(call, "settings file name");
  std::string path = absolute_path(call.args[1]);
  MACHINE m;
  if (!file_exists(path)) {
    return call.fail(VBOX_E_FILE_ERROR,
                     "Could not open the settings file '" + path + "' (VERR_FILE_NOT_FOUND)",
                     "OpenMachine(" + path + ")");
  }
  // A file that exists but cannot be read as a machine gets a different error code from a missing
  // one.
  if (!load_machine(path, m)) {
    return call.fail(0x80bb000a, "Settings file '" + path + "' is not a machine file",
                     "OpenMachine(" + path + ")");
  }
  if (name_taken(ctx, m)) {
    return call.fail(VBOX_E_OBJECT_IN_USE,
                     "Cannot register the machine '" + m.name +
                         "' because a machine with the same name or UUID {" + m.uuid + "} already exists",
                     "RegisterMachine(" + m.name + ")");
  }
  // The file may say that a process runs which has since died; its state is corrected and stored
  // before the machine becomes visible to other commands.
  if (settle_dead_process(ctx.home, m)) {
    if (int r = save_vm(ctx, m)) return r;
  }
  register_attached_media(ctx, m);
  register_machine_file(ctx, path);
  ctx.save_registry_now();
  return 0;
}

int cmd_unregistervm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  bool delete_files = false;
  OPTIONS options(call, 2);
  std::string word;
  while (options.next(word)) {
    if (word == "--delete") {
      delete_files = true;
    } else {
      return options.unknown(word);
    }
  }
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  // A VM with a live process is refused, since its files would otherwise vanish under the running
  // guest.
  if (state_has_process(m.state)) {
    return call.fail(VBOX_E_INVALID_OBJECT_STATE,
                     "Cannot unregister the machine '" + m.name + "' while it is locked",
                     "Unregister(" + m.name + ")");
  }
  // This must come before the disks are deleted: delete_attached_disks asks whether a registered
  // VM still uses them.
  for (auto it = ctx.registry.machines.begin(); it != ctx.registry.machines.end(); ++it) {
    if (*it == m.file) {
      ctx.registry.machines.erase(it);
      break;
    }
  }
  if (delete_files) {
    delete_attached_disks(ctx, m);
    delete_machine_files(m);
  }
  // Written once at the end, so the removed machine and its removed disks leave the stored
  // registry together.
  ctx.save_registry_now();
  return 0;
}

int cmd_modifyvm(CONTEXT& ctx) {
  CALL& call = ctx.call;
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  OPTIONS options(call, 2);
  std::string word;
  // A call with no options at all is an error and not an empty change.
  if (options.done()) return missing_argument(call, "option");
  // Changes apply to a copy that is saved only when every option is valid.
  while (options.next(word)) {
    // Options act on m in the order given, so a second --natpf1 is checked against the rule the
    // first one added. The first error returns at once and leaves the file as it was.
    if (int r = apply_modify_option(options, call, m, word)) return r;
  }
  return save_vm(ctx, m);
}

}  // namespace vbsim
