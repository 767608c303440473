// Storage commands: storagectl, storageattach, closemedium, showhdinfo.
#include <unistd.h>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// Manages a VM's storage controllers, what sits in their slots, and the registry of known media.
// Attachments belong to a controller by its name and to a medium by its UUID, so those two values
// must stay in step across the lists. storagectl and storageattach edit a loaded MACHINE and store
// it with save_vm; storageattach and closemedium also write the registry, which otherwise changes
// only in memory. A fixed table of buses supplies the limits that new controllers and slots are
// checked against.
struct BUS_INFO {
  const char* bus;
  // Used when storagectl gets no port count.
  int default_ports;
  int max_ports;
  int devices;  // per port
  // Lower-case names with a space on both sides of each, so that a search for " name " matches
  // whole names only.
  const char* models;
};

// Bus names must be lower case here, because find_bus lowers what it looks up. Slots are ports
// times devices: ide has 2 x 2 = 4, sata 30 x 1 = 30.
const BUS_INFO kBuses[] = {
    {"ide", 2, 2, 2, " piix3 piix4 ich6 "},
    {"sata", 30, 30, 1, " intelahci "},
    {"scsi", 16, 16, 1, " lsilogic buslogic "},
    {"sas", 8, 8, 1, " lsilogicsas "},
    {"floppy", 1, 1, 2, " i82078 "},
};

// Ignores the case of the input. The result points into the constant table, so it stays valid; an
// unknown bus gives null.
const BUS_INFO* find_bus(const std::string& bus) {
  for (const auto& b : kBuses) {
    if (lower(bus) == b.bus) return &b;
  }
  return nullptr;
}

// Names match exactly, case included. The pointer is good only until m.controllers changes size.
CONTROLLER* find_controller(MACHINE& m, const std::string& name) {
  for (auto& c : m.controllers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

int controller_not_found(CALL& call, const std::string& name) {
  return call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'",
                   "GetStorageControllerByName(" + name + ")");
}

// Drops each attachment that names this controller and keeps the others in order.
void detach_all(MACHINE& m, const std::string& controller) {
  std::vector<ATTACHMENT> kept;
  for (const auto& a : m.attachments) {
    if (a.controller != controller) kept.push_back(a);
  }
  m.attachments = kept;
}

// The first model a bus accepts, for a storagectl without --controller.
std::string default_model(const BUS_INFO* bus) {
  // Each model must also stand, in lower case, in the models of its bus in kBuses, or
  // add_controller would refuse its own default.
  static const struct {
    const char* bus;
    const char* model;
  } kDefaults[] = {{"ide", "PIIX4"},
                   {"sata", "IntelAhci"},
                   {"scsi", "LsiLogic"},
                   {"sas", "LsiLogicSas"},
                   {"floppy", "I82078"}};
  for (const auto& d : kDefaults) {
    // One side is made a std::string so that the text is compared and not two pointers.
    if (std::string(bus->bus) == d.bus) return d.model;
  }
  return "";
}

// Takes the controller by value and fills in its bus, model and ports before storing it. The
// caller has already checked that the name is present and the VM mutable.
int add_controller(CONTEXT& ctx, MACHINE& m, CONTROLLER c, const std::string& port_count) {
  CALL& call = ctx.call;
  const BUS_INFO* bus = find_bus(c.bus);
  if (!bus) return syntax_error(call, "Invalid --add argument '" + c.bus + "'");
  // Stores the table's spelling, so "SATA" becomes "sata". Later code relies on this, such as the
  // comparison with "floppy" in cmd_storageattach.
  c.bus = bus->bus;
  if (c.model.empty()) c.model = default_model(bus);
  // The added spaces stop partial matches: "piix" is searched as " piix " and not found, while
  // "PIIX4" becomes " piix4 " and is.
  if (std::string(bus->models).find(" " + lower(c.model) + " ") == std::string::npos) {
    return syntax_error(call,
                        "Invalid --controller argument '" + c.model + "' for a " + c.bus + " controller");
  }
  c.ports = bus->default_ports;
  if (!port_count.empty()) {
    long ports = 0;
    // The upper bound comes from the table, so the cast to int below cannot lose digits.
    if (!parse_long(port_count, ports) || ports < 1 || ports > bus->max_ports) {
      return syntax_error(call, "Invalid port count '" + port_count + "'");
    }
    c.ports = static_cast<int>(ports);
  }
  if (find_controller(m, c.name)) {
    return call.fail(VBOX_E_OBJECT_IN_USE, "Storage controller named '" + c.name + "' already exists",
                     "AddStorageController(" + c.name + ")");
  }
  m.controllers.push_back(c);
  return save_vm(ctx, m);
}

// Judges by the file name alone: "disk.VMDK" gives VMDK. A name without a dot gives an empty
// extension and, like an unknown one, ends as VDI.
std::string storage_format(const std::string& path) {
  std::string ext =
      lower(path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.') + 1));
  if (ext == "vmdk") return "VMDK";
  if (ext == "vhd") return "VHD";
  if (ext == "iso" || ext == "img") return "RAW";
  return "VDI";
}

int medium_file_missing(CALL& call, const std::string& path) {
  return call.fail(VBOX_E_FILE_ERROR,
                   "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                   "OpenMedium(" + path + ")");
}

// The registered medium for a path, registering it first when needed.
int open_medium(CONTEXT& ctx, const std::string& path, const std::string& type, MEDIUM*& out) {
  // The absolute form is used both for the lookup and for the new entry, so that later lookups
  // compare like with like.
  std::string absolute = absolute_path(path);
  out = find_medium(ctx.registry, absolute);
  if (!out) {
    if (!file_exists(absolute)) return medium_file_missing(ctx.call, absolute);
    // The type is recorded only for a new entry; a medium already registered keeps the one it has.
    // The entry lasts beyond this run only once the registry is saved.
    ctx.registry.media.push_back({new_uuid(), absolute, type});
    // Points into the media vector, so adding or erasing media makes it invalid.
    out = &ctx.registry.media.back();
  }
  return 0;
}

// The caller has let through only hdd, fdd and dvddrive, so the last case means dvddrive.
std::string medium_type_of(const std::string& attach_type) {
  return attach_type == "hdd" ? "hdd" : attach_type == "fdd" ? "floppy" : "dvd";
}

int check_slot(CALL& call, const CONTROLLER& c, long port, long device) {
  const BUS_INFO* bus = find_bus(c.bus);
  // Ports and devices count from 0: an ide controller with 2 ports takes ports 0 to 1 and devices
  // 0 to 1. A bus that is not in the table is given one device per port.
  if (port < 0 || port >= c.ports || device < 0 || device >= (bus ? bus->devices : 1)) {
    return call.fail(NS_ERROR_INVALID_ARG,
                     "The port and/or device parameter are out of range: port=" + std::to_string(port) +
                         " (must be in range [0, " + std::to_string(c.ports - 1) +
                         "]), device=" + std::to_string(device),
                     "AttachDevice(" + c.name + ")");
  }
  return 0;
}

struct ATTACH_REQUEST {
  std::string controller, type, medium;
  // -1 means not given, which differs from the valid number 0.
  long port = -1, device = -1;
  bool set_uuid = false;
};

int read_attach_request(OPTIONS& options, ATTACH_REQUEST& req) {
  std::string word, ignored;
  while (options.next(word)) {
    int r = 0;
    if (word == "--storagectl") {
      r = options.value(word, req.controller);
    } else if (word == "--port") {
      // 29 is the last port of the largest bus in kBuses, sata with 30. check_slot later applies
      // the limit of the actual controller.
      r = options.number(word, 0, 29, req.port);
    } else if (word == "--device") {
      r = options.number(word, 0, 1, req.device);
    } else if (word == "--type") {
      r = options.value(word, req.type);
    } else if (word == "--medium") {
      r = options.value(word, req.medium);
    } else if (word == "--setuuid") {
      r = options.value(word, ignored);
      // Only the wish for a new UUID is kept; the value given is dropped, and cmd_storageattach
      // makes one itself.
      req.set_uuid = true;
    } else if (word == "--mtype" || word == "--comment" || word == "--nonrotational" || word == "--discard" ||
               word == "--hotpluggable") {
      // These options have no effect, but their value must be consumed or it would be read as the
      // next option.
      r = options.value(word, ignored);
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  return 0;
}

void print_medium(std::string& out, const MEDIUM& medium, const std::vector<MACHINE>& users) {
  // Whole megabytes, rounded down: 1572864 bytes, which is 1.5 MB, shows as 1. Capacity and size
  // on disk both come from this file size.
  long long mbytes = file_size(medium.path) / (1024 * 1024);
  out += "UUID:           " + medium.uuid + "\n";
  out += "Parent UUID:    base\n";
  out += "State:          " + std::string(file_exists(medium.path) ? "created" : "inaccessible") + "\n";
  out += "Type:           " + std::string(medium.type == "hdd" ? "normal (base)" : "readonly") + "\n";
  out += "Location:       " + medium.path + "\n";
  out += "Storage format: " + storage_format(medium.path) + "\n";
  out += "Format variant: dynamic default\n";
  out += "Capacity:       " + std::to_string(mbytes) + " MBytes\n";
  out += "Size on disk:   " + std::to_string(mbytes) + " MBytes\n";
  out += "Encryption:     disabled\n";
  for (size_t i = 0; i < users.size(); ++i) {
    // The label stands before the first VM only; later ones get blanks of the same width to line
    // up.
    out += std::string(i ? "                " : "In use by VMs:  ") + users[i].name +
           " (UUID: " + users[i].uuid + ")\n";
  }
}

std::vector<MACHINE> users_of(CONTEXT& ctx, const std::string& medium_uuid) {
  std::vector<MACHINE> users;
  for (const auto& m : registered_machines(ctx)) {
    for (const auto& a : m.attachments) {
      if (a.medium_uuid == medium_uuid) {
        users.push_back(m);
        // A VM holding the medium in two slots is listed once.
        break;
      }
    }
  }
  return users;
}

}  // namespace

// Reads all options before acting, so their order does not matter. --remove wins over --add when
// both are given.
int cmd_storagectl(CONTEXT& ctx) {
  CALL& call = ctx.call;
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  CONTROLLER c;
  std::string port_count, hostiocache = "on", bootable = "on";
  bool remove = false;
  OPTIONS options(call, 2);
  std::string word;
  while (options.next(word)) {
    int r = 0;
    if (word == "--name") {
      r = options.value(word, c.name);
    } else if (word == "--add") {
      r = options.value(word, c.bus);
    } else if (word == "--controller") {
      r = options.value(word, c.model);
    } else if (word == "--portcount" || word == "--sataportcount") {
      r = options.value(word, port_count);
    } else if (word == "--hostiocache") {
      // on_off runs only if a value was read, and a failure of either makes r 1.
      r = options.value(word, hostiocache) || on_off(call, word, hostiocache);
    } else if (word == "--bootable") {
      r = options.value(word, bootable) || on_off(call, word, bootable);
    } else if (word == "--remove") {
      remove = true;
    } else {
      r = options.unknown(word);
    }
    if (r) return r;
  }
  if (c.name.empty()) return missing_argument(call, "--name");
  if (int r = require_mutable(call, m)) return r;
  if (remove) {
    for (auto it = m.controllers.begin(); it != m.controllers.end(); ++it) {
      if (it->name == c.name) {
        m.controllers.erase(it);
        // Without this, attachments would go on naming a controller that is gone. c.name belongs
        // to the request, so it outlives the erased entry.
        detach_all(m, c.name);
        return save_vm(ctx, m);
      }
    }
    return controller_not_found(call, c.name);
  }
  if (c.bus.empty()) return missing_argument(call, "--add or --remove");
  c.hostiocache = hostiocache == "on";
  c.bootable = bootable == "on";
  return add_controller(ctx, m, c, port_count);
}

// Fills, replaces or empties one slot. All changes are made on the loaded copies, so an error on
// the way leaves the stored VM and registry unchanged.
int cmd_storageattach(CONTEXT& ctx) {
  CALL& call = ctx.call;
  MACHINE m;
  if (int r = find_vm_argument(ctx, m)) return r;
  ATTACH_REQUEST req;
  OPTIONS options(call, 2);
  if (int r = read_attach_request(options, req)) return r;
  if (req.controller.empty()) return missing_argument(call, "--storagectl");
  // Catches the -1 that marks an option left out.
  if (req.port < 0 || req.device < 0) return missing_argument(call, "--port or --device");
  if (req.medium.empty()) return missing_argument(call, "--medium");
  if (int r = require_mutable(call, m)) return r;
  CONTROLLER* c = find_controller(m, req.controller);
  if (!c) return controller_not_found(call, req.controller);
  // Must come before the port and device are cast to int further down.
  if (int r = check_slot(call, *c, req.port, req.device)) return r;
  // Only a floppy controller implies a type; on other buses an empty --type fails the next test.
  if (req.type.empty() && c->bus == "floppy") req.type = "fdd";
  if (req.type != "hdd" && req.type != "dvddrive" && req.type != "fdd") {
    return syntax_error(call, "Invalid --type argument '" + req.type + "'");
  }
  // The slot is cleared first, so attaching to an occupied slot replaces what was there. For
  // --medium none this is the whole job.
  std::vector<ATTACHMENT> kept;
  for (const auto& a : m.attachments) {
    if (!(a.controller == req.controller && a.port == req.port && a.device == req.device)) {
      kept.push_back(a);
    }
  }
  m.attachments = kept;
  if (req.medium != "none") {
    ATTACHMENT a{req.controller, static_cast<int>(req.port), static_cast<int>(req.device), req.type, "", ""};
    // An empty drive is still an attachment, with no medium UUID and no path.
    if (req.medium != "emptydrive") {
      MEDIUM* medium = nullptr;
      if (int r = open_medium(ctx, req.medium, medium_type_of(req.type), medium)) return r;
      // Checked before --setuuid gives the disk a new identity: a disk
      // another VM holds stays that VM's, whatever it is called next.
      MACHINE other;
      // Applies to hard disks only, so a dvd or floppy image may be used by several VMs. A disk
      // this same VM already holds passes.
      if (req.type == "hdd" && medium_user(ctx, medium->uuid, other) && other.uuid != m.uuid) {
        return call.fail(VBOX_E_OBJECT_IN_USE,
                         "Medium '" + medium->path + "' is already attached to the virtual machine '" +
                             other.name + "'",
                         "AttachDevice(" + req.controller + ")");
      }
      // Must happen before the UUID is copied into the attachment, since users_of finds a medium's
      // VMs by comparing the two.
      if (req.set_uuid) medium->uuid = new_uuid();
      a.medium_uuid = medium->uuid;
      a.path = medium->path;
    }
    m.attachments.push_back(a);
  }
  if (int r = save_vm(ctx, m)) return r;
  // Stores a medium that was registered or given a new UUID above. It comes after save_vm, so a
  // failed VM save leaves the registry file alone.
  ctx.save_registry_now();
  return 0;
}

// Takes a medium out of the registry, and deletes its file as well with --delete. A medium
// attached to a VM is refused.
int cmd_closemedium(CONTEXT& ctx) {
  CALL& call = ctx.call;
  std::string type = "disk", target;
  bool delete_file = false;
  OPTIONS options(call, 1);
  std::string word;
  while (options.next(word)) {
    if (word == "--delete") {
      delete_file = true;
    } else if (target.empty() && (word == "disk" || word == "dvd" || word == "floppy") && !options.done()) {
      // A type word counts as the type only if more words follow, so "closemedium disk" alone
      // looks for a medium called "disk".
      type = word;
    } else if (target.empty() && !starts_with(word, "--")) {
      target = word;
    } else {
      return options.unknown(word);
    }
  }
  if (target.empty()) return missing_argument(call, "medium");
  // The registry calls a disk "hdd"; dvd and floppy have the same name in both places.
  std::string wanted = type == "disk" ? "hdd" : type;
  MEDIUM* medium = find_medium(ctx.registry, target);
  // A medium of another type counts as not found. The error then depends on whether the file
  // exists: missing file, or a file that is not registered as this type.
  if (!medium || medium->type != wanted) {
    if (!file_exists(absolute_path(target))) return medium_file_missing(call, absolute_path(target));
    return call.fail(VBOX_E_OBJECT_NOT_FOUND,
                     "Could not find an open " + type + " medium with location '" + absolute_path(target) +
                         "'",
                     "OpenMedium(" + target + ")");
  }
  std::vector<MACHINE> users = users_of(ctx, medium->uuid);
  if (!users.empty()) {
    return call.fail(VBOX_E_OBJECT_IN_USE,
                     "Medium '" + medium->path + "' cannot be closed because it is still attached to " +
                         std::to_string(users.size()) + " virtual machines",
                     "Close(" + medium->path + ")");
  }
  // Copied because the erase below destroys the entry that `medium` points to.
  std::string path = medium->path;
  for (auto it = ctx.registry.media.begin(); it != ctx.registry.media.end(); ++it) {
    if (it->uuid == medium->uuid) {
      ctx.registry.media.erase(it);
      // Leaving at once matters, because the erase has invalidated both `it` and `medium`, which
      // the loop condition and test would use.
      break;
    }
  }
  // Reached only when no VM uses the medium. Without --delete the file stays on disk.
  if (delete_file) {
    unlink(path.c_str());
    call.out += progress_bar();
  }
  ctx.save_registry_now();
  return 0;
}

int cmd_showhdinfo(CONTEXT& ctx) {
  CALL& call = ctx.call;
  std::vector<std::string> words;
  for (size_t i = 1; i < call.args.size(); ++i) {
    // Skips a leading type word only when something follows it: "disk a.vdi" leaves "a.vdi", but
    // "disk" alone is kept as the medium. The type is not compared with the medium's own.
    if (!(i == 1 && call.args.size() > 2 &&
          (call.args[i] == "disk" || call.args[i] == "dvd" || call.args[i] == "floppy"))) {
      words.push_back(call.args[i]);
    }
  }
  if (words.size() != 1) return missing_argument(call, "medium");
  MEDIUM* medium = find_medium(ctx.registry, words[0]);
  if (!medium) {
    std::string path = absolute_path(words[0]);
    // Tells a file that does not exist from one that exists but was never registered.
    if (!file_exists(path)) return medium_file_missing(call, path);
    return call.fail(VBOX_E_OBJECT_NOT_FOUND, "Could not find an open hard disk with location '" + path + "'",
                     "OpenMedium(" + words[0] + ")");
  }
  print_medium(call.out, *medium, users_of(ctx, medium->uuid));
  return 0;
}

}  // namespace vbsim
