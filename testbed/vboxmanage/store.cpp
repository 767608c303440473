/*
 * Keeps machines and the registry as text files of tab-separated, escaped records, one per line,
 * with the first field naming the kind. Saving builds the whole text and replaces the file by a
 * rename; loading splits each line and applies it to a fresh object, so a change is a load, an
 * edit in memory and a save, made under STATE_LOCK. Process liveness is judged from the pid and
 * start time kept in the machine record. State changes touch only the MACHINE in memory and the
 * logs until the caller saves.
 */
#include "testbed/vboxmanage/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testbed/vboxmanage/texts.h"

namespace vbsim {

std::string vbox_home() {
  const char* env = getenv("VBOX_USER_HOME");
  std::string home;
  // An empty variable counts as unset.
  if (env && *env) {
    home = env;
  } else {
    const char* user = getenv("HOME");
    home = std::string(user && *user ? user : "/tmp") + "/.VirtualBox";
  }
  make_dirs(home);
  return home;
}

// Only opens the lock file; nothing is locked until acquire().
STATE_LOCK::STATE_LOCK(const std::string& home) {
  fd_ = open((home + "/standin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

STATE_LOCK::~STATE_LOCK() {
  release();
  if (fd_ >= 0) close(fd_);
}

void STATE_LOCK::acquire() {
  // A second acquire() by the holder does nothing, and there is no nesting count: one release()
  // frees the lock however many times it was acquired.
  if (held_ || fd_ < 0) return;
  // A signal can interrupt the wait for the lock, so it is simply begun again.
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  held_ = true;
}

void STATE_LOCK::release() {
  if (!held_) return;
  flock(fd_, LOCK_UN);
  held_ = false;
}

// `text` keeps its old content when the file cannot be opened, but may hold a part of the file
// when a read fails, so use it only on true.
bool read_text_file(const std::string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

static bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename() replaces a file in one step only
  // within a file system. The pid keeps two processes from sharing one name.
  std::string temp = path + ".tmp." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // The close comes first in the expression so that it runs even after a failed write; its own
  // error counts too, since some file systems report a write failure only there.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void append_line(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line + "\n");
  close(fd);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Searching from pos + 1 skips the
// leading slash. Results of mkdir() are ignored, as most prefixes normally exist already; a caller
// that must know checks with is_dir().
void make_dirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (!partial.empty()) mkdir(partial.c_str(), 0755);
  }
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat() does not follow a symbolic link, so a link to a folder is unlinked itself and the
  // folder it points to keeps its contents.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    // rmdir() needs an empty folder, hence the children go first. An entry that could not be
    // removed leaves its parents in place, without an error.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string absolute_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  // realpath() fails for a path that does not exist yet, such as a medium about to be created.
  // Such a path is only made absolute; its "..", "." and links stay as written.
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// A missing file and an empty one both give 0; use file_exists() to tell them apart.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Tabs separate fields and newlines end records, so neither may appear raw inside a field. The
// backslash is doubled as well; without that, a literal backslash followed by "t" would come back
// as a tab.
std::string escape_field(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_field(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // A doubled backslash falls to the last case and gives one; so does an unknown escape, which
    // yields the character without its backslash.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

namespace {

std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += escape_field(fields[i]);
  }
  return line + "\n";
}

// Splitting comes before unescaping, so an escaped tab stays inside its field. An empty line gives
// one empty field, never an empty list.
std::vector<std::string> split_record(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(unescape_field(line.substr(start, tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Six decimals keep times to the microsecond; anything finer is lost on a save and load.
std::string num(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string flag(bool v) { return v ? "1" : "0"; }

// A field by index, "" when the record is short.
struct FIELDS {
  // A missing field reads as "", 0 or false, so a record with fewer fields still loads, with those
  // values for the rest.
  std::vector<std::string> f;
  std::string operator[](size_t i) const { return i < f.size() ? f[i] : std::string(); }
  int integer(size_t i) const { return atoi((*this)[i].c_str()); }
  double real(size_t i) const { return atof((*this)[i].c_str()); }
  bool yes(size_t i) const { return (*this)[i] == "1"; }
};

const char kMachineMagic[] = "#vboxmanage-standin machine 1";
const char kRegistryMagic[] = "#vboxmanage-standin registry 1";

// The order here must match read_progress(), which reads the same three fields from a given index:
// 1 in a "progress" record, 7 in a "snapshot" record.
std::vector<std::string> progress_fields(const GUEST_PROGRESS& p) {
  return {std::to_string(p.step), num(p.offset), num(p.seconds)};
}

GUEST_PROGRESS read_progress(const FIELDS& r, size_t first) {
  GUEST_PROGRESS p;
  p.step = r.integer(first);
  p.offset = r.real(first + 1);
  p.seconds = r.real(first + 2);
  return p;
}

// Field numbers must follow the order in which save_machine() writes them, counting the key as 0.
// Repeated keys such as "attach" add to their list in file order. A record with an unknown key is
// ignored, and so would be lost at the next save.
void apply_machine_record(const FIELDS& r, MACHINE& m) {
  const std::string& key = r[0];
  if (key == "uuid") {
    m.uuid = r[1];
  } else if (key == "name") {
    m.name = r[1];
  } else if (key == "ostype") {
    m.ostype = r[1];
  } else if (key == "description") {
    m.description = r[1];
  } else if (key == "set") {
    m.settings[r[1]] = r[2];
  } else if (key == "natpf") {
    m.port_rules.push_back(r[1]);
  } else if (key == "controller") {
    m.controllers.push_back({r[1], r[2], r[3], r.integer(4), r.yes(5), r.yes(6)});
  } else if (key == "attach") {
    m.attachments.push_back({r[1], r.integer(2), r.integer(3), r[4], r[5], r[6]});
  } else if (key == "folder") {
    m.folders.push_back({r[1], r[2], r.yes(3), r.yes(4), r.yes(5)});
  } else if (key == "bwgroup") {
    m.groups.push_back({r[1], r[2], r[3]});
  } else if (key == "snapshot") {
    SNAPSHOT s;
    s.uuid = r[1];
    s.name = r[2];
    s.description = r[3];
    s.parent = r[4];
    s.taken = r.real(5);
    s.online = r.yes(6);
    // Progress fills fields 7 to 9, so the flags after it start at 10. Another progress field
    // would shift them.
    s.progress = read_progress(r, 7);
    s.memory = r.yes(10);
    s.pristine = r.yes(11);
    m.snapshots.push_back(s);
  } else if (key == "current") {
    m.current_snapshot = r[1];
  } else if (key == "state") {
    m.state = r[1];
    m.state_time = r.real(2);
  } else if (key == "process") {
    m.pid = atol(r[1].c_str());
    m.pid_start = strtoull(r[2].c_str(), nullptr, 10);
    m.started = r.real(3);
  } else if (key == "progress") {
    m.progress = read_progress(r, 1);
  } else if (key == "qemu") {
    m.backend = r[1];
    m.qemu_pid = atol(r[2].c_str());
    m.qemu_pid_start = strtoull(r[3].c_str(), nullptr, 10);
    m.state_file = r[4];
    m.fresh_snapshot = r[5];
    m.saved_after_snapshot = r[6];
    m.load_snapshot = r[7];
  }
}

}  // namespace

bool load_machine(const std::string& path, MACHINE& machine) {
  std::string text;
  if (!read_text_file(path, text) || !starts_with(text, kMachineMagic)) return false;
  // Starts from defaults so that nothing of the caller's earlier machine survives where the file
  // has no record.
  machine = MACHINE();
  machine.file = path;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty()) apply_machine_record(FIELDS{split_record(line)}, machine);
  }
  // A file without a UUID or a name does not count as a machine; by then `machine` has already
  // been overwritten.
  return !machine.uuid.empty() && !machine.name.empty();
}

// Writes to the path in m.file, which load_machine() fills in; a machine built by hand must set it
// first.
bool save_machine(const MACHINE& m) {
  std::string text = std::string(kMachineMagic) + "\n";
  text += record({"uuid", m.uuid});
  text += record({"name", m.name});
  text += record({"ostype", m.ostype});
  text += record({"description", m.description});
  for (const auto& kv : m.settings) text += record({"set", kv.first, kv.second});
  for (const auto& rule : m.port_rules) text += record({"natpf", rule});
  for (const auto& c : m.controllers) {
    text += record({"controller", c.name, c.bus, c.model, std::to_string(c.ports), flag(c.hostiocache),
                    flag(c.bootable)});
  }
  for (const auto& a : m.attachments) {
    text += record({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
                    a.medium_uuid, a.path});
  }
  for (const auto& f : m.folders) {
    text += record({"folder", f.name, f.host_path, flag(f.readonly), flag(f.automount), flag(f.transient)});
  }
  for (const auto& g : m.groups) text += record({"bwgroup", g.name, g.type, g.limit});
  for (const auto& s : m.snapshots) {
    std::vector<std::string> fields = {"snapshot", s.uuid,       s.name,        s.description,
                                       s.parent,   num(s.taken), flag(s.online)};
    for (const auto& p : progress_fields(s.progress)) fields.push_back(p);
    fields.push_back(flag(s.memory));
    fields.push_back(flag(s.pristine));
    text += record(fields);
  }
  text += record({"current", m.current_snapshot});
  text += record({"state", m.state, num(m.state_time)});
  text += record({"process", std::to_string(m.pid), std::to_string(m.pid_start), num(m.started)});
  std::vector<std::string> progress = {"progress"};
  for (const auto& p : progress_fields(m.progress)) progress.push_back(p);
  text += record(progress);
  // Without a backend the record is left out, and a load then leaves these fields at their
  // defaults.
  if (!m.backend.empty()) {
    text += record({"qemu", m.backend, std::to_string(m.qemu_pid), std::to_string(m.qemu_pid_start),
                    m.state_file, m.fresh_snapshot, m.saved_after_snapshot, m.load_snapshot});
  }
  return write_file_atomic(m.file, text);
}

// A registry that cannot be read gives an empty one, as in a new home. The heading line is not
// checked: it matches neither key and drops out like any unknown record.
REGISTRY load_registry(const std::string& home) {
  REGISTRY registry;
  std::string text;
  if (!read_text_file(home + "/standin-registry.txt", text)) return registry;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    FIELDS r{split_record(line)};
    if (r[0] == "machine") {
      registry.machines.push_back(r[1]);
    } else if (r[0] == "medium") {
      // The file holds UUID, type, path, while the MEDIUM is filled as UUID, path, type; hence
      // field 3 before field 2.
      registry.media.push_back({r[1], r[3], r[2]});
    }
  }
  return registry;
}

bool save_registry(const std::string& home, const REGISTRY& registry) {
  std::string text = std::string(kRegistryMagic) + "\n";
  for (const auto& path : registry.machines) text += record({"machine", path});
  for (const auto& m : registry.media) text += record({"medium", m.uuid, m.type, m.path});
  return write_file_atomic(home + "/standin-registry.txt", text);
}

// The kernel reuses pids, so a process at the same pid counts only if it also started at the
// recorded tick. A current reading of 0 means no live process.
bool vm_process_alive(long pid, unsigned long long start_ticks) {
  unsigned long long now = ::process_start_ticks(static_cast<int>(pid));
  return now != 0 && (start_ticks == 0 || now == start_ticks);
}

bool settle_dead_process(const std::string& home, MACHINE& machine) {
  // A QEMU VM saved as its stopped process is lost with that process.
  bool saved_in_process = machine.state == "saved" && machine.pid > 0;
  if (!state_has_process(machine.state) && !saved_in_process) return false;
  // Without a pid yet, the VM is given 60 seconds from its last state change to record one; after
  // that it counts as dead.
  bool alive = machine.pid > 0 ? vm_process_alive(machine.pid, machine.pid_start)
                               : wall_now() - machine.state_time < 60;  // still starting
  if (alive) return false;
  // The stamp is the time since the VM started, so this must use `started` as recorded for the
  // dead run.
  append_line(vm_log_path(machine),
              log_stamp(wall_now() - machine.started) + " Console: Machine state changed to 'Aborted'");
  set_state(home, machine, "aborted");
  // The pids are cleared so that no later check looks at a number which may by then belong to
  // another process. The caller must save the machine, as find_vm() does, or the change is lost.
  machine.pid = 0;
  machine.pid_start = 0;
  machine.qemu_pid = 0;
  machine.qemu_pid_start = 0;
  return true;
}

void set_state(const std::string& home, MACHINE& machine, const std::string& state) {
  if (machine.state != state) {
    // The remainder by 86400 gives the time of day in UTC: 90000 seconds becomes 3600, stamped
    // 01:00:00.000000.
    append_line(home + "/VBoxSVC.log", log_stamp(std::fmod(wall_now(), 86400.0)) + " Machine '" +
                                           machine.name + "' state changed from '" +
                                           state_title(machine.state) + "' to '" + state_title(state) +
                                           "' at " + iso_time(wall_now()));
  }
  machine.state = state;
  // The time is renewed even when the state stays the same, which also restarts the 60 seconds
  // that settle_dead_process() allows.
  machine.state_time = wall_now();
}

}  // namespace vbsim
